/*
 * Follows console calls through Processor: process() passes a call on, an answer text is set, and
 * the call is completed exactly once through its done closure. The cases cover a running update
 * thread, a stopped one, a kind without a handler, and an answer over the size limit.
 * QuarnelUpdate and QNMonitor are process-wide, so state carries over between tests: counts are
 * compared with a value read beforehand, and the first test stops the pool that the second needs
 * stopped.
 */
#include "store/master/quarnel/service/processor.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "orvoconsole.pb.h"
#include "rpc/flags.h"
#include "rpc/variable.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/service/qn_monitor.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::ConsoleCall;

// Returns a marker for a variable that is not exposed, so that a caller can check mere existence
// by comparing against "<absent>".
std::string Exposed(const std::string& name) {
  std::ostringstream out;
  if (rpc::Variable::describe_exposed(name, out) != 0) return "<absent>";
  return out.str();
}

TEST(ProcessorTest, CommandsRunOnTheUpdateThreadAndAreCounted) {
  QuarnelUpdate& update = QuarnelUpdate::GetInstance();
  ASSERT_TRUE(update.Init());
  const int64_t before = QNMonitor::monitor().SucceedCount();

  std::vector<std::unique_ptr<ConsoleCall>> calls;
  // No command matches these words, and the answer echoes them, which ties each result to its own
  // call.
  for (const char* word : {"first", "second", "third"}) {
    calls.push_back(std::make_unique<ConsoleCall>(std::vector<std::string>{word},
                                                  &Processor::callback));
  }
  for (auto& call : calls) Processor::process(call->ctx(), COMMAND_QN);
  for (auto& call : calls) ASSERT_TRUE(call->WaitForCompletion());
  update.Stop();

  EXPECT_EQ("No matching command was found: first", calls[0]->result());
  EXPECT_EQ("No matching command was found: third", calls[2]->result());
  for (auto& call : calls) {
    EXPECT_EQ(1, call->completions());
    EXPECT_NE(std::this_thread::get_id(), call->completed_on());
    EXPECT_EQ(calls[0]->completed_on(), call->completed_on());
  }
  // An unmatched command still counts as a success: three calls raise the count by 3 and the
  // failed count stays 0.
  EXPECT_EQ(before + 3, QNMonitor::monitor().SucceedCount());
  EXPECT_EQ(std::to_string(before + 3), Exposed("process_succeed_count"));
  EXPECT_EQ("0", Exposed("process_failed_count"));
  // The per-second figure depends on timing, so only its presence is checked.
  EXPECT_NE("<absent>", Exposed("process_succeed_second"));
  EXPECT_EQ("0", Exposed("process_failed_second"));
}

TEST(ProcessorTest, CallsAreAnsweredEvenWhenNothingRunsThem) {
  // No update pool: the processor answers the call itself.
  ConsoleCall refused({"config", "get", "--qn_port"}, &Processor::callback);
  Processor::process(refused.ctx(), COMMAND_QN);
  // Nothing waits here, so the answer must have been given before process() returned.
  EXPECT_EQ(1, refused.completions());
  EXPECT_EQ("Command not run: the master is not running its update thread.", refused.result());

  // A kind nobody handles is completed without an answer text, and counted.
  const int64_t before = QNMonitor::monitor().SucceedCount();
  ConsoleCall unknown({"x"}, &Processor::callback);
  Processor::process(unknown.ctx(), static_cast<QuarnelType>(7));
  EXPECT_EQ(1, unknown.completions());
  EXPECT_EQ("", unknown.result());
  EXPECT_EQ(before + 1, QNMonitor::monitor().SucceedCount());
  EXPECT_STREQ("", QuarnelTypeName(static_cast<QuarnelType>(7)));
  EXPECT_STREQ("COMMAND_QN", QuarnelTypeName(COMMAND_QN));

  // A context without a done closure is left alone.
  auto no_done = std::make_shared<RpcContext>(nullptr, nullptr, nullptr, &Processor::callback);
  // Nothing is asserted for these two calls; they pass by returning without a crash.
  Processor::callback(no_done);
  Processor::callback(nullptr);
}

TEST(ProcessorTest, AnAnswerTooLargeToSendSaysSo) {
  gflags::FlagSaver saver;
  rpc::FLAGS_max_response_body_size = 4096;
  // Both sizes are below 4096, yet only 3000 is sent: the limit leaves room for more than the bare
  // text.
  for (const size_t size : {size_t{3000}, size_t{3100}}) {
    ConsoleCall call({"pg", "dump"}, &Processor::callback);
    ReplyAndFinish(call.ctx(), std::string(size, 'x'));
    EXPECT_EQ(1, call.completions());
    if (size == 3000) {
      EXPECT_EQ(call.result(), std::string(size, 'x'));
    } else {
      EXPECT_EQ(call.result(),
                "Answer not sent: it is 3100 bytes, more than the master sends in one answer "
                "(max_response_body_size=4096 bytes).\n");
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
