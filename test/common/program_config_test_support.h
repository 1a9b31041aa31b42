#pragma once

#include <string>

#include "common/program_config_file.h"
#include "temp_path.h"

namespace dovex::orvo::testing {

// Points common::ProgramConfigFile() at a temporary file holding `content`
// for the object's life, then back at the default file.
class ScopedProgramConfig {
 public:
  explicit ScopedProgramConfig(const std::string& content) : file_(content, "orvo.conf") {
    common::SetProgramConfigFile(file_.path());
  }
  ~ScopedProgramConfig() { common::SetProgramConfigFile(""); }
  ScopedProgramConfig(const ScopedProgramConfig&) = delete;
  ScopedProgramConfig& operator=(const ScopedProgramConfig&) = delete;

  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

}  // namespace dovex::orvo::testing
