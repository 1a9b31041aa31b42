/*
 * Checks two steps of the "config" console command. PreProcessConfigCommand examines the
 * parameters of dump, get and set and returns the message for the first problem found.
 * CheckAddressIfMatch decides whether the addresses a command was sent to belong to a given role,
 * using the settings in the program's config file. That file is replaced for the tests through
 * ScopedProgramConfig or SetProgramConfigFile.
 */
#include "common/console_config_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/configs.h"
#include "program_config_test_support.h"

namespace dovex::orvo::common::console {
namespace {

using ::dovex::orvo::testing::ScopedProgramConfig;

struct PreProcessCase {
  const char* cmd;
  // Keys mapped to values; a parameter given without a value has an empty one.
  CommandParams params;
  bool help;
  bool ok;
  const char* error;  // "" when ok
};

TEST(PreProcessConfigCommandTest, ChecksKeysValuesAndDumpFormat) {
  const char* kDumpOnlyJson = "Command failed: config dump only support parameter: --format=json";
  // Each command has its own rules: dump takes nothing but format=json in exactly this spelling,
  // get looks at keys, and set looks at keys and then values. The last three rows repeat input
  // refused further up, but with help set, which skips the checks so that the user gets the help
  // text.
  const PreProcessCase cases[] = {
      {"config dump", {}, false, true, ""},
      {"config dump", {{"format", "json"}}, false, true, ""},
      {"config dump", {{"format", "text"}}, false, false, kDumpOnlyJson},
      {"config dump", {{"format", "JSON"}}, false, false, kDumpOnlyJson},
      {"config dump", {{"format", "json"}, {"pretty", ""}}, false, false, kDumpOnlyJson},
      {"config get", {{"qn_port", ""}}, false, true, ""},
      // config get never looks at values.
      {"config get", {{"qn_port", "not a number"}}, false, true, ""},
      {"config get", {{"no_such_key", ""}}, false, false,
       "Command failed: configuration item \"no_such_key\" does not exist"},
      {"config set", {{"qn_port", "9210"}}, false, true, ""},
      {"config set", {{"qn_port", "abc"}}, false, false,
       "Command failed: invalid value with key \"qn_port\""},
      // An unsigned option takes no negative number; a signed one does.
      {"config set", {{"test_uint", "-1"}}, false, false,
       "Command failed: invalid value with key \"test_uint\""},
      {"config set", {{"test_int", "-1"}}, false, true, ""},
      // A number outside its option's range: the option, the value and the
      // range.
      {"config set", {{"qn_port", "65536"}}, false, false,
       "Command failed: qn_port=65536 is out of range (1 to 65535)"},
      {"config set", {{"qn_scrub_kick_period_ms", "0"}}, false, false,
       "Command failed: qn_scrub_kick_period_ms=0 is out of range (1000 to 2147483647)"},
      {"config set", {{"test_bool", "yes"}, {"qn_port", "x"}, {"test_int", "y"}}, false, false,
       "Command failed: invalid value with key \"qn_port\""},
      // Unknown keys are reported before bad values.
      {"config set", {{"qn_port", "x"}, {"zz_unknown", "1"}}, false, false,
       "Command failed: configuration item \"zz_unknown\" does not exist"},
      {"config set", {{"qn_port", "abc"}}, true, true, ""},
      {"config dump", {{"format", "text"}}, true, true, ""},
      {"config get", {{"no_such_key", ""}}, true, true, ""},
  };
  for (const auto& c : cases) {
    std::string error = "";
    const std::string where = std::string(c.cmd) + " " + ::testing::PrintToString(c.params);
    EXPECT_EQ(c.ok, PreProcessConfigCommand(c.cmd, c.params, c.help, &error)) << where;
    // Compared for accepted commands too, so the error text must stay untouched on success.
    EXPECT_EQ(c.error, error) << where;
  }
}

struct AddressCase {
  const char* role;
  std::vector<std::string> addrs;
  bool match;
};

TEST(CheckAddressIfMatchTest, ComparesWithTheRolesEntriesInTheProgramsFile) {
  ScopedProgramConfig conf(
      "[quarnel]\nqn_addr_list = 10.0.0.1:9001, 10.0.0.2:9001;10.0.0.3:9001\n"
      "[kvserver]\nks_cntl_port = 9050\n"
      "[chunkserver]\ncs_cntl_port = 9377\n");
  // Roles are compared in two ways. For "quarnel" an address must equal an entry of qn_addr_list.
  // For "kvserver" and "ckserver" the port alone decides, so "any:9050" matches ks_cntl_port, and
  // "ckserver" takes its port from the [chunkserver] section. One address that does not match
  // fails the whole list. An empty list matches a known role, while an unknown one such as
  // "Quarnel" fails even then.
  const AddressCase cases[] = {
      {"quarnel", {}, true},
      {"quarnel", {"10.0.0.1:9001"}, true},
      {"quarnel", {"10.0.0.2:9001", "10.0.0.3:9001"}, true},
      // Only whole entries match, never a part of one.
      {"quarnel", {"10.0.0.1:90"}, false},
      {"quarnel", {"0.0.0.1:9001"}, false},
      {"quarnel", {"10.0.0.1:9001", "10.0.0.9:9001"}, false},
      {"quarnel", {"10.0.0.1"}, false},
      {"quarnel", {"10.0.0.1:"}, false},
      {"kvserver", {"10.0.0.2:9050", "any:9050"}, true},
      {"kvserver", {"10.0.0.2:9051"}, false},
      {"kvserver", {"10.0.0.2"}, false},
      {"kvserver", {"10.0.0.2:"}, false},
      {"ckserver", {"h:9377"}, true},
      {"master", {"10.0.0.1:9001"}, false},
      {"Quarnel", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, CheckAddressIfMatch(c.role, c.addrs))
        << c.role << " " << ::testing::PrintToString(c.addrs);
  }
}

TEST(CheckAddressIfMatchTest, MissingFileMeansDefaultsAndBadValueThrows) {
  SetProgramConfigFile("/nonexistent/console_config_test.conf");
  // The expected port is taken from a fresh object, so a changed default does not break this test.
  const Configs defaults("kvserver");
  EXPECT_TRUE(CheckAddressIfMatch(
      "kvserver", {"10.0.0.2:" + std::to_string(defaults.ks_cntl_port)}));
  // Passes the whole default list as one address, which works while that default is a single
  // entry. With two entries the joined text would equal neither of them.
  EXPECT_TRUE(CheckAddressIfMatch("quarnel", {defaults.qn_addr_list}));
  SetProgramConfigFile("");

  ScopedProgramConfig conf("[kvserver]\nks_cntl_port = ninety\n");
  // A bad value is not treated like a missing file. The exception reaches the caller, who has to
  // handle it; a plain false would look like an address that does not match.
  EXPECT_THROW(CheckAddressIfMatch("kvserver", {"10.0.0.2:9050"}), ConfigValueError);
}

}  // namespace
}  // namespace dovex::orvo::common::console
