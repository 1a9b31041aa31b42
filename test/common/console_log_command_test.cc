/*
 * Drives ExecuteLogCommand with console options and checks its return code, its reply text and the
 * state it leaves in the Logger. The level and disable tests also log real records and use a
 * LogCapture to see which ones got through. The usage test checks the opposite: a rejected command
 * must leave the level and the enabled flag alone.
 */
#include "common/console_log_command.h"

#include <string>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "orvo_log.h"

namespace dovex::orvo::common::console {
namespace {

constexpr const char* kUsage = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
constexpr const char* kSetLevelUsage = "log [--set_level=trace/debug/info/warning/error/fatal]";

// Logging state is process-wide: every test starts and ends at trace, enabled.
class LogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    Logger::SetCoreSeverityLvl(logger::trace);
    Logger::SetEnabled(true);
  }

  // Taking params by const reference lets a test pass a braced list; the temporary lives until the
  // command returns.
  static int Run(const CommandParams& params, std::string* answer) {
    return ExecuteLogCommand(&params, answer);
  }
};

TEST_F(LogCommandTest, SetLevelFiltersRecordsAndGetLevelReportsIt) {
  std::string answer;
  EXPECT_EQ(0, Run({{"set_level", "warning"}}, &answer));
  EXPECT_EQ("log level set to warning", answer);
  EXPECT_EQ(0, Run({{"get_level", ""}}, &answer));
  EXPECT_EQ("warning", answer);

  testing::LogCapture capture;
  // At level warning, info falls below the threshold and warning sits on it, so one of the two
  // records remains.
  QN_LOG(info) << "dropped";
  QN_LOG(warning) << "kept";
  const auto records = capture.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_NE(std::string::npos, records[0].message.find("kept"));

  for (const char* name : {"trace", "debug", "info", "error", "fatal"}) {
    EXPECT_EQ(0, Run({{"set_level", name}}, &answer)) << name;
    EXPECT_EQ(0, Run({{"get_level", "ignored"}}, &answer)) << name;
    EXPECT_EQ(name, answer);
  }
}

TEST_F(LogCommandTest, EnableDisableAndStatus) {
  std::string answer;
  EXPECT_EQ(0, Run({{"disable", ""}}, &answer));
  EXPECT_EQ("log disabled", answer);
  EXPECT_FALSE(Logger::Enabled());
  EXPECT_EQ(0, Run({{"status", ""}}, &answer));
  EXPECT_EQ("disabled", answer);
  {
    testing::LogCapture capture;
    QN_LOG(error) << "not written while disabled";
    EXPECT_TRUE(capture.Records().empty());
  }
  // The option's value is ignored.
  EXPECT_EQ(0, Run({{"enable", "no"}}, &answer));
  EXPECT_EQ("log enabled", answer);
  EXPECT_EQ(0, Run({{"status", ""}}, &answer));
  EXPECT_EQ("enabled", answer);
}

TEST_F(LogCommandTest, UsageAnswersLeaveLoggingAsItWas) {
  struct Case {
    CommandParams params;
    const char* answer;
  };
  // No option, two at once or an unknown one gets the general usage; a bad set_level value gets
  // the narrower one. Level names are case-sensitive: Warning fails where warning works.
  const Case cases[] = {
      {{}, kUsage},
      {{{"disable", ""}, {"enable", ""}}, kUsage},
      {{{"help", ""}}, kUsage},
      {{{"level", "info"}}, kUsage},
      {{{"set_level", "WARN"}}, kSetLevelUsage},
      {{{"set_level", "Warning"}}, kSetLevelUsage},
      {{{"set_level", ""}}, kSetLevelUsage},
  };
  for (const Case& c : cases) {
    // Starts non-empty to prove that the reply replaces earlier text instead of being appended to
    // it.
    std::string answer = "previous text";
    EXPECT_EQ(kLogCommandUsage, Run(c.params, &answer)) << c.answer;
    EXPECT_EQ(c.answer, answer);
    EXPECT_TRUE(Logger::Enabled());
    EXPECT_EQ(logger::trace, Logger::GetCoreSeverityLvl());
  }

  std::string answer = "untouched";
  const CommandParams params{{"status", ""}};
  EXPECT_EQ(-1, ExecuteLogCommand(nullptr, &answer));
  EXPECT_EQ(-1, ExecuteLogCommand(&params, nullptr));
  EXPECT_EQ("untouched", answer);
}

}  // namespace
}  // namespace dovex::orvo::common::console
