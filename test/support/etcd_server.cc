#include "etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "child_stop.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::testing {

namespace {

constexpr char kEtcdBinary[] = "/usr/bin/etcd";
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr int kStartAttempts = 3;

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

EtcdServer::~EtcdServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool EtcdServer::Start(const Options& options) {
  options_ = options;
  if (dir_.empty()) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "orvo-etcd-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
  }
  // Something outside the tests may take a port between choosing and binding
  // it: try anew.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    client_port_ = FreeLoopbackPort();
    peer_port_ = FreeLoopbackPort();
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/data", ec);
    if (Spawn() && WaitUntilServing(kStartTimeout)) return true;
    Kill();
  }
  DumpLog();
  return false;
}

bool EtcdServer::Restart() {
  Stop();
  if (Spawn() && WaitUntilServing(kStartTimeout)) return true;
  DumpLog();
  return false;
}

bool EtcdServer::Interrupt(const EtcdOutage& outage) {
  if (outage.kill) {
    Kill();
  } else {
    Pause();
  }
  // The outage itself: nothing to wait for.
  std::this_thread::sleep_for(outage.length);
  if (outage.kill) return Restart();
  Continue();
  return true;
}

bool EtcdServer::Spawn() {
  std::vector<std::string> args = {
      kEtcdBinary,
      "--name", "n0",
      "--data-dir", dir_ + "/data",
      "--listen-client-urls", Url(client_port_),
      "--advertise-client-urls", Url(client_port_),
      "--listen-peer-urls", Url(peer_port_),
      "--initial-advertise-peer-urls", Url(peer_port_),
      "--initial-cluster", "n0=" + Url(peer_port_),
      "--logger", "zap",
      "--log-outputs", "stderr",
  };
  if (options_.auth_token_ttl > 0) {
    args.push_back("--auth-token-ttl");
    args.push_back(std::to_string(options_.auth_token_ttl));
  }
  if (options_.max_request_bytes > 0) {
    args.push_back("--max-request-bytes");
    args.push_back(std::to_string(options_.max_request_bytes));
  }
  args.insert(args.end(), options_.flags.begin(), options_.flags.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string log = dir_ + "/etcd.log";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The server ends with the test that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    close_range(3, ~0U, 0);  // nothing of the test's own goes with it
    execv(kEtcdBinary, argv.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool EtcdServer::WaitUntilServing(std::chrono::milliseconds timeout) {
  // A channel that failed to connect keeps failing for its back-off time:
  // every probe uses a new channel with a connection of its own.
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // the server ended
    }
    auto stub = etcdserverpb::KV::NewStub(
        grpc::CreateCustomChannel(endpoint(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    etcdserverpb::RangeRequest req;
    req.set_key("ready");
    etcdserverpb::RangeResponse resp;
    grpc::Status status = stub->Range(&context, req, &resp);
    // Any answer from etcd itself (even a refusal under authentication) shows
    // that it serves.
    if (status.ok() || status.error_message().rfind("etcdserver:", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void EtcdServer::Stop() { Signal(SIGTERM); }

void EtcdServer::Kill() { Signal(SIGKILL); }

void EtcdServer::Pause() {
  if (pid_ > 0) StopChild(pid_);
}

void EtcdServer::Continue() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void EtcdServer::Signal(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  kill(pid_, SIGCONT);  // a paused server takes the signal too
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

void EtcdServer::DumpLog() const {
  std::ifstream in(dir_ + "/etcd.log");
  std::cerr << "etcd did not come up; its log:\n" << in.rdbuf() << std::endl;
}

}  // namespace dovex::orvo::testing
