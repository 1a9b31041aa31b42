#pragma once

// Strategies for the placement tests.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/topology/strategy_info.h"

namespace dovex::orvo::store::qn::testing {

// One level: `data_num` + `crc_num` shards, one per bucket of `fault_domain`
// (or up to crc_num per bucket when `folding_size` is 1).
inline StrategyLevels OneLevel(uint8_t data_num, uint8_t crc_num,
                               BucketType fault_domain = kBucketHost, int8_t folding_size = 0) {
  StrategyInfo info;
  info.level = 1;
  info.data_num = data_num;
  info.crc_num = crc_num;
  info.fault_domain = fault_domain;
  info.folding_size = folding_size;
  return StrategyLevels{{1, info}};
}

// Runs the test program at log level warning: a disk choice writes debug
// lines per node. A test that reads info lines lowers it with ScopedLogLevel.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { Logger::SetCoreSeverityLvl(logger::warning); }
};
inline ::testing::Environment* const quiet_logs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(logger::severity_level level) : old_(Logger::GetCoreSeverityLvl()) {
    Logger::SetCoreSeverityLvl(level);
  }
  ~ScopedLogLevel() { Logger::SetCoreSeverityLvl(old_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  logger::severity_level old_;
};

// Sets a master option for the scope's life ("config set"), then restores it.
class ScopedOption {
 public:
  ScopedOption(std::string key, const std::string& value) : key_(std::move(key)) {
    EXPECT_TRUE(MasterConfig::GetInstance().ConfigGetValue(key_, &old_value_));
    std::string error;
    EXPECT_TRUE(MasterConfig::GetInstance().ConfigSetValue(key_, value, &error)) << error;
  }
  ~ScopedOption() {
    std::string error;
    MasterConfig::GetInstance().ConfigSetValue(key_, old_value_, &error);
  }
  ScopedOption(const ScopedOption&) = delete;
  ScopedOption& operator=(const ScopedOption&) = delete;

 private:
  std::string key_;
  std::string old_value_;
};

}  // namespace dovex::orvo::store::qn::testing
