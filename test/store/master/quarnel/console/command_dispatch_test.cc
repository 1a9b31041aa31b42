/*
 * Checks how CommandHandle turns the words of a console request into an answer and a log line.
 * Most tests are tables: each row goes through Execute, which builds a ConsoleCall, runs the
 * handle and returns the response text, and the text is compared with the row. Where the log
 * matters, a LogCapture is opened before the call and its records are read afterwards. The
 * logger's level is set through static calls and outlives a test, so tests that depend on it set
 * it first. The last test passes incomplete contexts straight to the handle, without Execute.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "log_test_support.h"
#include "orvo_log.h"
#include "store/master/quarnel/console/quarnel_command.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::ConsoleCall;
using testing::Execute;

// One row: the request words in the order sent, and the complete answer expected, down to spaces
// and a trailing newline.
struct DispatchCase {
  std::vector<std::string> words;
  std::string answer;
};

TEST(CommandDispatchTest, DispatcherAnswersItsOwnCases) {
  const std::string kUsage =
      "usage: orvo quarnel log [--disable] [--enable] [--status] [--get_level] [--set_level]";
  // An empty word still takes its place in the joined command, so config, "", get comes back with
  // two spaces. A lone --help is an option, which leaves the command empty. A request with no
  // words, or only empty ones, gets the same answer as a malformed option.
  const DispatchCase cases[] = {
      {{"no", "such", "command"}, "No matching command was found: no such command"},
      {{"Status"}, "No matching command was found: Status"},
      {{"config", "get", "extra"}, "No matching command was found: config get extra"},
      {{"config", "", "get"}, "No matching command was found: config  get"},
      {{"--help"}, "No matching command was found: "},
      {{"pool", "create", "--name", "p1"}, "Invalid parameter format."},
      {{}, "Invalid parameter format."},
      {{"", ""}, "Invalid parameter format."},
      {{"log", "--help"}, kUsage},
      {{"log"}, kUsage},
      {{"log", "--set_level=WARN"},
       "usage: orvo quarnel log [--set_level=trace/debug/info/warning/error/fatal]"},
      {{"log", "--status"}, "enabled"},
      {{"log", "--get_level"}, "trace"},
  };
  // The log rows read this state back as "enabled" and "trace". Rows run in order, so the final
  // --get_level also shows that the earlier --set_level=WARN, answered with usage, left the level
  // alone.
  Logger::SetCoreSeverityLvl(logger::trace);
  Logger::SetEnabled(true);
  CommandHandle handle;
  for (const auto& c : cases) {
    // Execute returns "<completed N times>" unless the call was completed exactly once by the time
    // the handle returned, so this comparison checks completion too.
    EXPECT_EQ(c.answer, Execute(handle, c.words)) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandDispatchTest, EveryBuiltCommandAnswersItsHelp) {
  // Help is recognized as --help, -h, --h and -help, and takes precedence over an unknown option
  // such as --bogus=1. The config answers end in a newline, the heap answers do not.
  const DispatchCase cases[] = {
      {{"config", "set", "--help"}, "cmd: config set <--parameter=value>\n"},
      {{"config", "get", "-h"}, "cmd: config get <--parameter>\n"},
      {{"config", "dump", "--h", "--bogus=1"}, "cmd: config dump {--format=json}\n"},
      {{"heap", "status", "-help"}, "cmd: heap status"},
      {{"heap", "release", "--help"}, "cmd: heap release"},
  };
  CommandHandle handle;
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer, Execute(handle, c.words)) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandDispatchTest, RequestIsLoggedWithSecretValuesMasked) {
  Logger::SetCoreSeverityLvl(logger::trace);
  const common::SecretOptions secrets({"test_str"});
  CommandHandle handle(secrets);
  dovex::orvo::testing::LogCapture capture;
  // Unknown to the dispatcher, so nothing but the log line is involved.
  Execute(handle, {"keys", "--test_str=hunter2", "-b", "2", "--a"});
  const auto records = capture.Records();
  ASSERT_EQ(1u, records.size());
  const std::string& line = records[0].message;
  // Options come out sorted by name, not in the order sent: test_str, b, a is shown as a, b,
  // test_str. -b takes the next word as its value, and --a has an empty one. The mask is six
  // asterisks although hunter2 has seven characters, so it does not give away the length.
  const std::string expected = "cmd=keys, help_flag=0, parameter: a=,b=2,test_str=******,";
  // Without this check a shorter line would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(line.size(), expected.size());
  EXPECT_EQ(expected, line.substr(line.size() - expected.size()));
  // Searches the whole line, because the comparison above covers only its end.
  EXPECT_EQ(std::string::npos, line.find("hunter2"));
}

TEST(CommandDispatchTest, AMistypedCommandShowsNoSecretValue) {
  Logger::SetCoreSeverityLvl(logger::trace);
  const common::SecretOptions secrets({"test_str"});
  CommandHandle handle(secrets);
  // Names match without regard to case, and a bare secret name also masks the word after it. An
  // option is not a command word, so it is left out of the answer. A merely similar name,
  // tests_str, is not masked.
  const DispatchCase cases[] = {
      // Without dashes the words are taken for command words.
      {{"keys", "test_str=hunter2"}, "No matching command was found: keys test_str=******"},
      {{"keys", "Test_Str=hunter2"}, "No matching command was found: keys Test_Str=******"},
      {{"keys", "test_str", "hunter2"}, "No matching command was found: keys test_str ******"},
      {{"keys", "test_str", "--test_str=hunter2"}, "No matching command was found: keys test_str"},
      {{"keys", "tests_str=visible"}, "No matching command was found: keys tests_str=visible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    dovex::orvo::testing::LogCapture capture;
    EXPECT_EQ(c.answer, Execute(handle, c.words));
    const auto records = capture.Records();
    ASSERT_EQ(1u, records.size());
    // Takes the command out of the answer by cutting up to and including ": ", then expects it in
    // the log with the same masking, for example "cmd=keys test_str=******,". The comma makes sure
    // nothing follows the command.
    EXPECT_NE(records[0].message.find("cmd=" + c.answer.substr(c.answer.find(": ") + 2) + ","),
              std::string::npos)
        << records[0].message;
    EXPECT_EQ(std::string::npos, records[0].message.find("hunter2")) << records[0].message;
  }
}

// The words of a configuration command name options, and a mistyped name may
// carry a secret: only a declared option that is not secret shows its value.
TEST(CommandDispatchTest, AConfigurationCommandShowsOnlyDeclaredOptionsValues) {
  Logger::SetCoreSeverityLvl(logger::trace);
  const common::SecretOptions secrets({"test_str"});
  CommandHandle handle(secrets);
  struct LogCase {
    std::vector<std::string> words;
    std::string shown;  // the end of the request's log line
  };
  // coordinator_auth_passwd is masked even though the set given to the handle holds only test_str.
  const LogCase cases[] = {
      {{"config", "set", "--coordinator_auth_passwd=hunter2"},
       "cmd=config set, help_flag=0, parameter: coordinator_auth_passwd=******,"},
      // Mistyped commands, so that nothing is set.
      {{"config", "sett", "--Test_Str=hunter2"},
       "cmd=config sett, help_flag=0, parameter: Test_Str=******,"},
      {{"config", "sett", "-test_str", "hunter2"},
       "cmd=config sett, help_flag=0, parameter: test_str=******,"},
      {{"config", "sett", "--no_such_option=hunter2"},
       "cmd=config sett, help_flag=0, parameter: no_such_option=******,"},
      {{"config", "set", "coordinator_auth_passwd=hunter2"},
       "cmd=config set coordinator_auth_passwd=******, help_flag=0, parameter: "},
      // Declared and not secret: shown, as an empty value is.
      {{"config", "get", "--test_int=hunter2", "--no_such_option="},
       "cmd=config get, help_flag=0, parameter: no_such_option=,test_int=hunter2,"},
      // The dump's own parameter (with its help, which needs no options).
      {{"config", "dump", "--help", "--format=json"},
       "cmd=config dump, help_flag=1, parameter: format=json,help=,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    dovex::orvo::testing::LogCapture capture;
    const std::string answer = Execute(handle, c.words);
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
    const auto records = capture.Records();
    // The request's line must come first; the command itself may log more, so the count is left
    // open.
    ASSERT_FALSE(records.empty());
    const std::string& line = records[0].message;
    ASSERT_GE(line.size(), c.shown.size()) << line;
    EXPECT_EQ(c.shown, line.substr(line.size() - c.shown.size()));
    // The one row whose value is meant to appear in the log. Its answer was still checked above.
    if (c.shown.find("test_int=hunter2") != std::string::npos) continue;
    for (const auto& record : records) {
      EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
    }
  }
}

// The words, keys and values of a request are the caller's: its log line
// shows each as a peer's text is shown (cut, control characters escaped), and
// only the first 2 KiB of its options. No request writes a line of its own
// into the log or a line longer than that.
TEST(CommandDispatchTest, TheCallersWordsAreShownCutAndEscaped) {
  Logger::SetCoreSeverityLvl(logger::trace);
  CommandHandle handle;
  // Starts with a line break followed by text shaped like a log header, so an unescaped copy would
  // look like a separate entry.
  const std::string forged = "\n[2026-12-15 17:00:00.000000] [error] [quarnel] FORGED";
  std::vector<std::string> many_options = {"keys"};
  // Shown as "option0=1," and so on, these would take 11890 characters, far over the 2 KiB limit,
  // so the line has to end with a count of the rest.
  for (int i = 0; i < 1000; ++i) many_options.push_back("--option" + std::to_string(i) + "=1");
  struct LogCase {
    std::vector<std::string> words;
    std::string shown;  // a part of the request's log line
  };
  // The long value is 32 << 20 = 33554432 bytes, the size the shortened text must report.
  const LogCase cases[] = {
      {{"keys", "--name=ab" + forged}, "name=ab\\x0a[2026-12-15 17:00:00.000000]"},
      {{"keys", "--a" + forged + "=1"}, "parameter: a\\x0a[2026"},
      {{"keys\nFORGED"}, "cmd=keys\\x0aFORGED,"},
      {{"keys", "-v", "a\r\tb"}, "v=a\\x0d\\x09b,"},
      {{"keys", "--v=" + std::string(size_t{32} << 20, 'x')}, "x...(33554432 bytes),"},
      {many_options, " more options)"},
  };
  for (const auto& c : cases) {
    // Traces the expected text rather than the words, since one row carries a 32 MiB value; the
    // messages below are cut to 512 characters for the same reason.
    SCOPED_TRACE(c.shown);
    dovex::orvo::testing::LogCapture capture;
    Execute(handle, c.words);
    const auto records = capture.Records();
    ASSERT_FALSE(records.empty());
    const std::string& line = records[0].message;
    EXPECT_NE(line.find("cmd="), std::string::npos) << line.substr(0, 512);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line.substr(0, 512);
    // Bounds the whole line, leaving room beyond the options' 2 KiB for the command and the fixed
    // text.
    EXPECT_LE(line.size(), 4096u);
    for (const auto& record : records) {
      EXPECT_EQ(record.message.find_first_of("\n\r"), std::string::npos)
          << record.message.substr(0, 512);
    }
  }
}

TEST(CommandDispatchTest, ContextWithoutMessagesIsLoggedAndDropped) {
  dovex::orvo::testing::LogCapture capture;
  CommandHandle handle;
  handle.ExecuteCommand(nullptr);

  // Lends its valid request, response and done closure to the contexts below, so that each lacks
  // just one usable message.
  ConsoleCall call({"log", "--status"});
  auto no_request = std::make_shared<RpcContext>(nullptr, call.ctx()->response,
                                                 call.ctx()->done, call.ctx()->callback);
  handle.ExecuteCommand(no_request);
  auto no_response = std::make_shared<RpcContext>(call.ctx()->request, nullptr,
                                                  call.ctx()->done, call.ctx()->callback);
  handle.ExecuteCommand(no_response);
  // A response of the wrong type has nowhere to put the answer either.
  auto wrong_type = std::make_shared<RpcContext>(call.ctx()->request, nullptr,
                                                 call.ctx()->done, call.ctx()->callback);
  ::console::CommandRequest not_a_response;
  // Non-null but not a CommandResponse, so a null check alone would not catch it.
  wrong_type->response = &not_a_response;
  handle.ExecuteCommand(wrong_type);

  // The contexts carry the call's real done closure, so zero shows that a dropped request is not
  // completed either.
  EXPECT_EQ(0, call.completions());
  const auto records = capture.Records();
  // One record for each of the four calls: null context, no request, no response, wrong response
  // type.
  ASSERT_EQ(4u, records.size());
  for (const auto& record : records) {
    EXPECT_NE(std::string::npos, record.message.find("ExecuteCommand:ctx is null"));
    EXPECT_EQ(logger::error, record.severity);
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
