#pragma once

#include <cstdint>
#include <string>

#include "common/configs.h"

namespace dovex::orvo::common {

// The one place where a program pushes settings into the RPC layer before it
// builds servers and channels. The layer reads process-wide flags; these
// setters change them by name (gflags' SetCommandLineOption), and only for
// positive values: zero or a negative value changes nothing. Meant for
// start-up, on one thread.
class BrpcOptions {
 public:
  // The process-wide object.
  static BrpcOptions* GetInstance();

  // Worker thread count ("bthread_concurrency").
  void SetClientThreadNum(int thread_num);
  // Write backlog per connection ("socket_max_unwritten_bytes").
  void SetSocketMaxUnwrittenBytes(int64_t bytes);
  // Seconds between connect attempts to a failed server ("health_check_interval").
  void SetHealthCheckInterval(int seconds);

  // Reads the program's configuration file (ProgramConfigFile()) into
  // `configs` again, keeps its connect_timeout_ms and timeout_ms, and sets
  // "bvar_dump_interval" from its bvar_dump_interval when that is at least 1.
  // Returns 0, or 11203 (read config failed) after a warning "load options
  // from config failed: ..." when the file or a value cannot be read; the
  // caller must keep other threads away from `configs` meanwhile.
  int SetBrpcOption(Configs& configs);
  // Pushes the same settings from `configs` as it is, reading no file: for a
  // program that holds its configuration already (the master pushes the
  // values it loaded at start-up). Returns 0.
  int ApplyBrpcOption(const Configs& configs);
  // SetBrpcOption on a fresh Configs of `scope` (every option at its
  // default); returns its result.
  int LoadBrpcOption(const std::string& scope);

  int32_t connect_timeout_ms() const { return connect_timeout_ms_; }
  int32_t timeout_ms() const { return timeout_ms_; }

 private:
  BrpcOptions() = default;

  int32_t connect_timeout_ms_ = 0;  // from the option connect_timeout_ms
  int32_t timeout_ms_ = 0;          // from the option timeout_ms
};

}  // namespace dovex::orvo::common
