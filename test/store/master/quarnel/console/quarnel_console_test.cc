// The operator's console program against a console service on loopback: an
// answer far above the 64 MiB a server reads from its peers (the JSON dump
// of a large pool) reaches it whole.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/callback.h>
#include <gtest/gtest.h>

#include "loopback_server.h"
#include "orvoconsole.pb.h"

namespace dovex::orvo::store::qn {
namespace {

// Answers "size N" with N bytes of text, ending in a line end.
class SizedAnswers : public ::console::CommandService {
 public:
  void DealCommand(google::protobuf::RpcController*, const ::console::CommandRequest* request,
                   ::console::CommandResponse* response, google::protobuf::Closure* done) override {
    const size_t size = request->command_size() == 2 ? std::stoul(request->command(1)) : 0;
    std::string text(size, 'x');
    if (!text.empty()) text.back() = '\n';
    response->set_result(std::move(text));
    done->Run();
  }
};

struct ConsoleRun {
  int status = -1;
  size_t printed = 0;
};

// Runs the console program with `args`; what it printed on standard output.
ConsoleRun RunConsole(const std::string& args) {
  ConsoleRun run;
  FILE* out = ::popen((std::string(QUARNEL_CONSOLE_BINARY) + " " + args).c_str(), "r");
  if (out == nullptr) return run;
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), out)) > 0;) run.printed += n;
  run.status = ::pclose(out);
  return run;
}

TEST(QuarnelConsoleTest, AnAnswerAboveThePeersRequestLimitIsPrintedWhole) {
  SizedAnswers service;
  dovex::orvo::testing::LoopbackServer server({&service});
  ASSERT_TRUE(server.ok());
  const std::string options = "--addr=" + server.address() + " --timeout_ms=120000 ";
  for (const size_t size : {size_t{100}, size_t{70} << 20}) {
    const ConsoleRun run = RunConsole(options + "size " + std::to_string(size));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << size;
    EXPECT_EQ(run.printed, size);
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
