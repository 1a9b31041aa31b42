/*
 * Turns a log statement that passed the inline level test into a Boost.Log record. Open runs the
 * cheap checks first, asks the channel's logger for a record and writes the prefix; the caller
 * then streams its message and calls Push. A non-null impl_ is the only sign that the record is
 * open, so each early return in Open leaves it closed.
 */
#include "common/log_record.h"

#include <array>
#include <memory>
#include <string>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

#include "common/log_limit.h"
#include "common/logger.h"

namespace dovex::orvo::logger {
namespace {

namespace trivial = boost::log::trivial;
static_assert(static_cast<int>(trivial::trace) == trace && static_cast<int>(trivial::fatal) == fatal,
              "severity levels must match the logging library's trivial levels");

using ChannelLogger = boost::log::sources::severity_channel_logger_mt<trivial::severity_level, std::string>;

// The process-wide logger of each channel, made together on first use.
ChannelLogger& LoggerOf(const LogChannel& channel) {
  static const auto loggers = [] {
    std::array<std::unique_ptr<ChannelLogger>, kLogChannelCount> made;
#define ORVO_LOG_CHANNEL_MAKE(logger, name) \
  made[logger.index] = std::make_unique<ChannelLogger>(boost::log::keywords::channel = name);
    ORVO_LOG_CHANNEL_LIST(ORVO_LOG_CHANNEL_MAKE)
#undef ORVO_LOG_CHANNEL_MAKE
    return made;
  }();
  return *loggers[channel.index];
}

}  // namespace

// The stream is attached to the record, so it is declared after it: built later, destroyed
// earlier.
struct LogRecord::Impl {
  Impl(ChannelLogger& l, boost::log::record&& r) : logger(l), record(std::move(r)), ostream(record) {}
  ChannelLogger& logger;
  boost::log::record record;
  boost::log::record_ostream ostream;
};

void LogRecord::Open(const LogChannel& channel, severity_level level, const LogSite& site,
                     int64_t interval_s, uint64_t max_count) {
  if (IsStopped() || !Logger::Enabled()) {
    return;
  }
  uint64_t count = 0;
  // The call is counted before the core's filter runs, so a statement the filter then rejects has
  // still used a place in the window.
  if (common::LogShouldLimit(site.path, site.line, interval_s, max_count, &count)) {
    return;
  }
  const int tid = static_cast<int>(GetSysTid());
  const std::string tag = common::MakeLimitStr(interval_s, max_count, count);

  ChannelLogger& logger = LoggerOf(channel);
  boost::log::record record =
      logger.open_record(boost::log::keywords::severity = static_cast<trivial::severity_level>(level));
  if (!record) {
    return;
  }
  impl_ = new Impl(logger, std::move(record));
  std::ostream& out = impl_->ostream.stream();
  out << '[' << tid << "] [" << site.base_name << ':' << site.line << "] [" << site.function << "()] ";
  if (!tag.empty()) {
    out << tag << ' ';
  }
}

void LogRecord::Discard() {
  delete impl_;
  impl_ = nullptr;
}

std::ostream& LogRecord::stream() { return impl_->ostream.stream(); }

void LogRecord::Push() {
  // The stream buffers text, so it must be flushed before the record is moved away.
  impl_->ostream.flush();
  impl_->logger.push_record(std::move(impl_->record));
  Discard();
}

}  // namespace dovex::orvo::logger
