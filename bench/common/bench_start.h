// What the in-memory master benchmarks share at start-up: their numeric
// flags and the master's configuration from a short inline text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "store/master/common/master_conf.h"
#include "temp_path.h"

namespace dovex::orvo::bench {

// One "--name=N" flag ("--pgs=") and where its value goes.
struct UintFlag {
  const char* name;
  uint32_t* value;
};

// Reads every argument as one of `flags`; any other argument prints `usage`
// (a line) and ends the program with status 2.
inline void ParseUintFlags(int argc, char** argv, std::initializer_list<UintFlag> flags,
                           const char* usage) {
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const UintFlag& flag : flags) {
      const size_t length = std::strlen(flag.name);
      if (std::strncmp(argv[i], flag.name, length) != 0) continue;
      *flag.value = static_cast<uint32_t>(std::strtoul(argv[i] + length, nullptr, 10));
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "usage: %s\n", usage);
      std::exit(2);
    }
  }
}

// Loads the master's configuration from `ini` (an INI text); false, with the
// reason printed, when it cannot.
inline bool LoadMasterConfig(const std::string& ini) {
  const testing::TempFile conf(ini);
  std::string error;
  if (store::MasterConfig::GetInstance().Init("quarnel", conf.path(), &error)) return true;
  std::fprintf(stderr, "configuration: %s\n", error.c_str());
  return false;
}

}  // namespace dovex::orvo::bench
