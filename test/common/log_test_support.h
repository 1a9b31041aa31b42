#pragma once

// Test helpers for logging: a sink that keeps the records of the logging core
// in memory, and the text of a log file. Temporary directories for log files
// come from temp_path.h, included here for the tests that take them from this
// header.

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include "temp_path.h"

namespace dovex::orvo::testing {

struct CapturedRecord {
  int severity = -1;
  std::string channel;
  std::string message;
};

// Keeps every record; on a core flush, writes them to `flush_path` (when not
// empty), one "severity channel: message" block per record.
class CaptureBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::combine_requirements<
          boost::log::sinks::synchronized_feeding, boost::log::sinks::flushing>::type> {
 public:
  explicit CaptureBackend(std::string flush_path) : flush_path_(std::move(flush_path)) {}

  void consume(const boost::log::record_view& rec) {
    CapturedRecord r;
    if (auto sev = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec)) {
      r.severity = static_cast<int>(*sev);
    }
    if (auto ch = boost::log::extract<std::string>("Channel", rec)) r.channel = *ch;
    if (auto msg = boost::log::extract<std::string>("Message", rec)) r.message = *msg;
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(r));
  }

  void flush() {
    if (flush_path_.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream out(flush_path_, std::ios::trunc);
    for (const CapturedRecord& r : records_) {
      out << r.severity << ' ' << r.channel << ": " << r.message << '\n';
    }
  }

  std::vector<CapturedRecord> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  const std::string flush_path_;
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

// Adds a capturing sink to the core for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::string flush_path = {})
      : backend_(boost::make_shared<CaptureBackend>(std::move(flush_path))),
        sink_(boost::make_shared<Sink>(backend_)) {
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() { return backend_->Records(); }

 private:
  using Sink = boost::log::sinks::synchronous_sink<CaptureBackend>;
  boost::shared_ptr<CaptureBackend> backend_;
  boost::shared_ptr<Sink> sink_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dovex::orvo::testing
