/*
 * Pins down the helpers that console commands share for finishing a call, checking names and
 * parameters, reading format and boolean words, and printing byte sizes. Except for the reply
 * test, which needs a ConsoleCall to count completions, the helpers are called directly with
 * literal input. No state passes from one test to another.
 */
#include "store/master/quarnel/console/command_common.h"

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "command_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

TEST(CommandCommonTest, ReplyAndFinishAnswersOnce) {
  testing::ConsoleCall call({"any"});
  ReplyAndFinish(call.ctx(), "Success");
  EXPECT_EQ("Success", call.result());
  EXPECT_EQ(1, call.completions());
}

// A name has 2 to 64 characters and starts with a letter; digits, "-" and "_" may follow, while a
// dot or a space is refused.
TEST(CommandCommonTest, BucketNames) {
  const struct {
    std::string name;
    bool valid;
  } names[] = {{"a", false},          {"ab", true},
               {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
               {"1rack", false},      {"_rack", false},
               {"r-1_A9", true},      {"rack.1", false},
               {"rack 1", false},     {"", false}};
  for (const auto& c : names) EXPECT_EQ(c.valid, IsValidBucketName(c.name)) << c.name;
}

TEST(CommandCommonTest, ParameterChecks) {
  std::string reply = "untouched";
  // Only the key's presence counts, so an empty value passes, and the reply is written only on
  // failure.
  EXPECT_TRUE(CheckMandatoryParam({{"pg_id", ""}}, "pg_id", &reply));
  EXPECT_EQ("untouched", reply);
  EXPECT_FALSE(CheckMandatoryParam({{"other", "1"}}, "pg_id", &reply));
  EXPECT_EQ("Error: parameter(pg_id) is mandatory, please see help.", reply);

  std::ostringstream refused;
  EXPECT_FALSE(CheckParamKeys({{"b", "1"}, {"a", ""}, {"pg_id", "2"}}, {"pg_id"}, refused));
  EXPECT_EQ("Invalid argument(s): a b ", refused.str());
  std::ostringstream nothing;
  EXPECT_TRUE(CheckParamKeys({}, {"pg_id"}, nothing));
  EXPECT_TRUE(CheckParamKeys({{"pg_id", ""}}, {"pg_id"}, nothing));
  EXPECT_EQ("", nothing.str());

  for (const char* json : {"json", "Json", "JSON"}) {
    EXPECT_TRUE(IsJsonFormat({{"format", json}})) << json;
  }
  EXPECT_FALSE(IsJsonFormat({{"format", "jSon"}}));
  EXPECT_FALSE(IsJsonFormat({{"json", ""}}));

  const struct {
    const char* text;
    bool flag;
  } truths[] = {{"true", true}, {"True", true}, {"TRUE", true}, {"tRue", false},
                {"1", false},   {"yes", false}, {"", false}};
  for (const auto& c : truths) {
    bool flag = !c.flag;  // the call must always write the flag
    ParseBoolParam(c.text, &flag);
    EXPECT_EQ(c.flag, flag) << c.text;
  }
}

// The unit is chosen before rounding: 1048575 bytes are 1023.999 KiB and print as "1024.0 KiB",
// not "1 MiB". Exact multiples have no decimals, as 1024000 / 1024 = 1000 shows.
TEST(CommandCommonTest, PrintByteSize) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.50 KiB"},
      {1024000, "1000 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1 MiB"},
      {1000000000000ull, "931.32 GiB"},
      {uint64_t{1} << 60, "1 EiB"},
      {UINT64_MAX, "16.00 EiB"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(&out, &PrintByteSize(out, c.bytes));
    EXPECT_EQ(c.text, out.str()) << c.bytes;
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
