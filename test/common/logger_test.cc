/*
 * Drives the logging statements and the Logger switches against the real Boost.Log core and checks
 * what comes out. A LogCapture adds an in-memory sink to that core, the statements under test
 * write to it, and Records() hands back a copy to compare by text, channel and severity. The
 * capture has to exist before the statement runs, and it leaves the core at the end of its scope.
 * Operands that count their own evaluation show that a filtered statement not only writes no
 * record but does not build its text either.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_test_support.h"
#include "orvo_log.h"

namespace dovex::orvo {
namespace {

using testing::LogCapture;

// Logging state is process-wide: every test starts and ends with the
// threshold at trace and the core enabled.
class LogStatementTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    Logger::SetCoreSeverityLvl(logger::trace);
    Logger::SetEnabled(true);
  }
};

// Rebuilds the text a statement puts before its message. The id is that of the calling thread, so
// this must run on the thread that logs. Prefix("TestBody", 42) ends in "[logger_test.cc:42]
// [TestBody()] ".
std::string Prefix(const char* function, int line) {
  return fmt::format("[{}] [logger_test.cc:{}] [{}()] ", logger::GetSysTid(), line, function);
}

// Counts how often a message operand was evaluated.
int CountEvaluation(int* evaluated) { return ++*evaluated; }

TEST_F(LogStatementTest, RecordTextIsPrefixThenMessage) {
  LogCapture capture;
  // Holds the line of the statement right below, so nothing may be inserted between the two.
  const int line = __LINE__ + 1;
  QN_LOG(info) << "pool " << 7 << " created";
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, Prefix("TestBody", line) + "pool 7 created");
  EXPECT_EQ(records[0].channel, "quarnel");
  EXPECT_EQ(records[0].severity, logger::info);

  // Another thread's record carries that thread's id.
  std::string expected;
  // The statement sits in a lambda, so its function name is "operator()". The join makes
  // `expected` and the record complete before they are read.
  std::thread([&] {
    expected = Prefix("operator()", __LINE__ + 1) + "from a thread";
    COMMON_LOG(error) << "from a thread";
  }).join();
  // Records() returned a copy, so the second record shows up only after a new call.
  records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, expected);
}

// Each case gets its own capture, so exactly one record is expected each time. The last case shows
// that a namespace-qualified logger name works too.
TEST_F(LogStatementTest, ShortFormsWriteOnTheirChannels) {
  struct Case {
    std::function<void()> log;
    const char* channel;
    int severity;
  };
  const Case cases[] = {
      {[] { QN_LOG(trace) << "m"; }, "quarnel", logger::trace},
      {[] { COMMON_LOG(debug) << "m"; }, "common", logger::debug},
      {[] { COORD_LOG(warning) << "m"; }, "coordinator", logger::warning},
      {[] { ORVO_LOG(rezizize_logger, fatal) << "m"; }, "rezizize", logger::fatal},
      {[] { ORVO_LOG(::dovex::orvo::db_logger, error) << "m"; }, "orvodb", logger::error},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    c.log();
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << c.channel;
    EXPECT_EQ(records[0].channel, c.channel);
    EXPECT_EQ(records[0].severity, c.severity);
    EXPECT_NE(records[0].message.find("[operator()()] m"), std::string::npos) << records[0].message;
  }
}

// Set by LimitedStatement on each call and 0 before the first, so it is read only after a call.
int limited_line = 0;
void LimitedStatement(int n) {
  limited_line = __LINE__ + 1;
  ORVO_LOG_LIMIT(kc_logger, warning, 3600, 1) << "attempt " << n;
}

// Rate-limit records are per thread: the tests below run their limited
// statements on a fresh thread, so that they start with no record.
TEST_F(LogStatementTest, LimitedStatementCarriesTagAndBlank) {
  LogCapture capture;
  std::string expected;
  std::thread([&] {
    LimitedStatement(1);
    LimitedStatement(2);  // same window: suppressed
    expected = Prefix("LimitedStatement", limited_line) + "[1/3600:1] attempt 1";
  }).join();
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, expected);
  EXPECT_EQ(records[0].channel, "kvclient");
}

// Both calls in the test below go through this one statement, so they share its rate-limit record
// within a thread.
void DebugLimited(int* evaluated) {
  ORVO_LOG_LIMIT(common_logger, debug, 3600, 1) << "debug " << CountEvaluation(evaluated);
}

// With the threshold at info the debug call leaves `evaluated` at 0 and two other records arrive.
// Back at trace, the same statement writes the third record: its operand gives 1 and its tag still
// starts at 1, although 3600 allows one record per window.
TEST_F(LogStatementTest, BelowThresholdEvaluatesNothingAndDoesNotCount) {
  LogCapture capture;
  int evaluated = 0;
  std::thread([&] {
    Logger::SetCoreSeverityLvl(logger::info);
    EXPECT_EQ(Logger::GetCoreSeverityLvl(), logger::info);
    DebugLimited(&evaluated);
    EXPECT_EQ(evaluated, 0);
    COMMON_LOG(info) << "info";
    COMMON_LOG(warning) << "warning";
    EXPECT_EQ(capture.Records().size(), 2u);

    // The suppressed debug call did not advance its rate-limit count.
    Logger::SetCoreSeverityLvl(logger::trace);
    DebugLimited(&evaluated);
  }).join();
  EXPECT_EQ(evaluated, 1);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[2].message.find("] [1/3600:1] debug 1"), std::string::npos) << records[2].message;
}

// Uses fatal, which passes the trace threshold, so only the disabled core can be what drops the
// record.
TEST_F(LogStatementTest, DisabledCoreWritesNothingUntilEnabledAgain) {
  LogCapture capture;
  Logger::SetEnabled(false);
  EXPECT_FALSE(Logger::Enabled());
  int evaluated = 0;
  QN_LOG(fatal) << CountEvaluation(&evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.Records().empty());

  Logger::SetEnabled(true);
  EXPECT_TRUE(Logger::Enabled());
  QN_LOG(trace) << CountEvaluation(&evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.Records().size(), 1u);
}

// The threshold sits on the core, so it also holds for plain Boost.Log sources. Of five statements
// two pass: "other warning" and "own error". A record without a severity is dropped as well.
TEST_F(LogStatementTest, ThresholdFiltersRecordsFromEverySource) {
  namespace trivial = boost::log::trivial;
  LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::warning);
  boost::log::sources::severity_logger<trivial::severity_level> other;
  BOOST_LOG_SEV(other, trivial::info) << "other info";
  BOOST_LOG_SEV(other, trivial::warning) << "other warning";
  boost::log::sources::logger no_severity;
  BOOST_LOG(no_severity) << "no severity";
  QN_LOG(info) << "own info";
  QN_LOG(error) << "own error";

  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "other warning");
  EXPECT_NE(records[1].message.find("own error"), std::string::npos);
}

TEST(AdvanceLogLevelTest, StepsUpAndStopsAtFatal) {
  const std::pair<logger::severity_level, logger::severity_level> cases[] = {
      {logger::trace, logger::debug},
      {logger::info, logger::warning},
      {logger::error, logger::fatal},
      {logger::fatal, logger::fatal},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(logger::AdvanceLogLevel(from), to) << from;
  }
}

// The child reports through its exit code, since the parent cannot see its memory: 0 only if
// logging is stopped, no operand was evaluated and no record was captured. The empty pattern puts
// no condition on the error output.
TEST(LoggerDeathTest, DeinitializeStopsEveryStatement) {
  // Stopping is irreversible, so it runs in a child process.
  EXPECT_EXIT(
      {
        LogCapture capture;
        Logger::SetCoreSeverityLvl(logger::trace);
        Logger::Deinitialize();
        int evaluated = 0;
        QN_LOG(fatal) << CountEvaluation(&evaluated);
        ORVO_LOG_LIMIT(common_logger, error, 10, 1) << CountEvaluation(&evaluated);
        std::exit(logger::IsStopped() && evaluated == 0 && capture.Records().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovex::orvo
