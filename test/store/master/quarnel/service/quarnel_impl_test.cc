// The master and console services over the RPC layer on loopback.
#include "store/master/quarnel/service/quarnel_impl.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "inline_update_runner.h"
#include "loopback_server.h"
#include "recording_controller.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

class QuarnelServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MasterConfig::GetInstance().Init("quarnel", "", &error)) << error;
    ASSERT_TRUE(QuarnelUpdate::GetInstance().Init());
    ASSERT_EQ(server_.AddService(&quarnel_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&console_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(channel_.Init(server_.listen_address(), &options), 0);
  }
  void TearDown() override {
    server_.Stop(0);
    server_.Join();
    QuarnelUpdate::GetInstance().Stop();
    QuarnelUpdate::GetInstance().set_outside_budget(QuarnelUpdate::kDefaultOutsideBudget);
  }

  // Runs a task on the update thread that holds it until `release` is set;
  // returns once the thread is held.
  static void HoldUpdateThread(dovex::orvo::testing::Latch* release) {
    auto holding = std::make_shared<dovex::orvo::testing::Latch>();
    ASSERT_TRUE(QuarnelUpdate::GetInstance().Submit([holding, release] {
      holding->Set();
      release->Wait();
    }));
    ASSERT_TRUE(holding->Wait());
  }

  // The console's answer to `words`; "<failed: text>" when the call failed.
  std::string Console(const std::vector<std::string>& words) {
    ::console::CommandRequest request;
    for (const auto& word : words) request.add_command(word);
    ::console::CommandResponse response;
    rpc::Controller cntl;
    ::console::CommandService_Stub(&channel_).DealCommand(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? "<failed: " + cntl.ErrorText() + ">" : response.result();
  }

  QuarnelServiceImpl quarnel_;
  QuarnelCommandServiceImpl console_;
  rpc::Server server_;
  rpc::Channel channel_;
};

TEST_F(QuarnelServicesTest, ClusterInfoAndAgentRequestsAreAnswered) {
  QuarnelElection::GetInstance().GenWWN();
  ::store::QuarnelService_Stub stub(&channel_);

  rpc::Controller info_cntl;
  ::store::ClusterInfoRequest info_request;
  ::store::ClusterInfoResponse info;
  info.set_r(-1);
  stub.DealClusterInfoRequest(&info_cntl, &info_request, &info, nullptr);
  ASSERT_FALSE(info_cntl.Failed()) << info_cntl.ErrorText();
  EXPECT_EQ(info.r(), 0);
  EXPECT_EQ(info.wwn(), QuarnelElection::GetInstance().wwn());
  EXPECT_EQ(info.wwn().size(), 36u);

  rpc::Controller agent_cntl;
  ::store::QuarnelAgentRequest agent_request;
  agent_request.set_task_id(7);
  ::store::QuarnelAgentResponse agent;
  agent.set_r(-1);
  stub.DealQuarnelAgentRequest(&agent_cntl, &agent_request, &agent, nullptr);
  ASSERT_FALSE(agent_cntl.Failed()) << agent_cntl.ErrorText();
  EXPECT_EQ(agent.r(), 0);
}

TEST_F(QuarnelServicesTest, OtherMasterMethodsAnswerNotImplemented) {
  const std::set<std::string> served = {
      "DealClusterInfoRequest", "DealQuarnelAgentRequest", "DealBatchRegister",
      "DealBatchHeartbeat",     "DealBatchBootstrap",      "DealVDisksCheckDownRequest",
      "DealChunkDistributionMapRequest", "DealChunkAllocRequest", "DealPoolListRequest",
      "DealPoolCapRequest",     "DealAskRequest",          "DealInfoCountRequest",
      "DealSmartInfoCountRequest", "DealConnectionInfosRequest", "DealScrubResultPushRequest"};
  const google::protobuf::ServiceDescriptor* service = quarnel_.GetDescriptor();
  int unserved = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    if (served.count(method->name()) != 0) continue;
    SCOPED_TRACE(method->name());
    std::unique_ptr<google::protobuf::Message> request(quarnel_.GetRequestPrototype(method).New());
    std::unique_ptr<google::protobuf::Message> response(quarnel_.GetResponsePrototype(method).New());
    rpc::Controller cntl;
    channel_.CallMethod(method, &cntl, request.get(), response.get(), nullptr);
    EXPECT_EQ(cntl.ErrorCode(), rpc::EINTERNAL);
    EXPECT_EQ(cntl.ErrorText(), "Method " + method->name() + "() not implemented.");
    ++unserved;
  }
  EXPECT_EQ(unserved, 0);
}

