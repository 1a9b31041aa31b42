#include "common/config_secrets.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/configs.h"

namespace dovex::orvo::common {
namespace {

TEST(SecretOptionsTest, ProductSecretsAreStringOptions) {
  const auto& table = Configs::ValAttrMap();
  for (const std::string& name : SecretOptions::Product().names()) {
    const auto row = table.find(name);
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

TEST(SecretOptionsTest, MaskInChangesOnlySecretsOfTheCopy) {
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
  EXPECT_NE(std::string::npos, dump.str().find("\ntest_str=******\n"));
}

}  // namespace
}  // namespace dovex::orvo::common
