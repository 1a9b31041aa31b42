#include "common/log_file_backend.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>


namespace dovex::orvo {

namespace keywords = boost::log::keywords;

// How soon a removed live file is noticed, at the next line after it. A look
// is a system call (some 1.5 us on the machine measured); the clock read
// before every line costs some 30 ns.
constexpr auto kRemovalLookInterval = std::chrono::seconds(1);

LogFileBackend::LogFileBackend(const std::string& pattern, uint64_t rotation_size)
    : text_file_backend(keywords::file_name = pattern, keywords::rotation_size = rotation_size),
      rotation_size_(rotation_size),
      watch_(kRemovalLookInterval) {
  set_open_handler([this](std::ostream& file) {
    file_ = &file;
    watch_.Watch(get_current_file_name().string());
  });
  set_close_handler([this](std::ostream&) { watch_.Stop(); });
}

LogFileBackend::~LogFileBackend() {
  set_open_handler(open_handler_type());
  set_close_handler(close_handler_type());
}

std::string LogFileBackend::TryWrite(const boost::log::record_view& record,
                                     const string_type& line, bool* threw) {
  // The library rotates before a line that does not fit what is left of the
  // file, also in a file just opened, so a line longer than a whole file
  // would open one empty file after another.
  const bool longer_than_a_file = line.size() >= rotation_size_;
  if (longer_than_a_file) set_rotation_size(std::numeric_limits<uintmax_t>::max());
  std::string failure;
  try {
    text_file_backend::consume(record, line);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  *threw = !failure.empty();
  if (longer_than_a_file) set_rotation_size(rotation_size_);
  if (!failure.empty()) return failure;
  // In an outage a line counts as written only once it reached the file.
  if (outage_ && file_ != nullptr) file_->flush();
  if (file_ == nullptr || !file_->good()) return "a write to the log file failed";
  return "";
}

void LogFileBackend::Drop(uint64_t lines, const std::string& reason) {
  dropped_ += lines;
  if (outage_) return;
  outage_ = true;
  reason_ = reason;
  std::fprintf(stderr,
               "The log cannot be written (%s): its lines are dropped and counted until it "
               "can be written again.\n",
               reason.c_str());
  std::fflush(stderr);
}

void LogFileBackend::LeaveRemovedFile() {
  // The lines written since the file was last found in place may be in it
  // alone.
  Drop(watch_.unconfirmed_lines(), "the log file " + get_current_file_name().string() +
                                       " was removed");
  try {
    // The library collects a closed file only when its name still names one.
    rotate_file();
  } catch (const std::exception&) {
    // Closed all the same; the next line opens a new file.
  }
}

void LogFileBackend::consume(const boost::log::record_view& record, const string_type& line) {
  if (watch_.Removed()) LeaveRemovedFile();
  bool threw = false;
  std::string failure = TryWrite(record, line, &threw);
  // A file that failed while it was handed on to the collector is closed
  // without the line; the next file may well open.
  if (threw) failure = TryWrite(record, line, &threw);
  if (!failure.empty()) {
    Drop(1, failure);
    return;
  }
  watch_.LineWritten();
  if (!outage_) return;
  // Written here, unformatted: a statement from this thread could wait for a
  // flush that waits for this thread.
  const std::string note = std::to_string(dropped_) +
                           " log lines were dropped while the log could not be written: " + reason_;
  outage_ = false;
  dropped_ = 0;
  TryWrite(record, note, &threw);
}

}  // namespace dovex::orvo
