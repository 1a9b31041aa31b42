// What a request takes once parsed, told from its bytes: close to what the
// parsed message really takes, for the shapes that cost most per byte, and
// quick to give up on a request far past the limit.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "echo.pb.h"
#include "rpc/detail/parsed_size.h"

namespace dovex::orvo::rpc::detail {
namespace {

using orvo_rpc_test::BatchRequest;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// The bytes of a request `fill` makes.
std::string Serialized(const std::function<void(BatchRequest*)>& fill) {
  BatchRequest request;
  fill(&request);
  return request.SerializeAsString();
}

// `count` copies of `bytes`.
std::string Repeated(const std::string& bytes, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += bytes;
  return all;
}

int64_t Estimate(const std::string& bytes, int64_t limit = kNoLimit) {
  return ParsedBytes(ShapeOf(BatchRequest::descriptor()), bytes.data(), bytes.size(), limit);
}

TEST(ParsedSizeTest, TheEstimateIsWithinTwiceWhatTheParsedRequestTakes) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"100,000 empty items", Serialized([](BatchRequest* r) { for (int i = 0; i < 100000; ++i) r->add_items(); })},
      {"items with names and values", Serialized([](BatchRequest* r) {
         for (int i = 0; i < 10000; ++i) {
           auto* item = r->add_items();
           item->set_name(std::string(40 + i % 100, 'n'));
           item->set_value(i);
         }
       })},
      {"packed small numbers", Serialized([](BatchRequest* r) { for (int i = 0; i < 100000; ++i) r->add_numbers(i % 100); })},
      {"100,000 numbers it does not know", Serialized([](BatchRequest* r) {
         for (int i = 0; i < 100000; ++i) r->GetReflection()->MutableUnknownFields(r)->AddVarint(9, i % 100);
       })},
      {"a map of items", Serialized([](BatchRequest* r) {
         for (int i = 0; i < 10000; ++i) (*r->mutable_by_id())[i].set_name("item");
       })},
      // The parser keeps a value of the wrong wire type for its field as an
      // unknown field: here 100,000 numbers where an item's name belongs.
      {"100,000 numbers under a text's number",
       std::string("\x0a\xc0\x9a\x0c", 4) + Repeated(std::string("\x08\x01", 2), 100000)},
      // A repeated number not declared packed is read packed all the same.
      {"100,000 numbers packed into an unpacked field",
       std::string("\x22\xa0\x8d\x06", 4) + Repeated(std::string("\x01", 1), 100000)},
      // A value its enum does not name is kept as an unknown field.
      {"100,000 values an enum does not name", Repeated(std::string("\x28\x07", 2), 100000)},
  };
  for (const Case& c : cases) {
    BatchRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes)) << c.what;
    const int64_t real = int64_t(parsed.SpaceUsedLong());
    const int64_t estimate = Estimate(c.bytes);
    EXPECT_GE(estimate * 2, real) << c.what << ": estimate " << estimate << ", parsed " << real;
    EXPECT_LE(estimate, real * 2) << c.what << ": estimate " << estimate << ", parsed " << real;
  }
}

TEST(ParsedSizeTest, AWalkPastTheLimitStopsThere) {
  // 8 MB of empty items: about 300 MB once parsed.
  std::string bytes;
  for (int i = 0; i < 4 << 20; ++i) bytes += std::string("\x0a\x00", 2);
  const int64_t limit = 1 << 20;
  const int64_t estimate = Estimate(bytes, limit);
  EXPECT_GT(estimate, limit);
  EXPECT_LT(estimate, 2 * limit);  // it stopped soon after
  // Bytes that are not the wire format count as far as they were read.
  const std::string junk = "\x0a\xff\xff\xff\xff\x0f";
  EXPECT_LT(Estimate(junk), 1024);
}

// Fields of every wire type, known or not, and every cut of them: the walk
// reads only the bytes it is given (an exact buffer, for AddressSanitizer),
// and a cut request never counts more than the whole.
TEST(ParsedSizeTest, EveryWireTypeAndEveryCutIsWalkedWithinItsBytes) {
  BatchRequest request;
  for (int i = 0; i < 3; ++i) request.add_items()->set_name("item");
  request.add_numbers(300);
  (*request.mutable_by_id())[7].set_value(7);
  std::string bytes = request.SerializeAsString();
  // Unknown fields: 9 fixed64, 10 fixed32, 11 a group holding a varint, 12 a
  // varint of ten bytes.
  bytes += std::string("\x49" "12345678" "\x55" "1234" "\x5b\x08\x01\x5c", 18);
  bytes += std::string("\x60\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  BatchRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  const int64_t whole = Estimate(bytes);
  EXPECT_GT(whole, Estimate(bytes.substr(0, request.ByteSizeLong())));  // unknown fields are kept
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::vector<char> exact(bytes.begin(), bytes.begin() + cut);
    const int64_t part =
        ParsedBytes(ShapeOf(BatchRequest::descriptor()), exact.data(), exact.size(), kNoLimit);
    EXPECT_GT(part, 0) << cut;
    EXPECT_LE(part, whole) << cut;
  }
}

}  // namespace
}  // namespace dovex::orvo::rpc::detail