TEST_F(QuarnelServicesTest, ConsoleCommandsFromLoopbackRun) {
  EXPECT_EQ(Console({"no", "such", "command"}), "No matching command was found: no such command");
  EXPECT_EQ(Console({"config", "get", "--qn_port"}), "qn_port=9210\n");
}

TEST_F(QuarnelServicesTest, AStoppingMasterStillAnswersEveryCall) {
  QuarnelUpdate::GetInstance().Stop();
  EXPECT_EQ(Console({"config", "get", "--qn_port"}),
            "Command not run: the master is not running its update thread.");
  rpc::Controller cntl;
  ::store::ClusterInfoRequest request;
  ::store::ClusterInfoResponse response;
  ::store::QuarnelService_Stub(&channel_).DealClusterInfoRequest(&cntl, &request, &response,
                                                                 nullptr);
  EXPECT_TRUE(cntl.Failed());
}

// Outside calls queued for the update thread are bounded by what their
// requests hold: with the thread held, console calls carrying a megabyte each
// are taken until the budget is reached and answered busy past it; those
// taken run once the thread is free, and then there is room again.
TEST_F(QuarnelServicesTest, OutsideCallsPastTheMemoryBudgetAreAnsweredBusy) {
  QuarnelUpdate& update = QuarnelUpdate::GetInstance();
  update.set_outside_budget(size_t{5} << 19);  // two of the calls below, not three
  dovex::orvo::testing::Latch release;
  HoldUpdateThread(&release);

  constexpr int kCalls = 6;
  struct Call {
    ::console::CommandRequest request;
    ::console::CommandResponse response;
    rpc::Controller cntl;
  };
  std::vector<std::unique_ptr<Call>> calls;
  dovex::orvo::testing::Counter answered;
  for (int i = 0; i < kCalls; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<Call>());
    for (const char* word : {"config", "get", "--qn_port"}) call.request.add_command(word);
    call.request.add_command(std::string(1 << 20, 'x'));  // a megabyte the command ignores
    ::console::CommandService_Stub(&channel_).DealCommand(
        &call.cntl, &call.request, &call.response,
        google::protobuf::NewCallback(&answered, &dovex::orvo::testing::Counter::Add, 1));
  }
  // The calls past the budget are answered while the thread is still held.
  ASSERT_TRUE(answered.WaitFor(kCalls - 2));
  release.Set();
  ASSERT_TRUE(answered.WaitFor(kCalls));
  int busy = 0;
  for (const auto& call : calls) {
    ASSERT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
    busy += call->response.result() == "Command not run: the master is busy, try again.";
  }
  EXPECT_EQ(busy, kCalls - 2);
  EXPECT_EQ(Console({"config", "get", "--qn_port"}), "qn_port=9210\n");
}

// A console request is measured on the RPC thread: one past the console's
// bounds (in words, or in bytes) is answered there, while the update thread
// is held, and one at the bounds waits for the thread and runs.
TEST_F(QuarnelServicesTest, ConsoleRequestsPastTheirBoundsAreAnsweredWithoutTheUpdateThread) {
  dovex::orvo::testing::Latch release;
  HoldUpdateThread(&release);

  // "no such command" followed by options that fill the request to `words`
  // words and `bytes` bytes.
  const auto request = [](size_t words, size_t bytes) {
    ::console::CommandRequest built;
    for (const char* word : {"no", "such", "command"}) built.add_command(word);
    size_t filled = 13;  // the command words
    while (static_cast<size_t>(built.command_size()) + 1 < words) {
      const std::string option = "-o" + std::to_string(built.command_size());
      built.add_command(option);
      filled += option.size();
    }
    built.add_command("--last=" + std::string(bytes - filled - 7, 'x'));
    return built;
  };
  struct Case {
    const char* name;
    ::console::CommandRequest request;
    std::string refusal;  // "" when it runs
  };
  Case cases[] = {
      {"1024 words", request(1024, 20000), ""},
      {"1025 words", request(1025, 20000),
       "Command not run: the request carries 1025 words of 20000 bytes, more than a console "
       "command may carry (1024 words, 16777216 bytes)."},
      {"16 MiB", request(4, 16 << 20), ""},
      {"16 MiB and a byte", request(4, (16 << 20) + 1),
       "Command not run: the request carries 4 words of 16777217 bytes, more than a console "
       "command may carry (1024 words, 16777216 bytes)."},
  };
  struct Call {
    ::console::CommandResponse response;
    rpc::Controller cntl;
  };
  std::vector<std::unique_ptr<Call>> calls;
  dovex::orvo::testing::Counter answered;
  int refused = 0;
  for (Case& c : cases) {
    auto& call = *calls.emplace_back(std::make_unique<Call>());
    ::console::CommandService_Stub(&channel_).DealCommand(
        &call.cntl, &c.request, &call.response,
        google::protobuf::NewCallback(&answered, &dovex::orvo::testing::Counter::Add, 1));
    refused += c.refusal.empty() ? 0 : 1;
  }
  // The refused ones are answered while the thread is still held.
  ASSERT_TRUE(answered.WaitFor(refused));
  release.Set();
  ASSERT_TRUE(answered.WaitFor(static_cast<int>(calls.size())));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(calls[i]->cntl.Failed()) << calls[i]->cntl.ErrorText();
    EXPECT_EQ(calls[i]->response.result(),
              cases[i].refusal.empty() ? "No matching command was found: no such command"
                                       : cases[i].refusal);
  }
}

