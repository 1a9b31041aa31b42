#pragma once

// Temporary directories and files for tests: made fresh under the system's
// temporary directory and removed, with everything in them, when their object
// goes. A test that cannot make one fails (a non-fatal failure) and sees an
// empty path.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {

// A fresh directory named "<tag>_XXXXXX".
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "orvo_test") {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / (tag + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "cannot make a temporary directory " << pattern;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to the file `name` inside the directory, replacing what
  // was there, and returns the file's path; empty without a directory.
  std::string WriteFile(const std::string& name, const std::string& content) const {
    if (path_.empty()) return "";
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::trunc);
    out << content;
    if (!out.flush()) ADD_FAILURE() << "cannot write " << file;
    return file;
  }

 private:
  std::string path_;
};

// A file holding `content`, alone in a fresh directory of its own.
class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& name = "temp_file")
      : path_(dir_.WriteFile(name, content)) {}

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;  // first: the file is written into it
  std::string path_;
};

}  // namespace dovex::orvo::testing
