/*
 * Carries out the console's log command by applying a single option to the process-wide Logger.
 * Level names and severities are converted through one table read in both directions, so a name
 * accepted by set_level is also the one get_level reports.
 */
#include "common/console_log_command.h"

#include "common/log_severity.h"
#include "common/logger.h"

namespace dovex::orvo::common::console {
namespace {

constexpr const char* kUsage =
    "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
constexpr const char* kSetLevelUsage =
    "log [--set_level=trace/debug/info/warning/error/fatal]";

struct LevelName {
  const char* name;
  logger::severity_level level;
};

// The names the console accepts and reports, exactly these spellings.
constexpr LevelName kLevels[] = {
    {"trace", logger::trace},     {"debug", logger::debug},
    {"info", logger::info},       {"warning", logger::warning},
    {"error", logger::error},     {"fatal", logger::fatal},
};

// The match is case-sensitive and takes no abbreviations: "INFO" and "warn" both give null.
const LevelName* FindLevel(const std::string& name) {
  for (const LevelName& row : kLevels) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// A severity without a row gives an empty string, which get_level then answers with result 0.
std::string NameOf(logger::severity_level level) {
  for (const LevelName& row : kLevels) {
    if (level == row.level) return row.name;
  }
  return "";
}

}  // namespace

int ExecuteLogCommand(const CommandParams* params, std::string* answer) {
  if (params == nullptr || answer == nullptr) return -1;
  // Also protects the dereference of begin() below, which an empty map would not allow.
  if (params->size() != 1) {
    *answer = kUsage;
    return kLogCommandUsage;
  }
  const auto& [key, value] = *params->begin();
  if (key == "disable") {
    Logger::SetEnabled(false);
    *answer = "log disabled";
  } else if (key == "enable") {
    Logger::SetEnabled(true);
    *answer = "log enabled";
  } else if (key == "status") {
    *answer = Logger::Enabled() ? "enabled" : "disabled";
  } else if (key == "set_level") {
    // The name is resolved before the Logger is touched, so an unknown level leaves the current
    // one in force.
    const LevelName* level = FindLevel(value);
    if (level == nullptr) {
      *answer = kSetLevelUsage;
      return kLogCommandUsage;
    }
    Logger::SetCoreSeverityLvl(level->level);
    *answer = "log level set to " + value;
  } else if (key == "get_level") {
    *answer = NameOf(Logger::GetCoreSeverityLvl());
  } else {
    *answer = kUsage;
    return kLogCommandUsage;
  }
  return 0;
}

}  // namespace dovex::orvo::common::console
