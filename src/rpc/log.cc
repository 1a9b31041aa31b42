/*
 * Passes each line given to EmitLog to one process-wide handler, by default one writing to
 * standard error. The pointer is atomic, so SetLogHandler can swap it while other threads log.
 */
#include "rpc/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "rpc/detail/log.h"

namespace dovex::orvo::rpc {

namespace {

void StderrHandler(LogLevel level, const char* file, int line, const std::string& text) {
  const char* name = level == LogLevel::kInfo ? "INFO" : level == LogLevel::kWarning ? "WARN" : "ERROR";
  const char* base = std::strrchr(file, '/');
  std::fprintf(stderr, "[rpc %s %s:%d] %s\n", name, base ? base + 1 : file, line, text.c_str());
}

std::atomic<LogHandler> g_handler{&StderrHandler};

}  // namespace

// Null is never stored, so EmitLog can call the handler unchecked.
void SetLogHandler(LogHandler handler) { g_handler.store(handler ? handler : &StderrHandler); }

namespace detail {

void EmitLog(LogLevel level, const char* file, int line, const std::string& text) {
  g_handler.load()(level, file, line, text);
}

}  // namespace detail
}  // namespace dovex::orvo::rpc
