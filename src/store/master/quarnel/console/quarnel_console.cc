// quarnel_console: sends one admin command to a master's console service and
// prints the answer.
//
//   quarnel_console [--addr=IP:PORT] [--timeout_ms=N] WORD...
//   quarnel_console config get --qn_port
//
// Options are read only before the first command word, so the command's own
// "--key=value" words pass through unchanged. The default address is
// 127.0.0.1:9210 (the master's default port). Answers of any size are read
// (the master sends up to its max_response_body_size). Exit status: 0 when the
// master answered, 1 when the call failed, 2 on bad usage.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "orvoconsole.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/flags.h"

namespace {

constexpr const char* kUsage =
    "usage: quarnel_console [--addr=IP:PORT] [--timeout_ms=N] WORD...\n"
    "  sends the words as one console command (e.g. config get --qn_port) and prints the answer\n";

bool TakeOption(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string addr = "127.0.0.1:9210";
  std::string timeout = "10000";
  int first_word = 1;
  for (; first_word < argc; ++first_word) {
    const char* arg = argv[first_word];
    if (TakeOption(arg, "--addr", &addr) || TakeOption(arg, "--timeout_ms", &timeout)) continue;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    break;
  }
  char* end = nullptr;
  const long timeout_ms = std::strtol(timeout.c_str(), &end, 10);
  if (first_word >= argc || *end != '\0' || timeout_ms <= 0) {
    std::cerr << kUsage;
    return 2;
  }

  namespace rpc = dovex::orvo::rpc;
  // A dump of a large cluster is far above the 64 MiB a server reads from
  // its peers: the answer is read whatever its size (the frame's size field
  // holds at most this).
  rpc::FLAGS_max_body_size = 0xffffffffll;
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = static_cast<int32_t>(timeout_ms);
  options.connect_timeout_ms = 1000;
  options.max_retry = 0;  // a command must not run twice
  if (channel.Init(addr.c_str(), &options) != 0) {
    std::cerr << "quarnel_console: bad address " << addr << "\n";
    return 2;
  }
  console::CommandRequest request;
  for (int i = first_word; i < argc; ++i) request.add_command(argv[i]);
  console::CommandResponse response;
  rpc::Controller cntl;
  console::CommandService_Stub stub(&channel);
  stub.DealCommand(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    std::cerr << "quarnel_console: " << addr << ": " << cntl.ErrorText() << "\n";
    return 1;
  }
  std::cout << response.result();
  if (!response.result().empty() && response.result().back() != '\n') std::cout << "\n";
  return 0;
}
