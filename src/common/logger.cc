/*
 * Holds the process-wide logging state: the stop flag, the severity threshold and the core's
 * enabled switch. Log statements read these before they open a record. The stop flag is only ever
 * set, so logging cannot resume after Deinitialize, whereas SetEnabled works both ways.
 */
#include "common/logger.h"

#include <time.h>

#include <cerrno>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

#include "common/sysutils.h"

namespace dovex::orvo {
namespace {

std::atomic<bool> g_stopped{false};

}  // namespace

std::atomic<int> Logger::core_severity_level{logger::trace};

void Logger::Deinitialize() {
  g_stopped.store(true);
  // Give statements that already passed their checks a moment to finish.
  timespec rest{0, 1000 * 1000};
  // An interrupted sleep stores the time left in rest, so the loop waits out the remainder of the
  // 1 ms instead of starting over.
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void Logger::SetEnabled(bool enabled) { boost::log::core::get()->set_logging_enabled(enabled); }

bool Logger::Enabled() {
  auto core = boost::log::core::get();
  return core && core->get_logging_enabled();
}

void Logger::SetCoreSeverityLvl(logger::severity_level level) {
  namespace trivial = boost::log::trivial;
  // The inline test in LogRecord reads this value while the core applies its own filter, so both
  // must be set together.
  core_severity_level.store(level, std::memory_order_relaxed);
  boost::log::core::get()->set_filter(boost::log::expressions::attr<trivial::severity_level>("Severity") >=
                                      static_cast<trivial::severity_level>(level));
}

logger::severity_level Logger::GetCoreSeverityLvl() {
  return static_cast<logger::severity_level>(core_severity_level.load(std::memory_order_relaxed));
}

void Logger::Flush() { boost::log::core::get()->flush(); }

namespace logger {

bool IsStopped() { return g_stopped.load(std::memory_order_relaxed); }

long GetSysTid() { return common::sysutils::GetTid(); }

}  // namespace logger
}  // namespace dovex::orvo
