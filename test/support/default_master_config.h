// The master's options at their defaults for a test program that runs the
// master's parts without its process.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "store/master/common/master_conf.h"
#include "temp_path.h"

namespace dovex::orvo::testing {

// Loads the master's options at their defaults, once per process; "config
// set" (MasterConfig::ConfigSetValue) changes them afterwards. The file they
// are read from stays for the life of the process, since parts that start
// later read the program's configuration file again, and is removed when the
// process exits. False, with a test failure added, when they cannot be
// loaded.
inline bool UseDefaultMasterConfig() {
  static const TempFile file("[quarnel]\n");
  static const bool loaded = [] {
    std::string error;
    const bool ok = store::MasterConfig::GetInstance().Init("quarnel", file.path(), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }();
  return loaded;
}

}  // namespace dovex::orvo::testing