TEST_F(QuarnelServicesTest, AConsoleCallerOfUnknownAddressIsRefusedWithoutRunningAnything) {
  testing::ConsoleCall call({"config", "set", "--qn_port=1"});
  // A controller of no RPC layer: its caller's address is unknown.
  dovex::orvo::testing::RecordingController cntl;
  console_.DealCommand(&cntl, static_cast<const ::console::CommandRequest*>(call.ctx()->request),
                       static_cast<::console::CommandResponse*>(call.ctx()->response),
                       call.ctx()->done);
  ASSERT_EQ(call.completions(), 1);
  EXPECT_EQ(call.result().rfind("Console access refused: ", 0), 0u) << call.result();
  EXPECT_EQ(MasterConfig::GetInstance().Get(&common::Configs::qn_port), 9210);
}

// The update-thread hand-off as a peer sees it, with a runner that runs the
// work at once or refuses it as a full or stopping pool does.
TEST(QuarnelServiceHandOffTest, ACallTheUpdateThreadDoesNotRunIsAnsweredWithWhy) {
  QuarnelElection::GetInstance().GenWWN();
  dovex::orvo::testing::InlineUpdateRunner runner;
  QuarnelServiceImpl quarnel(runner);
  dovex::orvo::testing::LoopbackServer served({&quarnel});
  ASSERT_TRUE(served.ok());

  struct Case {
    std::optional<QuarnelUpdate::Refusal> refusal;
    int code;  // 0: answered
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, 0, ""},
      {QuarnelUpdate::Refusal::kBusy, rpc::ELIMIT, "the master is busy, try again"},
      {QuarnelUpdate::Refusal::kStopped, rpc::ELOGOFF, "the master is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    runner.RefuseWith(c.refusal);
    const size_t ran_before = runner.ran();
    rpc::Controller cntl;
    ::store::ClusterInfoRequest request;
    ::store::ClusterInfoResponse response;
    ::store::QuarnelService_Stub(served.channel())
        .DealClusterInfoRequest(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), c.code);
    EXPECT_EQ(cntl.ErrorText(), c.text);
    EXPECT_EQ(runner.ran(), ran_before + (c.code == 0 ? 1 : 0));
    if (c.code == 0) {
      EXPECT_EQ(response.wwn(), QuarnelElection::GetInstance().wwn());
    }
  }
}

