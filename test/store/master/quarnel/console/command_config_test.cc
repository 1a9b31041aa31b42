/*
 * Drives the "config" and "heap" console commands against the process-wide MasterConfig and
 * compares the answers with the values it really holds. Since that holder outlives a single test,
 * SetUp loads it again from the fixture's temporary file before each one. The commands then go
 * through a handle that is told which options are secret, and a secret must show up masked in
 * answers and dumps while the holder keeps the real value. Within a test the steps build on each
 * other, because a successful "set" stays in force for the commands after it.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "log_test_support.h"
#include "orvo_log.h"
#include "common/configs.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/console/heap_stats.h"
#include "temp_path.h"

namespace dovex::orvo::store::qn {
namespace {

using common::Configs;
using testing::Execute;

// The process's configuration holder, filled from a temporary file that sets
// one secret-to-be option.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs on a
  // configuration that failed to load.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MasterConfig::GetInstance().Init("quarnel", file_.path(), &error)) << error;
  }

  std::string Run(const std::vector<std::string>& words) { return Execute(handle_, words); }

  // Must be declared before handle_, which is initialized from it. Only test_str is masked through
  // this handle.
  const common::SecretOptions secrets_{{"test_str"}};
  CommandHandle handle_{secrets_};
  // The value written here is the clear text that the dump test searches for.
  const dovex::orvo::testing::TempFile file_{"[quarnel]\ntest_str = hunter2\n"};
};

TEST_F(ConfigCommandTest, GetAndSetAnswers) {
  // The order of the steps matters. A "get" after each refused "set" proves that nothing was
  // stored: the port is still 9210 after "abc", and neither half of the two-option "set" took
  // effect. The mask is six stars for both "hunter2" and "other", so it does not give away a
  // value's length.
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"config", "get", "--qn_port"}, "qn_port=9210\n"},
      {{"config", "get", "--qn_port=ignored"}, "qn_port=9210\n"},
      {{"config", "get", "-qn_port", "x"}, "qn_port=9210\n"},
      {{"config", "set", "--qn_pg_migration_cnt=20"}, "set success\n"},
      {{"config", "get", "--qn_pg_migration_cnt"}, "qn_pg_migration_cnt=20\n"},
      {{"config", "set", "--qn_port=abc"},
       "bad lexical cast: source type value could not be interpreted as target\n"},
      {{"config", "get", "--qn_port"}, "qn_port=9210\n"},
      {{"config", "set", "--no_such=1"}, "no_such is not exist\n"},
      {{"config", "get", "--no_such"}, "no_such is not exist\n"},
      {{"config", "set", "--qn_port=1", "--test_int=2"}, "parameter count is not 1\n"},
      {{"config", "get"}, "parameter count is not 1\n"},
      {{"config", "get", "--qn_port"}, "qn_port=9210\n"},
      {{"config", "get", "--test_int"}, "test_int=-1\n"},
      // Secrets: masked when shown, settable, an empty one shows empty.
      {{"config", "get", "--test_str"}, "test_str=******\n"},
      {{"config", "set", "--test_str=other"}, "set success\n"},
      {{"config", "get", "--test_str"}, "test_str=******\n"},
      {{"config", "set", "--test_str="}, "set success\n"},
      {{"config", "get", "--test_str"}, "test_str=\n"},
  };
  for (const auto& [words, answer] : steps) {
    EXPECT_EQ(answer, Run(words)) << ::testing::PrintToString(words);
  }
  // Reads the holder itself, since the answers alone would not prove that the commands changed the
  // process's configuration.
  EXPECT_EQ(20, MasterConfig::GetInstance().Get(&Configs::qn_pg_migration_cnt));
  EXPECT_EQ("", MasterConfig::GetInstance().Get(&Configs::test_str));
}

// "-1" would wrap to the largest value of an unsigned option: refused with
// the conversion's answer, and the option keeps its value. Signed options
// take negative numbers.
TEST_F(ConfigCommandTest, AnUnsignedOptionRefusesANegativeNumber) {
  const std::string refused = "bad lexical cast: source type value could not be interpreted as target\n";
  int unsigned_options = 0;
  // Walks the option table rather than a list of names, so an unsigned option added later is
  // covered without touching this test.
  for (const auto& [name, row] : Configs::ValAttrMap()) {
    if (row.opt_type != Configs::OPT_UINT) continue;
    ++unsigned_options;
    const std::string before = Run({"config", "get", "--" + name});
    // The second value is -(2^64 - 1), which wraps to 1 in 64 bits. A range check made after the
    // conversion could accept that, so the minus sign itself has to be refused.
    for (const char* value : {"-1", "-18446744073709551615"}) {
      EXPECT_EQ(refused, Run({"config", "set", "--" + name + "=" + value})) << name << value;
    }
    EXPECT_EQ(before, Run({"config", "get", "--" + name})) << name;
  }
  // Keeps the loop from passing by finding no unsigned options at all; a lower bound lets the
  // table grow.
  EXPECT_GE(unsigned_options, 28);
  EXPECT_EQ("set success\n", Run({"config", "set", "--qn_catch_up_weight=7"}));
  EXPECT_EQ("qn_catch_up_weight=7\n", Run({"config", "get", "--qn_catch_up_weight"}));
  EXPECT_EQ("set success\n", Run({"config", "set", "--test_int=-5"}));
  EXPECT_EQ("test_int=-5\n", Run({"config", "get", "--test_int"}));
}

// A number outside its option's range is refused, naming the option, the
// value and the range, and the option keeps its value; the range's ends are
// taken. Every option takes its own default.
TEST_F(ConfigCommandTest, SetRefusesANumberOutsideItsOptionsRange) {
  // The refusal quotes the number as parsed: "+065536" is reported as 65536, one above the port's
  // limit. 4294967296 is 2^32, which would be 0 if cut to 32 bits, but it is reported whole. A
  // range open at one end reads "at least" or "at most".
  const struct {
    const char* option;
    const char* value;
    const char* answer;
  } cases[] = {
      {"qn_scrub_kick_period_ms", "0",
       "qn_scrub_kick_period_ms=0 is out of range (1000 to 2147483647)\n"},
      {"qn_scrub_kick_period_ms", "4294967296",
       "qn_scrub_kick_period_ms=4294967296 is out of range (1000 to 2147483647)\n"},
      {"qn_scrub_kick_period_ms", "1000", "set success\n"},
      {"qn_port", "-1", "qn_port=-1 is out of range (1 to 65535)\n"},
      {"qn_port", "+065536", "qn_port=65536 is out of range (1 to 65535)\n"},
      {"qn_port", "65535", "set success\n"},
      {"thread_timeout_secs", "86401",
       "thread_timeout_secs=86401 is out of range (0 to 86400)\n"},
      {"qn_keep_lease_for_election", "-1",
       "qn_keep_lease_for_election=-1 is out of range (1 to 3600)\n"},
      {"qn_db_max_request_bytes", "1",
       "qn_db_max_request_bytes=1 is out of range (1048576 to 2147483647)\n"},
      {"qn_default_hb_msec", "999", "qn_default_hb_msec=999 is out of range (at least 1000)\n"},
      {"qn_disk_full_threshold", "101", "qn_disk_full_threshold=101 is out of range (0 to 100)\n"},
      {"qn_idle_timeout_s", "-1", "set success\n"},
      // Values their readers give a meaning.
      {"qn_chunk_reserve_cnt", "0", "set success\n"},
      {"qn_chunk_reserve_cnt", "31", "set success\n"},
      {"qn_chunk_reserve_cnt", "-5", "set success\n"},
      {"qn_chunk_reserve_cnt", "1048577",
       "qn_chunk_reserve_cnt=1048577 is out of range (at most 1048576)\n"},
      {"qn_max_handling_pg_cnt", "0", "set success\n"},
      {"thread_timeout_secs", "0", "set success\n"},
  };
  for (const auto& c : cases) {
    const std::string name = c.option;
    // Read anew for each case, because accepted cases change the option: qn_chunk_reserve_cnt goes
    // to 0, 31 and -5, so the refused 1048577 must leave -5, not the default.
    const std::string before = Run({"config", "get", "--" + name});
    const std::string answer = Run({"config", "set", "--" + name + "=" + c.value});
    EXPECT_EQ(c.answer, answer) << name << "=" << c.value;
    if (answer != "set success\n") {
      EXPECT_EQ(before, Run({"config", "get", "--" + name}));
    }
  }

  // Feeds each default, in its raw text form, back through "set". This fails when a range excludes
  // its own option's default or when the text does not parse back.
  const Configs defaults("quarnel");
  for (const auto& [name, row] : Configs::ValAttrMap()) {
    EXPECT_EQ("set success\n", Run({"config", "set", "--" + name + "=" + defaults.GetRawVal(name)}))
        << name;
  }
}

TEST_F(ConfigCommandTest, DumpTextAndJsonMaskSecrets) {
  // Moves one option off its default, so the dumps must show the values held and not a fresh
  // option object's.
  ASSERT_EQ("set success\n", Run({"config", "set", "--qn_port=9300"}));

  const std::string text = Run({"config", "dump"});
  EXPECT_EQ(0u, text.find("test_int=-1\ntest_uint=0\ntest_float=0\ntest_bool=0\n"
                          "test_str=******\nconfig_file=/etc/orvo/orvo.conf\n"))
      << text.substr(0, 200);
  EXPECT_NE(std::string::npos, text.find("\nqn_port=9300\n"));
  EXPECT_EQ(std::string::npos, text.find("hunter2"));
  // The whole dump is the option object's own, one line per option.
  Configs expected("quarnel");
  // The port and the mask are the only differences from the defaults, so the comparison would also
  // fail if a value set by an earlier test had survived SetUp.
  expected.qn_port = 9300;
  expected.test_str = "******";
  std::ostringstream golden;
  expected.DumpSimpleConfigs(golden);
  EXPECT_EQ(golden.str(), text);

  // JSON keeps the options' types: test_bool is false and test_float is 0E0 where the text dump
  // prints 0 for both.
  const std::string json = Run({"config", "dump", "--format=json"});
  EXPECT_EQ(0u, json.find("{\"test_int\":-1,\"test_uint\":0,\"test_float\":0E0,"
                          "\"test_bool\":false,\"test_str\":\"******\","
                          "\"config_file\":\"/etc/orvo/orvo.conf\","))
      << json.substr(0, 200);
  EXPECT_NE(std::string::npos, json.find(",\"qn_port\":9300,"));
  EXPECT_EQ(std::string::npos, json.find("hunter2"));
  EXPECT_EQ('}', json.back());

  // The held value itself is not masked.
  EXPECT_EQ("hunter2", MasterConfig::GetInstance().Get(&Configs::test_str));
}

TEST_F(ConfigCommandTest, ProductSecretsNeverLeaveInClear) {
  CommandHandle product;  // the product's list of secret options
  const auto& secrets = common::SecretOptions::Product().names();
  ASSERT_FALSE(secrets.empty());
  Configs defaults("quarnel");
  std::vector<std::string> clear_values;
  // Taken from a fresh option object, these are the clear texts that must not turn up in any
  // answer or log message below.
  for (const std::string& name : secrets) clear_values.push_back(defaults.GetRawVal(name));

  // The level has to let info lines through and the capture has to start before the first request;
  // otherwise the log part of the search could pass because nothing was recorded.
  Logger::SetCoreSeverityLvl(logger::trace);  // the request lines are info
  dovex::orvo::testing::LogCapture capture;
  for (const std::string& name : secrets) {
    EXPECT_EQ(name + "=******\n", Execute(product, {"config", "get", "--" + name}));
  }
  ASSERT_EQ("set success\n",
            Execute(product, {"config", "set", "--" + secrets[0] + "=rotated-secret"}));
  // The secret's name is known only at run time, so it is read by name inside Read and not through
  // a member pointer as in the other tests.
  EXPECT_EQ("rotated-secret", MasterConfig::GetInstance().Read(
                                  [&](const Configs& c) { return c.GetRawVal(secrets[0]); }));
  clear_values.push_back("rotated-secret");

  // Gathers both dumps and the captured log messages in one string, so a single search per value
  // covers every way out. The "set" request above carried its new value in clear among its words.
  std::string shown = Execute(product, {"config", "dump"});
  shown += Execute(product, {"config", "dump", "--format=json"});
  for (const auto& record : capture.Records()) shown += record.message;
  for (const std::string& value : clear_values) {
    // An empty string is found in any text, so an empty value would be reported as shown when it
    // was not.
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(std::string::npos, shown.find(value)) << value;
  }
}

// An unknown format is refused here, unlike in "leader inquiry", which falls back to text.
TEST_F(ConfigCommandTest, DumpRefusesOtherParameters) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"config", "dump", "--format=JSON"}, "Only support parameter: --format=json"},
      {{"config", "dump", "--format"}, "Only support parameter: --format=json"},
      {{"config", "dump", "--all"}, "parameter: all is not exist"},
      // Keys are checked in byte order: "abc" before "format".
      {{"config", "dump", "--format=text", "--abc"}, "parameter: abc is not exist"},
  };
  for (const auto& [words, answer] : cases) {
    EXPECT_EQ(answer, Run(words)) << ::testing::PrintToString(words);
  }
}

TEST_F(ConfigCommandTest, HeapCommands) {
  // Any option is refused, with one dash or two, even by "release", which has nothing to
  // configure.
  EXPECT_EQ("not need parameters", Run({"heap", "status", "--x"}));
  EXPECT_EQ("not need parameters", Run({"heap", "release", "-x", "1"}));
  EXPECT_EQ("release heap memory successful", Run({"heap", "release"}));
  // The master runs on tcmalloc, whose report names it.
  const std::string status = Run({"heap", "status"});
  EXPECT_NE(std::string::npos, status.find("MALLOC")) << status;
  EXPECT_LT(status.size(), 4096u);
  // Without an allocator extension the report is empty and release is a no-op.
  EXPECT_EQ("", HeapStatusText(nullptr));
  // There is nothing to compare; the check is that the call returns when given no extension.
  ReleaseHeapMemory(nullptr);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
