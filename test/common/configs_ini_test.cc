/*
 * Checks how ReadConfFile turns an INI file into option values, with the name of the Configs
 * object choosing the sections. Sections are applied from general to specific, so a later one
 * overrides an earlier one. A bad value in a section that applies, or text the parser refuses,
 * must leave the object as it was. ReadSection, the step for a single section, gives no such
 * guarantee, and the last test records that.
 */
#include "common/configs.h"

#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include "temp_path.h"

namespace dovex::orvo::common {
namespace {

using ::dovex::orvo::testing::TempFile;

std::string SimpleDump(const Configs& cfg) {
  std::ostringstream out;
  cfg.DumpSimpleConfigs(out);
  return out.str();
}

struct SectionCase {
  const char* object_name;
  const char* file;
  // Expected value after reading; -1, the default, means that no section set it.
  long test_int;
};

TEST(ConfigsIniTest, SectionsApplyGlobalThenPrefixThenFullName) {
  const char* kGlobalAndQuarnel =
      "[global]\ntest_int = 1\n[quarnel]\ntest_int = 3\n";
  const char* kPrefixAndFull =
      "[global]\ntest_int = 1\n[quarnel]\ntest_int = 3\n"
      "[quarnel.a]\ntest_int = 4\n";
  const char* kDeep =
      "[a]\ntest_int = 2\n[a.b]\ntest_int = 9\n[a.b.c]\ntest_uint = 1\n";
  // For "quarnel.a" with the fourth row's file, test_int goes from 1 to 3 to 4. "quarnel.b" has no
  // section of its own and stays at 3, the value of its prefix.
  const SectionCase cases[] = {
      {"quarnel", kGlobalAndQuarnel, 3},
      {"global", kGlobalAndQuarnel, 1},
      {"coordinator", kGlobalAndQuarnel, 1},
      {"quarnel.a", kPrefixAndFull, 4},
      {"quarnel.b", kPrefixAndFull, 3},
      {"quarnel.a", kGlobalAndQuarnel, 3},
      // Only the part before the first "." counts: a.b is never applied.
      {"a.b.c", kDeep, 2},
      // Keys before the first section header belong to no section.
      {"quarnel", "test_int = 8\nglobal = 8\n[quarnel]\ntest_uint = 2\n", -1},
      // Later keys of one section win, unknown keys are skipped silently.
      {"quarnel", "[quarnel]\nnot_an_option = x\ntest_int = 6\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object_name) + " reading:\n" + c.file);
    const TempFile file(c.file);
    Configs cfg(c.object_name);
    cfg.ReadConfFile(file.path());
    EXPECT_EQ(c.test_int, cfg.test_int);
  }
}

TEST(ConfigsIniTest, FileSyntax) {
  // One enclosing pair of quotes is removed, so "a b" loses its quotes and "" becomes empty, while
  // a lone quote has no partner and is kept. A ";" opens a comment at the start of a line but is
  // plain text inside a value.
  const TempFile file(
      "; comment\n"
      "# comment = 1\n"
      "  [ quarnel ]  trailing text ignored\n"
      "  test_str  =  \"a b\"  \n"
      "log_dir = \"\"\n"
      "cluster_id = \"\n"
      "data_network_addr = 10.0.0.1 ; not a comment\n"
      "qn_addr_list =\n");
  Configs cfg("quarnel");
  cfg.ReadConfFile(file.path());
  EXPECT_EQ("a b", cfg.test_str);
  EXPECT_EQ("", cfg.log_dir);
  EXPECT_EQ("\"", cfg.cluster_id);
  EXPECT_EQ("10.0.0.1 ; not a comment", cfg.data_network_addr);
  EXPECT_EQ("", cfg.qn_addr_list);
}

TEST(ConfigsIniTest, MissingDefaultFileKeepsValuesAndSaysSo) {
  const std::string path = "/tmp/configs_ini_test_no_such_dir/orvo.conf";
  Configs cfg("quarnel");
  // Differs from the default of -1, so a read that reset the object would be noticed.
  cfg.test_int = 12;
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(cfg.ReadConfFile(path));
  EXPECT_EQ("Configs cannot access file: " + path + ", maybe not exist\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(12, cfg.test_int);
}

TEST(ConfigsIniTest, MissingNamedFileIsAnError) {
  const std::string path = "/tmp/configs_ini_test_no_such_dir/orvo.conf";
  Configs cfg("quarnel");
  // The snapshot covers all options in the dump, so a change to any of them is caught, not just
  // one to test_int.
  const std::string before = SimpleDump(cfg);
  try {
    cfg.ReadConfFile(path, Configs::IfMissing::kThrow);
    FAIL() << "no error for a missing named file";
  } catch (const ConfigFileError& e) {
    EXPECT_EQ(path, e.path());
    EXPECT_NE(std::string::npos, std::string(e.what()).find(path));
  }
  EXPECT_EQ(before, SimpleDump(cfg));
}

TEST(ConfigsIniTest, BadValueAppliesNothingAndNamesKeyAndValue) {
  // Valid settings stand both before and after the bad one, and neither 5 nor 7 may end up in the
  // object.
  const TempFile file(
      "[global]\ntest_int = 5\ntest_uint = abc\ntest_bool = yes\n"
      "[quarnel]\ntest_int = 7\n");
  Configs cfg("quarnel");
  // Makes the object differ from a fresh one, so falling back to defaults would fail the
  // comparison as well.
  cfg.SetRawVal("test_str", "set before");
  const std::string before = SimpleDump(cfg);
  // The mode decides about absent files alone; a bad value throws in both.
  for (auto mode : {Configs::IfMissing::kKeep, Configs::IfMissing::kThrow}) {
    try {
      cfg.ReadConfFile(file.path(), mode);
      FAIL() << "bad value accepted";
    } catch (const ConfigValueError& e) {
      EXPECT_EQ("test_uint", e.key());
      EXPECT_EQ("abc", e.value());
      const std::string what = e.what();
      EXPECT_NE(std::string::npos, what.find("test_uint")) << what;
      EXPECT_NE(std::string::npos, what.find("\"abc\"")) << what;
      EXPECT_NE(std::string::npos, what.find(file.path())) << what;
    }
    EXPECT_EQ(before, SimpleDump(cfg));
  }
}

// Values are converted just for sections that apply to the object's name, so programs can share
// one file without knowing each other's options.
TEST(ConfigsIniTest, BadValueInSectionOfAnotherProgramIsIgnored) {
  const TempFile file("[kvclient]\ntest_uint = abc\n[quarnel]\ntest_int = 7\n");
  Configs cfg("quarnel");
  cfg.ReadConfFile(file.path());
  EXPECT_EQ(7, cfg.test_int);
}

TEST(ConfigsIniTest, MalformedFileChangesNothing) {
  // In order: a key given twice, a section given twice, an unclosed header, a line without "=",
  // and an empty key. Each text starts with a valid test_int = 1, so finding -1 afterwards shows
  // that nothing was applied before the error.
  const char* kFiles[] = {
      "[global]\ntest_int = 1\ntest_int = 2\n",
      "[global]\ntest_int = 1\n[global]\ntest_uint = 2\n",
      "[global]\ntest_int = 1\n[quarnel\n",
      "[global]\ntest_int = 1\nno equals sign\n",
      "[global]\ntest_int = 1\n= 3\n",
  };
  for (const char* text : kFiles) {
    SCOPED_TRACE(text);
    const TempFile file(text);
    Configs cfg("quarnel");
    EXPECT_THROW(cfg.ReadConfFile(file.path()),
                 boost::property_tree::ini_parser_error);
    EXPECT_EQ(-1, cfg.test_int);
  }
}

TEST(ConfigsIniTest, UnreadablePathIsAnErrorInBothModes) {
  // A directory passes stat but cannot be read as a file.
  for (auto mode : {Configs::IfMissing::kKeep, Configs::IfMissing::kThrow}) {
    Configs cfg("quarnel");
    // The path exists, so kKeep does not excuse it, and the parser's own exception reaches the
    // caller.
    EXPECT_THROW(cfg.ReadConfFile("/tmp", mode),
                 boost::property_tree::ini_parser_error);
  }
}

TEST(ConfigsIniTest, RereadingChangesOnlyNamedOptions) {
  const TempFile first("[global]\ntest_int = 1\ntest_str = first\n");
  const TempFile second("[quarnel]\ntest_int = 2\n");
  Configs cfg("quarnel");
  cfg.ReadConfFile(first.path());
  // Set by hand between the two reads. The second file does not mention it, nor test_str, and both
  // must survive.
  cfg.SetRawVal("test_bool", "on");
  cfg.ReadConfFile(second.path());
  EXPECT_EQ(2, cfg.test_int);
  EXPECT_EQ("first", cfg.test_str);
  EXPECT_TRUE(cfg.test_bool);
}

// Options are stored one by one in the order of the section: test_int is already 5 when "x"
// throws, and test_bool is not reached. A caller that needs all or nothing cannot use ReadSection
// directly on a live object.
TEST(ConfigsIniTest, ReadSectionStopsAtABadValue) {
  boost::property_tree::ptree tree;
  std::istringstream text("[s]\ntest_int = 5\ntest_uint = x\ntest_bool = 1\n");
  boost::property_tree::read_ini(text, tree);
  Configs cfg("s");
  EXPECT_THROW(cfg.ReadSection(tree, "s"), std::exception);
  EXPECT_EQ(5, cfg.test_int);
  EXPECT_FALSE(cfg.test_bool);
  // A section that is not in the tree is a normal case, since a file need not have one for each
  // name.
  EXPECT_NO_THROW(cfg.ReadSection(tree, "absent"));
}

}  // namespace
}  // namespace dovex::orvo::common
