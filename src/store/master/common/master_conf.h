#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/configs.h"

namespace dovex::orvo::store {

// The master's configuration for the life of the process: one Configs object
// behind one reader-writer lock. Readers take the lock shared for each read,
// so a value changed at run time ("config set") is seen at the next read.
// Changes live in memory only; the file is never written.
class MasterConfig {
 public:
  // The process's holder, built on first use with no options yet.
  static MasterConfig& GetInstance();

  MasterConfig() = default;
  MasterConfig(const MasterConfig&) = delete;
  MasterConfig& operator=(const MasterConfig&) = delete;

  // Creates the options of scope `name` at their defaults and reads the
  // configuration file: `path`, or the `config_file` default when `path` is
  // empty. The file read becomes the program's configuration file
  // (common::ProgramConfigFile()). A missing default file leaves the defaults;
  // a file the caller named must be readable.
  // Returns false with the reason in *error when the file cannot be read or
  // holds a value its option rejects; the options are then all at their
  // defaults. Runs at start-up, before other threads read the configuration.
  bool Init(std::string name, const std::string& path, std::string* error);

  // Sets option `key` (exact name) from its text form. False when the key is
  // no option (*error = key + " is not exist"), the text does not convert
  // (*error = the conversion's message) or the number lies outside the
  // option's range (*error = "<key>=<value> is out of range (<range>)"); the
  // option then keeps its value. A negative number for an unsigned option
  // does not convert. *error is untouched on success. Takes the lock
  // exclusively.
  bool ConfigSetValue(const std::string& key, const std::string& value,
                      std::string* error);

  // The value of option `key` as text in *value. False when the key is no
  // option (*value = key + " is not exist"). Secret options are returned in
  // clear: whoever shows the value masks it (common::SecretOptions).
  bool ConfigGetValue(const std::string& key, std::string* value) const;

  // One option's value, read under the shared lock:
  //   MasterConfig::GetInstance().Get(&common::Configs::qn_port)
  template <class T>
  T Get(T common::Configs::*member) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return Options().*member;
  }

  // Sets one option to `value` as the calling code chose it, under the
  // exclusive lock. No range applies: ranges bound what an operator gives
  // (the file, ConfigSetValue), not what code sets.
  template <class T>
  void Set(T common::Configs::*member, T value) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Options().*member = std::move(value);
  }

  // Runs read(const Configs&) under the shared lock, for readers that need
  // several options from one consistent set; `read` must not call back into
  // this holder.
  template <class Reader>
  decltype(auto) Read(Reader&& read) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return read(Options());
  }

 private:
  // Fails the process when Init has not run.
  const common::Configs& Options() const;
  common::Configs& Options();

  mutable std::shared_mutex mutex_;
  std::unique_ptr<common::Configs> configs_;  // null until Init
};

}  // namespace dovex::orvo::store
