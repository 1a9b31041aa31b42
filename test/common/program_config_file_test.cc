/*
 * Checks that the configuration path starts at a fixed default, follows the path set, and returns
 * to the default on an empty string.
 */
#include "common/program_config_file.h"

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

TEST(ProgramConfigFileTest, DefaultUntilNamedAndEmptyRestores) {
  EXPECT_EQ("/etc/orvo/orvo.conf", ProgramConfigFile());
  SetProgramConfigFile("/tmp/quarnel.conf");
  EXPECT_EQ("/tmp/quarnel.conf", ProgramConfigFile());
  SetProgramConfigFile("");
  EXPECT_EQ("/etc/orvo/orvo.conf", ProgramConfigFile());
}

}  // namespace
}  // namespace dovex::orvo::common
