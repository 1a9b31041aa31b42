// The master and console services over the RPC layer on loopback.
#include "store/master/quarnel/quarnel_impl.h"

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
#include "rpc/server.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/quarnel_election.h"
#include "store/master/quarnel/quarnel_update.h"

namespace dovex::orvo::store::qn {
namespace {

// Runs both services on one real server and calls them through a channel, so requests and answers
// cross the RPC layer as a peer's would. The update thread is started before the server accepts
// calls, because handlers hand work to it.
class QuarnelServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MasterConfig::GetInstance().Init("quarnel", "", &error)) << error;
    ASSERT_TRUE(QuarnelUpdate::GetInstance().Init());
    ASSERT_EQ(server_.AddService(&quarnel_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server_.AddService(&console_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the channel below
    // must therefore use listen_address() rather than a fixed address.
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(channel_.Init(server_.listen_address(), &options), 0);
  }
  void TearDown() override {
    // The server is stopped and joined first, so no handler is still handing over work when the
    // update thread stops. One test stops that thread itself, so the Stop() here can be the second
    // in a row.
    server_.Stop(0);
    server_.Join();
    QuarnelUpdate::GetInstance().Stop();
  }

  // The console's answer to `words`; "<failed: text>" when the call failed.
  std::string Console(const std::vector<std::string>& words) {
    ::console::CommandRequest request;
    for (const auto& word : words) request.add_command(word);
    ::console::CommandResponse response;
    rpc::Controller cntl;
    ::console::CommandService_Stub(&channel_).DealCommand(&cntl, &request, &response, nullptr);
    // The null callback makes the call synchronous, so the response can be read at once. The
    // failure form keeps an RPC error distinct from a command that ran and reported a problem in
    // its text.
    return cntl.Failed() ? "<failed: " + cntl.ErrorText() + ">" : response.result();
  }

  // The server does not own the services, so they are declared before it: members are destroyed in
  // reverse order, and both outlive the server that points to them.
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
  // Starts at -1 so that the 0 expected below cannot be a value left over from before the call.
  info.set_r(-1);
  stub.DealClusterInfoRequest(&info_cntl, &info_request, &info, nullptr);
  ASSERT_FALSE(info_cntl.Failed()) << info_cntl.ErrorText();
  EXPECT_EQ(info.r(), 0);
  EXPECT_EQ(info.wwn(), QuarnelElection::GetInstance().wwn());
  // The comparison above would also hold for two empty strings; the length rules that out.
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
  // Methods left out of the loop below because the service implements them. A newly implemented
  // method must be added here, or the loop expects it to fail.
  const std::set<std::string> served = {
      "DealClusterInfoRequest", "DealQuarnelAgentRequest", "DealBatchRegister",
      "DealBatchHeartbeat",     "DealBatchBootstrap",      "DealVDisksCheckDownRequest",
      "DealChunkDistributionMapRequest", "DealChunkAllocRequest", "DealPoolListRequest",
      "DealPoolCapRequest",     "DealAskRequest",          "DealInfoCountRequest",
      "DealSmartInfoCountRequest", "DealConnectionInfosRequest"};
  const google::protobuf::ServiceDescriptor* service = quarnel_.GetDescriptor();
  int unserved = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    if (served.count(method->name()) != 0) continue;
    SCOPED_TRACE(method->name());
    // The loop knows each method only by its descriptor, so the service supplies the matching
    // message types; New() hands over ownership, which the unique_ptr takes.
    std::unique_ptr<google::protobuf::Message> request(quarnel_.GetRequestPrototype(method).New());
    std::unique_ptr<google::protobuf::Message> response(quarnel_.GetResponsePrototype(method).New());
    rpc::Controller cntl;
    channel_.CallMethod(method, &cntl, request.get(), response.get(), nullptr);
    EXPECT_EQ(cntl.ErrorCode(), rpc::EINTERNAL);
    EXPECT_EQ(cntl.ErrorText(), "Method " + method->name() + "() not implemented.");
    ++unserved;
  }
  // The exact count shows that the loop did check something, and makes a method added to the
  // service without an implementation fail here (2 instead of 1).
  EXPECT_EQ(unserved, 1);
}

TEST_F(QuarnelServicesTest, ConsoleCommandsFromLoopbackRun) {
  EXPECT_EQ(Console({"no", "such", "command"}), "No matching command was found: no such command");
  EXPECT_EQ(Console({"config", "get", "--qn_port"}), "qn_port=9210\n");
}

TEST_F(QuarnelServicesTest, AStoppingMasterStillAnswersEveryCall) {
  // Only the update thread stops; the server keeps accepting calls. The two services report this
  // differently: the console call succeeds and carries the reason as its result, while the master
  // call fails on its controller.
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

TEST_F(QuarnelServicesTest, AConsoleCallerOfUnknownAddressIsRefusedWithoutRunningAnything) {
  testing::ConsoleCall call({"config", "set", "--qn_port=1"});
  // A controller of no RPC layer: its caller's address is unknown.
  dovex::orvo::testing::RecordingController cntl;
  // Called directly rather than through the channel, since a loopback call would arrive with a
  // known address.
  console_.DealCommand(&cntl, static_cast<const ::console::CommandRequest*>(call.ctx()->request),
                       static_cast<::console::CommandResponse*>(call.ctx()->response),
                       call.ctx()->done);
  // The callback must have run exactly once before the result is read.
  ASSERT_EQ(call.completions(), 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(call.result().rfind("Console access refused: ", 0), 0u) << call.result();
  // The refused command would have set the port to 1, so the unchanged value shows that it never
  // ran.
  EXPECT_EQ(MasterConfig::GetInstance().Get(&common::Configs::qn_port), 9210);
}

// The update-thread hand-off as a peer sees it, with a runner that runs the
// work at once or refuses it as a full or stopping pool does.
TEST(QuarnelServiceHandOffTest, ACallTheUpdateThreadDoesNotRunIsAnsweredWithWhy) {
  QuarnelElection::GetInstance().GenWWN();
  // Declared before the service that uses it, and the service before the server that serves it, so
  // each is destroyed only after its user.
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
    // The runner is shared by all cases and its count accumulates, so each case compares with the
    // count before its own call: one more when answered, unchanged when refused.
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

}  // namespace
}  // namespace dovex::orvo::store::qn
