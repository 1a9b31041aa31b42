/*
 * Writes small configuration files, loads each through Init and checks what typed reads (Get,
 * Read) and reads by option name (ConfigGetValue) then return. Loading is all or nothing: a file
 * with one bad value leaves the defaults in place. After a load, ConfigSetValue changes single
 * options in memory, and both kinds of read see the change. Init also sets the path that
 * ProgramConfigFile returns, which lives outside the MasterConfig object and so is shared by the
 * tests of this process. The last test runs readers and a writer on one object at the same time.
 */
#include "store/master/common/master_conf.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"  // ReadFile
#include "temp_path.h"

namespace dovex::orvo::store {
namespace {

using common::Configs;
using dovex::orvo::testing::ReadFile;
using dovex::orvo::testing::TempFile;

TEST(MasterConfigTest, InitReadsGlobalThenQuarnelAndNamesTheProgramFile) {
  TempFile file(
      "[global]\nqn_port = 9300\ntest_int = 1\n"
      "[quarnel]\ntest_int = 2\n"
      "[coordinator]\ntest_int = 3\n");
  MasterConfig config;
  std::string error;
  ASSERT_TRUE(config.Init("quarnel", file.path(), &error)) << error;
  EXPECT_EQ("", error);
  EXPECT_EQ(9300, config.Get(&Configs::qn_port));
  // The section named to Init wins over [global], so 2 replaces 1. The 3 under [coordinator] is
  // not taken although it comes last in the file.
  EXPECT_EQ(2, config.Get(&Configs::test_int));
  // The lambda returns the name by value, so the result is a copy that stays valid after Read has
  // ended.
  EXPECT_EQ("quarnel", config.Read([](const Configs& c) { return c.name; }));
  EXPECT_EQ(file.path(), common::ProgramConfigFile());
}

// Values the readers give a meaning: a reserve below 32 reserves 32, and
// event cycles take events one at a time at 0. A file holding them starts.
TEST(MasterConfigTest, ValuesTheirReadersGiveAMeaningAreTaken) {
  const struct {
    const char* option;
    const char* value;
  } cases[] = {
      {"qn_chunk_reserve_cnt", "0"},
      {"qn_chunk_reserve_cnt", "31"},
      {"qn_chunk_reserve_cnt", "-5"},
      {"qn_max_handling_pg_cnt", "0"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.option) + " = " + c.value;
    TempFile file("[quarnel]\n" + line + "\n");
    MasterConfig config;
    std::string error;
    EXPECT_TRUE(config.Init("quarnel", file.path(), &error)) << line << ": " << error;
    std::string value;
    EXPECT_TRUE(config.ConfigGetValue(c.option, &value));
    // The option reads back as written, "-5" and not 32: loading does not adjust it, so the lower
    // limit is left to the code that uses the value.
    EXPECT_EQ(c.value, value) << line;
  }
}

TEST(MasterConfigTest, MissingDefaultFileMeansDefaults) {
  const Configs defaults("quarnel");
  struct stat info;
  // A default file on this machine could set qn_port itself, and the check for 9210 below would
  // then test that file and not the built-in default.
  if (::stat(defaults.config_file.c_str(), &info) == 0) {
    GTEST_SKIP() << defaults.config_file << " exists on this machine";
  }
  MasterConfig config;
  std::string error;
  ASSERT_TRUE(config.Init("quarnel", "", &error)) << error;
  // The path is set even though no file exists there.
  EXPECT_EQ(defaults.config_file, common::ProgramConfigFile());
  std::string value;
  EXPECT_TRUE(config.ConfigGetValue("qn_port", &value));
  EXPECT_EQ("9210", value);
}

TEST(MasterConfigTest, InitFailsForAnUnusableNamedFileAndKeepsDefaults) {
  TempFile bad_value("[global]\nqn_port = 9300\n[quarnel]\nqn_keep_lease_for_election = six\n");
  // A minus sign on an unsigned option, named as written (never wrapped to
  // 18446744073709551615), whether the option has a range or not.
  TempFile negative("[global]\nqn_port = 9300\n[quarnel]\nqn_scrub_kick_period_ms = -1\n");
  TempFile negative_unranged("[global]\nqn_port = 9300\ncluster_recovery_throttle_bw = -1\n");
  // Outside the range, never narrowed into it: another program's option in
  // the section all programs read.
  TempFile other_program("[global]\nqn_port = 9300\ncs_cntl_port = 0\n");
  struct Case {
    std::string path;
    // A fragment the error must contain, so the wording around it is free to change. For the file
    // that does not exist it is the path.
    const char* error_part;
  };
  const Case cases[] = {
      {"/nonexistent/master_conf_test.conf", "/nonexistent/master_conf_test.conf"},
      {bad_value.path(), "qn_keep_lease_for_election"},
      {negative.path(), "bad value \"-1\" for option qn_scrub_kick_period_ms in section [quarnel]"},
      {negative_unranged.path(),
       "bad value \"-1\" for option cluster_recovery_throttle_bw in section [global]"},
      {other_program.path(), "cs_cntl_port=0 is out of range (1 to 65535) in section [global]"},
  };
  for (const Case& c : cases) {
    MasterConfig config;
    std::string error;
    EXPECT_FALSE(config.Init("quarnel", c.path, &error)) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.error_part)) << error;
    // Nothing of the file applies, not even the good keys before the bad one.
    EXPECT_EQ(9210, config.Get(&Configs::qn_port));
    EXPECT_EQ(6, config.Get(&Configs::qn_keep_lease_for_election));
  }
}

