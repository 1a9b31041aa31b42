#pragma once

#include <atomic>
#include <sstream>

#include "rpc/detail/clock.h"
#include "rpc/log.h"

namespace dovex::orvo::rpc::detail {

void EmitLog(LogLevel level, const char* file, int line, const std::string& text);

// Lets a call site write at most one line per second, so a flood of bad
// peers cannot flood the log.
inline bool LogSiteAllows(std::atomic<int64_t>* last_second) {
  const int64_t now = MonotonicMs() / 1000;
  int64_t last = last_second->load(std::memory_order_relaxed);
  return last != now && last_second->compare_exchange_strong(last, now);
}

class LogLine {
 public:
  LogLine(LogLevel level, const char* file, int line) : level_(level), file_(file), line_(line) {}
  ~LogLine() { EmitLog(level_, file_, line_, stream_.str()); }
  std::ostringstream& stream() { return stream_; }

 private:
  LogLevel level_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

}  // namespace dovex::orvo::rpc::detail

#define RPC_LOG_LEVEL_info ::dovex::orvo::rpc::LogLevel::kInfo
#define RPC_LOG_LEVEL_warning ::dovex::orvo::rpc::LogLevel::kWarning
#define RPC_LOG_LEVEL_error ::dovex::orvo::rpc::LogLevel::kError

// RPC_LOG(warning) << "text"; at most one line per second per call site.
#define RPC_LOG(severity)                                                              \
  if (static std::atomic<int64_t> rpc_log_site_{-1};                                   \
      !::dovex::orvo::rpc::detail::LogSiteAllows(&rpc_log_site_)) {                    \
  } else                                                                               \
    ::dovex::orvo::rpc::detail::LogLine(RPC_LOG_LEVEL_##severity, __FILE__, __LINE__).stream()
