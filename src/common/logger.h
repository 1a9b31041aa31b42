#pragma once

#include <atomic>
#include <string>

#include "common/log_service_type.h"
#include "common/log_severity.h"

namespace dovex::orvo {

// Process-wide control of logging. Only static members.
class Logger {
 public:
  Logger() = delete;

  // Runs Initialize(type) once per process. Errors (unreadable or malformed
  // configuration or log settings, a sink that cannot be set up) leave as
  // exceptions, and a failed call leaves the once-flag unset, so a later call
  // tries again.
  static void Init(log_service_type type);
  // Reads `log_config_file` from section "global" of the configuration file
  // the program was started with (common::ProgramConfigFile()), then calls
  // Initialize(that path, type).
  static void Initialize(log_service_type type);
  // Reads the log settings at `settings_path` (section "Core"), sets the
  // threshold and enabled state and installs the process's one log-file sink.
  // Throws std::runtime_error with the offending key and value on a bad
  // setting; steps done before the error keep their effect.
  static void Initialize(const std::string& settings_path, log_service_type type);

  // Stops every later log statement for the rest of the process.
  static void Deinitialize();
  // For a process about to end without running its destructors: writes out
  // what the sinks hold, stops every later statement and closes the log
  // file (which moves it where the settings collect it) before it returns,
  // also while another thread is still inside a statement.
  static void Close();

  static void SetEnabled(bool enabled);
  // False when there is no logging core (process teardown).
  static bool Enabled();

  // Sets the threshold of log statements and installs the core filter that
  // rejects every record below `level` (and every record without a severity).
  static void SetCoreSeverityLvl(logger::severity_level level);
  static logger::severity_level GetCoreSeverityLvl();

  // Returns once every sink has written out and flushed what it holds.
  static void Flush();

  // The lowest level log statements let through; read by every statement
  // (relaxed: it is a threshold, not a guard of other data).
  static std::atomic<int> core_severity_level;
};

namespace logger {

// True once Logger::Deinitialize has run.
bool IsStopped();

// The calling thread's kernel thread id (cached per thread).
long GetSysTid();

}  // namespace logger
}  // namespace dovex::orvo
