/*
 * These tests pin down how a read, delete or transaction operation is built from its options, and
 * how a comparison for a transaction is built from an operator text and an operand. They work on
 * the objects alone, with no server. Options given to `OpGet` or `OpDelete`, or applied later
 * through `ApplyOpts`, end up as the key, range end, limit and sort fields that the getters
 * report. Bad combinations and operands throw, and `ThrownText` turns the exception into text to
 * compare.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/coordinator/op.h"
#include "thrown_text.h"

namespace dovex::orvo::common::coordinator {
namespace {

using testing::ThrownText;
using Bytes = Slice<unsigned char>;

// The two options are refused in either order. A put takes the same pair without throwing, so the
// check belongs to the operation and not to the options.
TEST(OpTest, PrefixAndFromKeyTogetherAreRejectedForReadsAndDeletes) {
  const std::string text = "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one";
  EXPECT_EQ(ThrownText([] { Op::OpGet("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }), text);
  EXPECT_EQ(ThrownText([] { Op::OpDelete("k", {OpOption::WithFromKey(), OpOption::WithPrefix()}); }), text);
  EXPECT_NO_THROW(Op::OpPut("k", "v", {OpOption::WithPrefix(), OpOption::WithFromKey()}));
  EXPECT_TRUE(Op::IsOptsWithPrefix({OpOption::WithPrefix()}));
  EXPECT_FALSE(Op::IsOptsWithPrefix({OpOption::WithLimit(3)}));
}

// A prefix's range end is the prefix with its last byte raised by one. Trailing 0xff bytes cannot
// be raised and are dropped first, so "a\xff\xff" ends at "b", and "/qn/member/" ends at
// "/qn/member0" because '0' follows '/'. A key of 0xff bytes alone leaves nothing to raise and
// gets a single zero byte, the same end as `WithFromKey`.
TEST(OpTest, RangeOptionsSetTheRangeEnd) {
  struct Case {
    std::string key;
    OpOption option;
    std::string want_key;
    std::string want_end;
  } cases[] = {
      {std::string("a\xff\xff"), OpOption::WithPrefix(), std::string("a\xff\xff"), "b"},
      {std::string("\xff\xff"), OpOption::WithPrefix(), std::string("\xff\xff"), std::string("\0", 1)},
      {"", OpOption::WithFromKey(), "\x01", std::string("\0", 1)},
      {"/qn/member/", OpOption::WithPrefix(), "/qn/member/", "/qn/member0"},
      {"k", OpOption::WithRange(Bytes("z")), "k", "z"},
  };
  for (const auto& c : cases) {
    Op op = Op::OpGet(c.key, {c.option});
    EXPECT_EQ(op.Key().string(), c.want_key);
    EXPECT_EQ(op.Range().string(), c.want_end) << c.key;
  }
}

TEST(OpTest, SortOptions) {
  Op key_ascend = Op::OpGet("k", {OpOption::WithSort(SortOption::KEY, SortOption::ASCEND)});
  EXPECT_FALSE(key_ascend.IsSortOptionValid());
  EXPECT_EQ(key_ascend.SortOrder(), 0);
  Op key_descend = Op::OpGet("k", {OpOption::WithSort(SortOption::KEY, SortOption::DESCEND)});
  EXPECT_TRUE(key_descend.IsSortOptionValid());
  EXPECT_EQ(key_descend.SortOrder(), 2);

  // The first-key option combines a prefix range, "k" up to "l", with a limit of 1, and leaves no
  // valid sort option behind.
  Op first_key = Op::OpGet("k");
  first_key.ApplyOpts(OpOption::WithFirstKey());
  EXPECT_EQ(first_key.Limit(), 1);
  EXPECT_FALSE(first_key.IsSortOptionValid());
  EXPECT_EQ(first_key.Range().string(), "l");

  Op last_create = Op::OpGet("k");
  last_create.ApplyOpts(OpOption::WithLastCreate());
  EXPECT_EQ(last_create.SortTarget(), SortOption::CREATE);
  EXPECT_EQ(last_create.SortOrder(), SortOption::DESCEND);
}

TEST(OpTest, CopiesCarryTheTransactionParts) {
  Op nested = Op::OpTxn({Cmp::Compare(Cmp::Version("a"), "=", 1)}, {Op::OpPut("a", "1")}, {Op::OpGet("a")});
  Op outer = Op::OpTxn({nested});
  Op copy = outer;
  ASSERT_EQ(copy.ThenOps().size(), 1u);
  EXPECT_TRUE(copy.ThenOps()[0].IsTxn());
  EXPECT_EQ(copy.ThenOps()[0].Cmps().size(), 1u);
  EXPECT_EQ(copy.ThenOps()[0].ElseOps()[0].Key().string(), "a");
}

// An operator must match in full: "!" and "!=" mean the same, but "==" or ">=" is refused. Null
// has a message of its own, as there is no text to append.
TEST(CmpTest, OperatorTexts) {
  struct Case {
    const char* op;
    Cmp::Result result;
  } ok[] = {{"=", Cmp::EQUAL}, {">", Cmp::GREATER}, {"<", Cmp::LESS}, {"!", Cmp::NOT_EQUAL}, {"!=", Cmp::NOT_EQUAL}};
  for (const auto& c : ok) EXPECT_EQ(op_util::CmpResult(c.op), c.result) << c.op;

  struct Bad {
    const char* op;
    std::string text;
  } bad[] = {{"==", "Unknown compare result_: =="},
             {">=", "Unknown compare result_: >="},
             {"<=", "Unknown compare result_: <="},
             {"x", "Unknown compare result_: x"},
             {nullptr, "compare result_ is null."}};
  for (const auto& c : bad) {
    EXPECT_EQ(ThrownText([&] { op_util::CmpResult(c.op); }), c.text);
  }
}

TEST(CmpTest, OperandMustFitTheTarget) {
  EXPECT_EQ(ThrownText([] { Cmp::Compare(Cmp::Value("k"), "=", int64_t{5}); }), "Invalid compare type: 3");
  EXPECT_EQ(ThrownText([] { Cmp::Compare(Cmp::Version("k"), "=", Bytes("v")); }), "Invalid compare type: 0");

  // Given a named `Cmp`, `Compare` fills in that object and returns a reference to it.
  Cmp cmp = Cmp::ModRevision("k");
  Cmp& same = Cmp::Compare(cmp, ">", int64_t{9});
  EXPECT_EQ(&same, &cmp);
  EXPECT_EQ(cmp.Item(), 9);
  EXPECT_EQ(cmp.get_result(), Cmp::GREATER);

  Cmp renamed = Cmp::Compare(Cmp::Value("old"), "!=", Bytes());
  EXPECT_EQ(renamed.get_target(), Cmp::VALUE);
  EXPECT_EQ(renamed.get_result(), Cmp::NOT_EQUAL);
  EXPECT_TRUE(renamed.Value().empty());
  EXPECT_EQ(Cmp().get_result(), -1);
  EXPECT_EQ(Cmp().get_target(), -1);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
