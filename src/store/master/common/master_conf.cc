/*
 * Builds the master's options from the configuration file at start-up and lets keyed text reads
 * and changes reach them afterwards. Init fills a fresh object off to the side and swaps it in
 * under the exclusive lock; the keyed calls look the key up in the option table first, then go
 * through Options(), which stops the process when Init has not run. Failures come back as false
 * with a text, since the exceptions of the options object are caught here.
 */
#include "store/master/common/master_conf.h"

#include <exception>
#include <mutex>

#include "orvo_log.h"

namespace dovex::orvo::store {

MasterConfig& MasterConfig::GetInstance() {
  static MasterConfig instance;
  return instance;
}

bool MasterConfig::Init(std::string name, const std::string& path, std::string* error) {
  auto configs = std::make_unique<common::Configs>(name);
  const bool named = !path.empty();
  const std::string file = named ? path : configs->config_file;
  // Set before the read, so the program's configuration file is this one even when reading it
  // fails.
  common::SetProgramConfigFile(file);

  bool ok = true;
  try {
    configs->ReadConfFile(file, named ? common::Configs::IfMissing::kThrow
                                      : common::Configs::IfMissing::kKeep);
  } catch (const std::exception& e) {
    // Reading is all or nothing, so the object is still at its defaults.
    *error = e.what();
    ok = false;
  }
  {
    // The object is installed after a failed read too, so later reads find defaults instead of
    // failing the assertion in Options().
    std::unique_lock<std::shared_mutex> lock(mutex_);
    configs_ = std::move(configs);
  }
  if (ok) QN_LOG(info) << "Read config from " << file << ", name=" << name;
  return ok;
}

bool MasterConfig::ConfigSetValue(const std::string& key, const std::string& value,
                                  std::string* error) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (common::Configs::ValAttrMap().count(key) == 0) {
    *error = key + " is not exist";
    return false;
  }
  try {
    Options().SetRawVal(key, value, common::Configs::NegativeUnsigned::kRefuse);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

bool MasterConfig::ConfigGetValue(const std::string& key, std::string* value) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (common::Configs::ValAttrMap().count(key) == 0) {
    *value = key + " is not exist";
    return false;
  }
  try {
    *value = Options().GetRawVal(key);
  } catch (const std::exception& e) {
    *value = e.what();
    return false;
  }
  return true;
}

const common::Configs& MasterConfig::Options() const {
  ORVO_ASSERT(configs_ != nullptr);
  return *configs_;
}

common::Configs& MasterConfig::Options() {
  ORVO_ASSERT(configs_ != nullptr);
  return *configs_;
}

}  // namespace dovex::orvo::store
