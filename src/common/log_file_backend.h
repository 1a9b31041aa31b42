#pragma once

// The process's log file: the logging library's text-file backend, made safe
// to run on the sink's own thread, where nothing catches what the library
// throws and an uncaught error would end the process.

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/log/sinks/text_file_backend.hpp>

#include "common/log_file_watch.h"

namespace dovex::orvo {

// A log that cannot be written never stops the program: a line that cannot
// be written (its folder cannot be made, its file cannot be opened, written or
// handed to the collector) is dropped and counted. The first line dropped in
// an outage is told on standard error; every later line tries the file again,
// and the first line written after an outage is followed by one line,
// without the format's fields, saying how many were dropped and why.
//
// A live file found removed (its folder removed, say) is such an outage too:
// the lines written since it was last found in place count as dropped, and the
// next line opens a new file, making its folder again when nothing stands in
// the way.
//
// A line longer than `rotation_size` is written whole into the open file,
// which rotates after it: the library would otherwise open new empty files
// for it without end.
class LogFileBackend : public boost::log::sinks::text_file_backend {
 public:
  // `pattern`: the library's file name pattern; `rotation_size` in bytes.
  LogFileBackend(const std::string& pattern, uint64_t rotation_size);
  // The library's destructor closes the file after this class's members are
  // gone: the handlers that use them go first.
  ~LogFileBackend();

  // Called by the sink's thread with the backend locked.
  void consume(const boost::log::record_view& record, const string_type& line);

  // Lines dropped since the last line written.
  uint64_t dropped() const { return dropped_; }

 private:
  // Writes `line`; the reason when it was not written, else "". *threw tells
  // whether the library threw, leaving no file open.
  std::string TryWrite(const boost::log::record_view& record, const string_type& line,
                       bool* threw);
  // Counts `lines` as dropped; the first drop of an outage tells why.
  void Drop(uint64_t lines, const std::string& reason);
  // Closes the live file, which is no longer linked, without collecting it.
  void LeaveRemovedFile();

  uint64_t rotation_size_;
  std::ostream* file_ = nullptr;  // the open file's stream, set when one opens
  LogFileWatch watch_;
  bool outage_ = false;  // since a line was dropped, until one is written
  uint64_t dropped_ = 0;
  std::string reason_;  // why the first dropped line was not written
};

}  // namespace dovex::orvo