TEST(MasterConfigTest, SetAndGetByName) {
  TempFile file("[quarnel]\nqn_pg_migration_cnt = 7\n");
  // Taken before Init, so the comparison at the end covers loading as well as the changes made by
  // name.
  const std::string original_text = ReadFile(file.path());
  MasterConfig config;
  std::string error;
  ASSERT_TRUE(config.Init("quarnel", file.path(), &error)) << error;

  std::string value;
  EXPECT_TRUE(config.ConfigGetValue("qn_port", &value));
  EXPECT_EQ("9210", value);

  // A marker text: a successful set must leave the caller's error string alone, so only the return
  // value tells success from failure.
  error = "untouched";
  EXPECT_TRUE(config.ConfigSetValue("qn_pg_migration_cnt", "20", &error));
  EXPECT_EQ("untouched", error);
  EXPECT_EQ(20, config.Get(&Configs::qn_pg_migration_cnt));
  EXPECT_TRUE(config.ConfigGetValue("qn_pg_migration_cnt", &value));
  EXPECT_EQ("20", value);

  EXPECT_FALSE(config.ConfigSetValue("qn_port", "abc", &error));
  EXPECT_EQ("bad lexical cast: source type value could not be interpreted as target", error);
  // A refused value leaves the option as it was, here still at its default.
  EXPECT_EQ(9210, config.Get(&Configs::qn_port));

  EXPECT_FALSE(config.ConfigSetValue("test_bool", "maybe", &error));
  EXPECT_FALSE(config.Get(&Configs::test_bool));

  EXPECT_FALSE(config.ConfigSetValue("no_such_option", "1", &error));
  EXPECT_EQ("no_such_option is not exist", error);
  // Option names are case-sensitive: the same name in lower case is known.
  EXPECT_FALSE(config.ConfigSetValue("QN_PORT", "1", &error));
  EXPECT_EQ("QN_PORT is not exist", error);
  EXPECT_FALSE(config.ConfigGetValue("no_such_option", &value));
  // ConfigGetValue has no separate error argument and puts the message into the value, so a caller
  // must check the result before using the text.
  EXPECT_EQ("no_such_option is not exist", value);

  // Run-time changes stay in memory; a new start reads the file again.
  EXPECT_EQ(original_text, ReadFile(file.path()));
  MasterConfig restarted;
  ASSERT_TRUE(restarted.Init("quarnel", file.path(), &error));
  EXPECT_EQ(7, restarted.Get(&Configs::qn_pg_migration_cnt));
}

TEST(MasterConfigTest, ReadersSeeTheOldOrTheNewValueNeverAMix) {
  TempFile file("");
  MasterConfig config;
  std::string error;
  ASSERT_TRUE(config.Init("quarnel", file.path(), &error)) << error;
  // Both values have the same length and each repeats one letter, so a copy taken halfway through
  // a change would hold both letters and equal neither.
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  // Set before the readers start, since they would count the option's initial value as a mix.
  ASSERT_TRUE(config.ConfigSetValue("test_str", a, &error));

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string seen = config.Get(&Configs::test_str);
        if (seen != a && seen != b) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The option starts at a, so round 0 writes b, round 1 writes a, and each round really changes
    // the value.
    ASSERT_TRUE(config.ConfigSetValue("test_str", i % 2 == 0 ? b : a, &error));
  }
  // The readers loop until they see this flag, so it must be set before the joins. The count is
  // read after them, when no reader can still add to it.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
}  // namespace dovex::orvo::store