// The scrub commands' checks and the scheduler's refusals, as the console
// gets them; a scrub-result push for a PG this master does not hold is
// acknowledged and dropped.
TEST_F(QuarnelServicesTest, ScrubCommandsCheckTheirKeysAndPushesOfUnknownPGsAreDropped) {
  struct Case {
    std::vector<std::string> words;
    const char* answer;
  };
  const Case cases[] = {
      {{"scrub", "task", "delete", "--pool_id=0"}, "Invalid param pool_id: 0\n"},
      {{"scrub", "task", "delete", "--pool_id=256"}, "Invalid param pool_id: 256\n"},
      {{"scrub", "task", "delete", "--pool_id=1", "--deep=1"}, "Invalid argument(s): deep "},
      {{"scrub", "task", "delete"},
       "Invalid params: At least one of pool_name and pool_id must be provided.\n"},
      {{"scrub", "task", "delete", "--pool_name=volume2"},
       "Delete scrub task failed. There is no scrub task found for pool 'volume2'.\n"},
      // A task command reads the id whole: "7abc" names no pool.
      {{"scrub", "task", "delete", "--pool_id=7abc"}, "Invalid param pool_id: 7abc\n"},
      {{"scrub", "task", "delete", "--pool_id=7"},
       "Delete scrub task failed. There is no scrub task found for pool with id=7.\n"},
      {{"scrub", "task", "delete", "--pool_id=3", "--format=json"},
       "{\"r\":12207,\"msg\":\"Delete scrub task failed. There is no scrub task found for pool "
       "with id=3.\\n\"}\n"},
      {{"scrub", "task", "add", "--pool_name=a", "--pool_id=2"},
       "Invalid params: pool_name and pool_id cannot appear at the same time.\n"},
      {{"scrub", "task", "add", "--pool_id=x"}, "Invalid params pool_id: x\n"},
      {{"scrub", "task", "add", "--pool_id=2", "--pg_list=2.1,"}, "Invalid param pg_list: 2.1,\n"},
      {{"scrub", "task", "add", "--pool_name=volume2"},
       "Create scrub task failed. There is not a pool 'volume2' found.\n"},
      {{"scrub", "task", "list", "--format=JSON"}, "{\"r\":0,\"msg\":\"\",\"task_list\":[]}\n"},
      {{"scrub", "result", "show", "--pg_id=2.3"}, "Invalid params: no chunk_id found.\n"},
      {{"scrub", "result", "show", "--pg_id=0.1", "--chunk_id=5"}, "Invalid param pg_id: 0.1\n"},
      {{"scrub", "result", "show", "--pg_id=2.3", "--chunk_id=0"}, "Invalid param chunk_id: 0\n"},
      {{"scrub", "result", "show", "--pg_id=2.16777219", "--chunk_id=5"},
       "No scrub result for chunk(5) of PG(2.16777219) found.\n"},
      {{"scrub", "result", "delete", "--pg_id=2.3", "--chunk_id=5"}, ""},
      {{"scrub", "result", "list", "--pool_id=1", "--pg_id=1.1"},
       "Invalid params. Only one of pool_name, pool_id and pg_id can be provided.\n"},
      {{"scrub", "result", "list", "--chunk_id=1"}, "Invalid argument(s): chunk_id "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Console(c.words), c.answer) << c.words[2] << " " << c.words.back();
  }

  ::store::ScrubResultPushRequest push;
  ::store::ChunkScrubResult& result = (*push.mutable_scrub_results())[9];
  result.set_chunk_id(9);
  result.set_pg_id(1u << 24);  // PG 1.0
  result.set_result_flags(1);
  (*result.mutable_shards_results())[1].set_valid(false);
  ::store::ScrubResultPushResponse pushed;
  pushed.set_r(-1);
  rpc::Controller cntl;
  ::store::QuarnelService_Stub(&channel_).DealScrubResultPushRequest(&cntl, &push, &pushed,
                                                                     nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(pushed.r(), 0);
  const std::string header =
      "POOL_ID             POOL_NAME      PG_ID             CHUNK_ID     RESULT_FLAGS\n\n";
  EXPECT_EQ(Console({"scrub", "result", "list"}), header);
  EXPECT_EQ(Console({"scrub", "result", "list", "--format=json"}),
            "{\"r\":0,\"msg\":\"\",\"res_list\":[]}\n");
}

// An answer that grows with a field of its request is sized before it is
// built: one that would pass the peer's share of what the server holds fails
// the call with EREQUEST and its reason, and nothing is built (no pool is
// looked up, no chunk id taken).
TEST_F(QuarnelServicesTest, AnswersPastThePeersShareAreRefusedUnbuilt) {
  gflags::FlagSaver saver;
  rpc::FLAGS_max_held_bytes_per_peer = 4096;
  ::store::PoolCapacityRequest every_pool;
  for (uint32_t id = 1; id < 256; ++id) every_pool.add_pool_ids(id);
  ::store::ChunkAllocRequest most_ids;
  most_ids.set_pool_id(1);
  most_ids.set_chunk_cnt(512);  // qn_max_alloc_chunk_cnt
  const struct {
    const char* method;
    const google::protobuf::Message* request;
  } cases[] = {{"DealPoolCapRequest", &every_pool}, {"DealChunkAllocRequest", &most_ids}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const google::protobuf::MethodDescriptor* method =
        quarnel_.GetDescriptor()->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    std::unique_ptr<google::protobuf::Message> response(quarnel_.GetResponsePrototype(method).New());
    rpc::Controller cntl;
    channel_.CallMethod(method, &cntl, c.request, response.get(), nullptr);
    EXPECT_EQ(cntl.ErrorCode(), rpc::EREQUEST) << cntl.ErrorText();
    EXPECT_EQ(cntl.ErrorText().rfind(std::string("the answer to ") + c.method + " would take up to ",
                                     0),
              0u)
        << cntl.ErrorText();
    EXPECT_NE(cntl.ErrorText().find(" bytes, more than the 4096 bytes one peer's answers may hold "
                                    "(max_held_bytes_per_peer): ask for less in one call"),
              std::string::npos)
        << cntl.ErrorText();
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
