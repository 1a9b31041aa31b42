/*
 * Checks that values of secret options are replaced by "******" wherever settings are shown: a
 * single value, the words of a command line, or a copied Configs object. Most tests build
 * SecretOptions from ordinary test options, so they do not depend on the product's own list. That
 * list is checked separately against the option table.
 */
#include "common/config_secrets.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/configs.h"

namespace dovex::orvo::common {
namespace {

TEST(SecretOptionsTest, ProductSecretsAreStringOptions) {
  const auto& table = Configs::ValAttrMap();
  for (const std::string& name : SecretOptions::Product().names()) {
    const auto row = table.find(name);
    // An ASSERT, because the next check reads through the iterator and must not run on the end of
    // the table.
    ASSERT_NE(table.end(), row) << name << " names no option";
    // Masking replaces text; a secret of another kind would be shown in clear.
    EXPECT_EQ(Configs::OPT_STRING, row->second.opt_type) << name;
  }
}

TEST(SecretOptionsTest, ShownMasksOnlyNonEmptySecrets) {
  const SecretOptions secrets({"test_str", "cluster_id"});
  EXPECT_TRUE(secrets.Contains("test_str"));
  EXPECT_FALSE(secrets.Contains("test_st"));
  EXPECT_EQ("******", secrets.Shown("test_str", "hunter2"));
  EXPECT_EQ("", secrets.Shown("test_str", ""));
  EXPECT_EQ("9210", secrets.Shown("qn_port", "9210"));
}

TEST(SecretOptionsTest, MaskWordsHidesSecretValuesWithOrWithoutDashes) {
  const SecretOptions secrets({"test_str"});
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> shown;
  };
  // A value begins after the first "=", so "a=b" is masked whole. A bare secret name masks the
  // next word, unless that word is itself a dashed option. "test_strx" merely starts like a secret
  // and stays readable.
  const Case cases[] = {
      {{"config", "set", "test_str=hunter2"}, {"config", "set", "test_str=******"}},
      {{"--test_str=a=b"}, {"--test_str=******"}},
      {{"-TEST_STR=hunter2"}, {"-TEST_STR=******"}},
      {{"test_str", "hunter2", "next"}, {"test_str", "******", "next"}},
      {{"-test_str", "hunter2"}, {"-test_str", "******"}},
      {{"--test_str", "--qn_port=1"}, {"--test_str", "--qn_port=1"}},
      {{"test_str="}, {"test_str="}},  // empty stays empty
      {{"test_str"}, {"test_str"}},
      {{"test_strx=visible", "qn_port", "9210"}, {"test_strx=visible", "qn_port", "9210"}},
      {{"---", "="}, {"---", "="}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, secrets.MaskWords(c.words)) << ::testing::PrintToString(c.words);
  }
}

TEST(SecretOptionsTest, MaskInChangesOnlySecretsOfTheCopy) {
  // The last name matches no option, so MaskIn has to pass over it.
  const SecretOptions secrets({"test_str", "cluster_id", "no_such_option"});
  Configs original("quarnel");
  original.test_str = "hunter2";
  original.cluster_id = "";
  original.log_dir = "/var/log/x";

  Configs shown(original);
  secrets.MaskIn(&shown);
  EXPECT_EQ("******", shown.test_str);
  EXPECT_EQ("", shown.cluster_id);
  EXPECT_EQ("/var/log/x", shown.log_dir);
  EXPECT_EQ("hunter2", original.test_str);

  std::ostringstream dump;
  shown.DumpSimpleConfigs(dump);
  EXPECT_EQ(std::string::npos, dump.str().find("hunter2"));
  // The line breaks on both sides tie the match to a complete line of the dump.
  EXPECT_NE(std::string::npos, dump.str().find("\ntest_str=******\n"));
}

}  // namespace
}  // namespace dovex::orvo::common
