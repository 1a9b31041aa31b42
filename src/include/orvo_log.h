#pragma once

// The log statement and the failed-check statement.
//
//   ORVO_LOG(quarnel_logger, info) << "pool " << id << " created";
//   ORVO_LOG_LIMIT(kc_logger, warning, 10, 1) << "slot master unreachable";
//   QN_LOG(debug) << ...;  COMMON_LOG(error) << ...;  COORD_LOG(warning) << ...;
//   ORVO_ASSERT(pg != nullptr);
//
// A statement below Logger::GetCoreSeverityLvl() costs one read of a static
// integer and a comparison. Otherwise it writes one record when logging is
// not stopped, the core is enabled and the rate limit (at most `max_count`
// records per `interval_secs` seconds per call site and thread; interval 0 is
// no limit) agrees. Its text is
//   "[" tid "] [" file ":" line "] [" function "()] " [tag " "] message
// The message operands are evaluated only when a record is written.

#include "common/assertion.h"
#include "common/log_channel.h"
#include "common/log_record.h"
#include "common/log_severity.h"
#include "common/logger.h"

#ifdef __FILE_NAME__
#define ORVO_LOG_FILE_NAME __FILE_NAME__
#else
#define ORVO_LOG_FILE_NAME ::dovex::orvo::logger::detail::BaseName(__FILE__)
#endif

namespace dovex::orvo::logger::detail {
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
}  // namespace dovex::orvo::logger::detail

#define ORVO_LOG_SITE \
  ::dovex::orvo::logger::LogSite { __FILE__, ORVO_LOG_FILE_NAME, __LINE__, __func__ }

// `channel_logger` is one of the channels of common/log_channel.h (found by
// ordinary lookup, so code inside namespace dovex::orvo names it bare);
// `severity` is one of the bare words trace, debug, info, warning, error, fatal.
// The outer loop is the level test alone, so that nothing else is prepared
// below the threshold; loops rather than if/else keep a caller's own else
// unambiguous.
#define ORVO_LOG_LIMIT(channel_logger, severity, interval_secs, max_count)                    \
  for (bool orvo_log_pass_ = ::dovex::orvo::Logger::core_severity_level.load(               \
                                 std::memory_order_relaxed) <= ::dovex::orvo::logger::severity; \
       orvo_log_pass_; orvo_log_pass_ = false)                                              \
    for (::dovex::orvo::logger::LogRecord orvo_log_record_(                                 \
             channel_logger, ::dovex::orvo::logger::severity, ORVO_LOG_SITE, (interval_secs), \
             (max_count));                                                                  \
         orvo_log_record_; orvo_log_record_.Push())                                         \
    orvo_log_record_.stream()

#define ORVO_LOG(channel_logger, severity) ORVO_LOG_LIMIT(channel_logger, severity, 0, 0)

#define QN_LOG(severity) ORVO_LOG(::dovex::orvo::quarnel_logger, severity)
#define COMMON_LOG(severity) ORVO_LOG(::dovex::orvo::common_logger, severity)
#define COORD_LOG(severity) ORVO_LOG(::dovex::orvo::coordinator_logger, severity)

// Stops the process when `cond` is false: prints
// "orvo abort `cond' failed at file:line: signature." (or "orvo fatal ..." in
// fatal mode), writes the stack trace to standard error, logs both at fatal on
// "common", flushes the log and raises SIGABRT (SIGKILL in fatal mode).
#define ORVO_ASSERT(cond)                                                                  \
  do {                                                                                     \
    if (__builtin_expect(!(cond), 0)) {                                                    \
      ::dovex::orvo::common::assertion::Fail(#cond, ORVO_LOG_SITE, __PRETTY_FUNCTION__);   \
    }                                                                                      \
  } while (0)

// The failed check with a message, for the master's invariants: when `cond` is
// false, logs `text` at fatal on the master's channel, flushes the log and
// fails as ORVO_ASSERT does, with the condition text "tmp_cond__".
// QN_ASSERT(cond) uses the condition as written as its message.
#define QN_ASSERT_MSG(cond, text)                                                              \
  do {                                                                                         \
    if (__builtin_expect(!(cond), 0)) {                                                        \
      QN_LOG(fatal) << (text);                                                                 \
      ::dovex::orvo::Logger::Flush();                                                          \
      ::dovex::orvo::common::assertion::Fail("tmp_cond__", ORVO_LOG_SITE, __PRETTY_FUNCTION__); \
    }                                                                                          \
  } while (0)
#define QN_ASSERT(cond) QN_ASSERT_MSG(cond, #cond)
