/*
 * Installs one log handler for the RPC layer and one for protobuf, each tagging a line with its
 * library, source file name and line number before passing it on at the matching level. RPC lines
 * go straight to the log, while protobuf's info, warning and error lines first pass a limiter they
 * share. Fatal lines bypass it.
 */
#include "store/master/quarnel/process/library_log.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "orvo_log.h"
#include "rpc/log.h"
#include "store/master/quarnel/env/peer_line_limit.h"

namespace dovex::orvo::store::qn {
namespace {

using logger::detail::BaseName;

void RpcLogToQuarnelLog(rpc::LogLevel level, const char* file, int line,
                         const std::string& text) {
  // There is no default case: a level other than these three writes nothing.
  switch (level) {
    case rpc::LogLevel::kInfo:
      QN_LOG(info) << "rpc [" << BaseName(file) << ":" << line << "] " << text;
      break;
    case rpc::LogLevel::kWarning:
      QN_LOG(warning) << "rpc [" << BaseName(file) << ":" << line << "] " << text;
      break;
    case rpc::LogLevel::kError:
      QN_LOG(error) << "rpc [" << BaseName(file) << ":" << line << "] " << text;
      break;
  }
}

// One window for all of the library's lines: a peer can make it write one
// per request.
PeerLineLimit& ProtobufLines() {
  // Built on first use and kept for the life of the process, so the count carries over from one
  // handler call to the next.
  static PeerLineLimit lines;
  return lines;
}

void ProtobufLogToQuarnelLog(google::protobuf::LogLevel level, const char* file, int line,
                              const std::string& text) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      QN_LIMITED_LOG(ProtobufLines(), info)
          << "protobuf [" << BaseName(file) << ":" << line << "] " << text;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      QN_LIMITED_LOG(ProtobufLines(), warning)
          << "protobuf [" << BaseName(file) << ":" << line << "] " << text;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      QN_LIMITED_LOG(ProtobufLines(), error)
          << "protobuf [" << BaseName(file) << ":" << line << "] " << text;
      break;
    // Not limited, since this line tells why the process ended and must not be merely counted.
    default:  // fatal: the library ends the process after it
      QN_LOG(fatal) << "protobuf [" << BaseName(file) << ":" << line << "] " << text;
      // Protobuf aborts soon after this handler returns, so lines still buffered would be lost
      // without the flush.
      Logger::Flush();
      break;
  }
}

}  // namespace

void RouteLibraryLogsToQuarnelLog() {
  rpc::SetLogHandler(&RpcLogToQuarnelLog);
  google::protobuf::SetLogHandler(&ProtobufLogToQuarnelLog);
}

}  // namespace dovex::orvo::store::qn
