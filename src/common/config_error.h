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

// A configuration file holds a value that its option rejects (by its kind or
// its range); nothing of that file was applied. what() names the file,
// section, option and value, and the range when the value lies outside it.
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

// A value that converts to its option's kind but lies outside the option's
// range (Configs::SetRawVal). what() is the answer an operator reads:
// "<option>=<value> is out of range (<range>)", the value as converted.
class ConfigRangeError : public std::out_of_range {
 public:
  ConfigRangeError(const std::string& key, const std::string& value, const std::string& range)
      : std::out_of_range(key + "=" + value + " is out of range (" + range + ")") {}
};

// A text value whose option has a form (common/config_text_syntax.h) that
// one of its entries lacks, or with more entries than its option takes.
// what() is the answer an operator reads: "<option> entry "<entry>" is not
// <form>", or "<option> has more than <count> entries".
class ConfigSyntaxError : public std::invalid_argument {
 public:
  explicit ConfigSyntaxError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace dovex::orvo::common
