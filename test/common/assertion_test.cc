#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "orvo_log.h"
#include "temp_path.h"

namespace dovex::orvo {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

int Touch(int* evaluated) { return ++*evaluated; }

// The failed check in CheckPositive stands on kCheckLine.
constexpr int kCheckLine = __LINE__ + 2;
int CheckPositive(int value) {
  ORVO_ASSERT(value > 0);
  return value;
}
constexpr char kSignature[] = "int dovex::orvo::\\{anonymous\\}::CheckPositive\\(int\\)";

TEST(AssertionTest, TrueConditionIsEvaluatedOnceAndReportsNothing) {
  LogCapture capture;
  int evaluated = 0;
  ORVO_ASSERT(Touch(&evaluated) == 1);
  EXPECT_EQ(CheckPositive(3), 3);
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_TRUE(common::assertion::RaiseAbort());
}

// Fails CheckPositive in a child whose standard output joins standard error
// (where death tests look) and whose log records reach `flushed_log` only
// when the log is flushed.
void FailCheck(const std::string& flushed_log, bool raise_abort, bool logging_enabled) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  LogCapture capture(flushed_log);
  Logger::SetCoreSeverityLvl(logger::trace);
  Logger::SetEnabled(logging_enabled);
  common::assertion::SetRaiseAbort(raise_abort);
  CheckPositive(-1);
}

TEST(AssertionDeathTest, FailedCheckReportsLogsFlushesAndRaises) {
  struct Case {
    bool raise_abort;
    int signal;
    const char* word;
  };
  const Case cases[] = {{true, SIGABRT, "abort"}, {false, SIGKILL, "fatal"}};
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string flushed_log = dir.path() + "/flushed.log";
    // The printed line with the full signature, then the stack trace.
    const std::string printed = std::string("orvo ") + c.word + " `value > 0' failed at assertion_test.cc:" +
                                std::to_string(kCheckLine) + ": " + kSignature + "\\.\n.* 0# .* 1# ";
    EXPECT_EXIT(FailCheck(flushed_log, c.raise_abort, true), ::testing::KilledBySignal(c.signal), printed)
        << c.word;

    // One fatal record on "common", flushed before the signal, with the
    // unqualified function name in its prefix and the stack trace.
    const std::string log = ReadFile(flushed_log);
    const std::string record = std::string("] [assertion_test.cc:") + std::to_string(kCheckLine) +
                               "] [CheckPositive()] orvo " + c.word + " `value > 0':\n";
    EXPECT_EQ(log.rfind("5 common: [", 0), 0u) << log;
    EXPECT_NE(log.find(record), std::string::npos) << log;
    EXPECT_NE(log.find(" 0# ", log.find(record)), std::string::npos) << log;
  }
}

TEST(AssertionDeathTest, DisabledLoggingStillPrintsAndRaises) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string flushed_log = dir.path() + "/flushed.log";
  EXPECT_EXIT(FailCheck(flushed_log, true, false), ::testing::KilledBySignal(SIGABRT),
              "orvo abort `value > 0' failed at .* 0# ");
  // No record and no flush.
  EXPECT_FALSE(std::filesystem::exists(flushed_log));
}

}  // namespace
}  // namespace dovex::orvo
