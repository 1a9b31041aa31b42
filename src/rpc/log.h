#pragma once

#include <string>

namespace dovex::orvo::rpc {

enum class LogLevel { kInfo, kWarning, kError };

// Receives the RPC layer's log lines (bad peers, failed connections, ...).
// Must be thread-safe; it is called from the layer's threads.
using LogHandler = void (*)(LogLevel level, const char* file, int line, const std::string& text);

// Replaces the handler; nullptr restores the default one, which writes to
// standard error. Set it before starting servers or channels.
void SetLogHandler(LogHandler handler);

}  // namespace dovex::orvo::rpc
