/*
 * Pins down how ParsingCommandRequest splits a request's words into a command string, option pairs
 * and a help flag, and how the console messages are encoded. A table of word lists drives the
 * parser, with outputs that hold stale values beforehand, so leftovers show up as failures. The
 * schema test compares serialized bytes and the generated service descriptor, so a renumbered
 * field or a renamed method is caught.
 */
#include "common/console_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvoconsole.pb.h"

namespace dovex::orvo::common::console {
namespace {

::console::CommandRequest Request(const std::vector<std::string>& words) {
  ::console::CommandRequest request;
  for (const auto& word : words) request.add_command(word);
  return request;
}

struct ParseCase {
  std::vector<std::string> words;
  bool ok;
  std::string cmd;
  CommandParams params;
  bool help;
};

TEST(ParsingCommandRequestTest, WordsOptionsAndErrors) {
  // When a parse fails, the outputs keep what was read before the bad word: in the row with the
  // loose x, k=1 stays and j is never reached. Of a repeated option the first value wins. The key
  // starts after one character in the short form and two in the long form, whatever they are, so
  // force-up yields orce-up and x--y=1 yields -y.
  const ParseCase cases[] = {
      {{"pool", "list", "--format=json"}, true, "pool list", {{"format", "json"}}, false},
      {{"disk", "rm", "-id", "5"}, true, "disk rm", {{"id", "5"}}, false},
      // "--key value" does not carry a value: the loose word ends the parse.
      {{"pool", "create", "--name", "p1"}, false, "pool create", {{"name", ""}}, false},
      {{"pool", "list", "--format=json", "--format=text"}, true, "pool list",
       {{"format", "json"}}, false},
      {{"log", "-h"}, true, "log", {{"h", ""}}, true},
      {{"log", "--help"}, true, "log", {{"help", ""}}, true},
      {{"--h"}, true, "", {{"h", ""}}, true},
      {{"-help"}, true, "", {{"help", ""}}, true},
      {{"--help"}, true, "", {{"help", ""}}, true},
      {{}, false, "", {}, false},
      {{"", ""}, false, "", {}, false},
      {{"", "pool", "list"}, true, "pool list", {}, false},
      {{"status", ""}, true, "status ", {}, false},
      {{"--a=b=c"}, true, "", {{"a", "b=c"}}, false},
      {{"--=v"}, true, "", {{"", "v"}}, false},
      {{"-x", "-y"}, true, "", {{"x", ""}, {"y", ""}}, false},
      // A '-' inside the first word ends the command words at once.
      {{"force-up"}, true, "", {{"orce-up", ""}}, false},
      // "-key value": a value holding '-' is not taken.
      {{"pg", "dump", "-id", "-5"}, true, "pg dump", {{"id", ""}, {"5", ""}}, false},
      {{"a", "--k=1", "x", "--j=2"}, false, "a", {{"k", "1"}}, false},
      // "--" anywhere in the word selects the long form.
      {{"x--y=1"}, true, "", {{"-y", "1"}}, false},
      {{"--"}, true, "", {{"", ""}}, false},
  };
  for (const auto& c : cases) {
    const auto request = Request(c.words);
    std::string cmd = "stale";
    CommandParams params{{"stale", "1"}};
    // Starts true, so the rows that expect false prove that the parser writes the flag even when
    // it fails.
    bool help = true;
    const std::string where = ::testing::PrintToString(c.words);
    EXPECT_EQ(c.ok, ParsingCommandRequest(&request, &cmd, &params, &help)) << where;
    EXPECT_EQ(c.cmd, cmd) << where;
    EXPECT_EQ(c.params, params) << where;
    EXPECT_EQ(c.help, help) << where;
  }
}

TEST(ParsingCommandRequestTest, NullArgumentsTouchNothing) {
  const auto request = Request({"pool", "list"});
  std::string cmd = "kept";
  CommandParams params{{"kept", "1"}};
  bool help = true;
  EXPECT_FALSE(ParsingCommandRequest(nullptr, &cmd, &params, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, nullptr, &params, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, &cmd, nullptr, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, &cmd, &params, nullptr));
  EXPECT_EQ("kept", cmd);
  EXPECT_EQ((CommandParams{{"kept", "1"}}), params);
  EXPECT_TRUE(help);
}

TEST(ConsoleSchemaTest, WireFormatAndGeneratedService) {
  ::console::CommandRequest request;
  // Each word costs a tag byte, a length byte and its text: 2+6 for config and 2+3 for get make
  // 13. The expected literal is split after \x06 because the c of config is a hex digit and would
  // be read as part of the escape.
  request.add_command("config");
  request.add_command("get");
  // Field 1, length-delimited, once per word.
  EXPECT_EQ(std::string("\x0a\x06" "config" "\x0a\x03" "get", 13),
            request.SerializeAsString());

  ::console::CommandResponse response;
  response.set_result("ok");
  EXPECT_EQ(std::string("\x0a\x02ok", 4), response.SerializeAsString());

  const auto* service = ::console::CommandService::descriptor();
  EXPECT_EQ("console.CommandService", service->full_name());
  ASSERT_EQ(1, service->method_count());
  EXPECT_EQ("DealCommand", service->method(0)->name());
  EXPECT_EQ("console.CommandRequest", service->method(0)->input_type()->full_name());
  EXPECT_EQ("console.CommandResponse", service->method(0)->output_type()->full_name());
}

}  // namespace
}  // namespace dovex::orvo::common::console
