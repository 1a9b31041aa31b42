/*
 * Checks three value types whose copies share storage: a byte view over a shared buffer, an error
 * with a shared text, and a result that holds one record. Content is compared by value, while
 * sharing is shown by comparing addresses. The tests also pin the state a moved-from or released
 * object is left in, since callers may go on using it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/result.h"
#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator {
namespace {

using Bytes = Slice<unsigned char>;

std::string Printed(const Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(SliceTest, BuildsAViewWithATrailingZeroByte) {
  Bytes abc("abc", 3);
  EXPECT_EQ(abc.size(), 3);
  // The buffer is one byte longer than the view: size 3 gives buffer_size 4, and index 3 holds the
  // zero.
  EXPECT_EQ(abc.buffer_size(), 4u);
  EXPECT_EQ(abc.data()[3], 0);
  EXPECT_EQ(abc.string(), "abc");

  struct Case {
    const char* p;
    int32_t n;
  } empties[] = {{nullptr, 5}, {"abc", 0}, {"abc", -1}};
  // A null pointer, a zero length and a negative length all give an empty view, which still owns a
  // buffer of one byte.
  for (const auto& c : empties) {
    Bytes s(c.p, c.n);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.buffer_size(), 1u);
  }

  // The explicit length is needed, because building the string from the literal alone would stop
  // at the embedded zero and give "a".
  const std::string with_zero("a\0b", 3);
  EXPECT_EQ(Bytes(with_zero).string(), with_zero);
  EXPECT_EQ(Bytes("text").string(), "text");
}

TEST(SliceTest, CopiesShareTheBufferAndMovesEmptyTheSource) {
  Bytes a("key");
  Bytes b = a;
  EXPECT_EQ(a.buffer(), b.buffer());
  Bytes c = std::move(a);
  EXPECT_EQ(c.string(), "key");
  EXPECT_EQ(a.size(), 0);  // NOLINT: moved-from state is specified
  EXPECT_EQ(a.buffer(), nullptr);
}

TEST(SliceTest, AppendCopiesUnlessTheBufferHasRoomAtTheViewsEnd) {
  const unsigned char zero = 0;
  Bytes abc("abc");
  Bytes next = Append(abc, &zero, 1);
  EXPECT_EQ(next.string(), std::string("abc\0", 4));
  EXPECT_NE(next.buffer(), abc.buffer());
  EXPECT_EQ(abc.string(), "abc");
  // No spare capacity: a second append copies again.
  Bytes again = Append(next, &zero, 1);
  EXPECT_NE(again.buffer(), next.buffer());
  EXPECT_EQ(again.size(), 5);

  // A view ending at the buffer's end with room behind it grows in place and
  // leaves the other views of the buffer as they were.
  auto buffer = std::make_shared<Bytes::Buffer>();
  // Two of 16 reserved bytes are in use, so appending two more fits without a reallocation.
  buffer->reserve(16);
  buffer->assign({'x', 'y'});
  Bytes view(buffer, 0, 2);
  Bytes grown = Append(view, reinterpret_cast<const unsigned char*>("zz"), 2);
  EXPECT_EQ(grown.buffer(), buffer);
  EXPECT_EQ(grown.string(), "xyzz");
  // The view keeps its own length of 2, so the bytes added behind it stay out of its content.
  EXPECT_EQ(view.string(), "xy");
}

TEST(SliceTest, PrefixEndRaisesTheLastByteBelow0xFF) {
  // In "/qn/" the last byte 0x2F becomes 0x30, which is '0'. Trailing 0xFF bytes cannot be raised
  // and are dropped, so "a\xff\xff" ends at "b". With no byte left to raise, the end is a single
  // zero byte.
  struct Case {
    std::string key;
    std::string end;
  } cases[] = {
      {"/qn/", "/qn0"},
      {std::string("a\xff\xff"), "b"},
      {std::string("\xff\xff"), std::string("\0", 1)},
      {"", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrefixEnd(Bytes(c.key)).string(), c.end) << c.key;
  }
}

TEST(ErrorTest, CodesMessagesAndPrintedForm) {
  EXPECT_EQ(Printed(Error()), "{code: 0}");
  EXPECT_EQ(Printed(Error(-1, "x")), "{code: -1, msg: \"x\"}");

  Error success_with_text(0, "text");
  EXPECT_TRUE(success_with_text.Ok());
  EXPECT_EQ(Printed(success_with_text), "{code: 0}");
  EXPECT_STREQ(success_with_text.Message(), "text");

  // The cast selects the const char* constructor, while the bare nullptr may resolve to another
  // overload; both must mean success.
  for (const Error& e : {Error(""), Error(static_cast<const char*>(nullptr)), Error(nullptr)}) {
    EXPECT_TRUE(e.Ok());
    EXPECT_STREQ(e.Message(), "");
  }
  Error from_text("broken");
  EXPECT_EQ(from_text.Code(), -1);
  EXPECT_TRUE(from_text.HasError());
  EXPECT_TRUE(static_cast<bool>(from_text));
  EXPECT_STREQ(Error(11834).Message(), "");
}

TEST(ErrorTest, CopiesShareTheMessageAndMovesLeaveSuccess) {
  Error a(14, "unavailable");
  Error b = a;
  // Both sides are const char*, so this compares addresses and not characters.
  EXPECT_EQ(a.Message(), b.Message());  // the same shared text
  Error c = std::move(a);
  EXPECT_TRUE(a.Ok());  // NOLINT: moved-from state is specified
  EXPECT_STREQ(a.Message(), "");
  EXPECT_EQ(c.Code(), 14);
  b = b;  // NOLINT: self-assignment keeps the value
  EXPECT_STREQ(b.Message(), "unavailable");
  c.Clear();
  EXPECT_TRUE(c.Ok());
  EXPECT_STREQ(b.Message(), "unavailable");
}

TEST(OpResultTest, SharesOneRecordBetweenCopies) {
  OpResult empty;
  OpResult copy_of_empty(empty);
  EXPECT_EQ(copy_of_empty.GetResultCase(), OpResult::kNone);

  auto* range = new RangeResult();
  range->count = 7;
  OpResult a(range);
  OpResult b = a;
  EXPECT_EQ(&a.GetRangeResult(), &b.GetRangeResult());
  EXPECT_EQ(b.GetRangeResult().count, 7);
  // The wrong kind answers with a shared default record.
  EXPECT_FALSE(a.HasPutResult());
  EXPECT_TRUE(a.GetPutResult().error.Ok());
  EXPECT_EQ(&a.GetPutResult(), &b.GetPutResult());
  a.Release();
  EXPECT_EQ(a.GetResultCase(), OpResult::kNone);
  EXPECT_EQ(b.GetRangeResult().count, 7);

  OpResult txn(new TxnResult());
  // Release hands the record to the caller, so the unique_ptr must delete it; a second release
  // finds nothing and returns null.
  std::unique_ptr<TxnResult> owned(txn.ReleaseTxnResult());
  EXPECT_NE(owned, nullptr);
  EXPECT_FALSE(txn.HasTxnResult());
  EXPECT_EQ(txn.ReleaseTxnResult(), nullptr);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
