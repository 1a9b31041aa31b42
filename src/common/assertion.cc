#include "common/assertion.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/stacktrace.hpp>

#include "common/logger.h"

namespace dovex::orvo::common::assertion {

std::atomic<bool> g_raise_abort{true};

bool RaiseAbort() { return g_raise_abort.load(std::memory_order_relaxed); }

void SetRaiseAbort(bool raise_abort) { g_raise_abort.store(raise_abort, std::memory_order_relaxed); }

void Fail(const char* condition, const logger::LogSite& site, const char* signature) {
  const bool abort_mode = RaiseAbort();
  const char* word = abort_mode ? "abort" : "fatal";

  std::printf("orvo %s `%s' failed at %s:%d: %s.\n", word, condition, site.base_name, site.line,
              signature);
  // Standard output is buffered when it is not a terminal; the signal would
  // discard the line.
  std::fflush(stdout);

  const std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::fprintf(stderr, "%s\n", stack.c_str());
  std::fflush(stderr);

  logger::LogRecord record(common_logger, logger::fatal, site, 0, 0);
  if (record) {
    record.stream() << "orvo " << word << " `" << condition << "':\n" << stack;
    record.Push();
    Logger::Flush();
  }

  std::raise(abort_mode ? SIGABRT : SIGKILL);
  // Only reached when SIGABRT is caught or blocked; a failed check never
  // returns to its caller.
  std::abort();
}

}  // namespace dovex::orvo::common::assertion
