#pragma once

#include <stdexcept>
#include <string>

namespace dovex::orvo::common {

// A configuration file that the caller required (one the operator named) could
// not be examined. what() names the file and the reason.
class ConfigFileError : public std::runtime_error {
 public:
  ConfigFileError(const std::string& path, const std::string& message)
      : std::runtime_error(message), path_(path) {}

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A configuration file holds a value that its option's kind rejects; nothing of
// that file was applied. what() names the file, section, option and value.
class ConfigValueError : public std::invalid_argument {
 public:
  ConfigValueError(const std::string& key, const std::string& value,
                   const std::string& message)
      : std::invalid_argument(message), key_(key), value_(value) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

}  // namespace dovex::orvo::common
