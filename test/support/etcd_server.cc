/*
 * Runs one etcd server as a child process with its data and log in a temporary directory. Start
 * picks ports itself and waits until the server answers, while Launch takes the caller's ports and
 * returns once the process is forked, leaving the wait to WaitUntilServing. Both go through Spawn,
 * as does Restart, which keeps data and ports. pid_ is positive only while there is a child still
 * to be reaped; Signal and Ended reap it and reset pid_, so the other methods check it before they
 * send a signal.
 */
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
#include <sstream>
#include <thread>
#include <vector>

#include "child_stop.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::testing {

namespace {

constexpr char kEtcdBinary[] = "/usr/bin/etcd";
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr int kStartAttempts = 3;
constexpr int kReportedLogLines = 30;

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// How a child that was waited for ended, from its wait status.
std::string EndText(pid_t pid, int status) {
  const std::string who = "etcd (pid " + std::to_string(pid) + ") ";
  if (WIFSIGNALED(status)) return who + "was killed by signal " + std::to_string(WTERMSIG(status));
  return who + "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The last `count` lines of the file at `path`.
std::string LastLines(const std::string& path, int count) {
  std::ifstream in(path);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  size_t start = text.size();
  // Walks back to the newline before the wanted lines, one more than count because the last line
  // ends in one too: for "a\nb\nc\n" and count 2 it stops at the newline after a and returns
  // "b\nc\n". A shorter file is returned whole, a missing one as "".
  for (int seen = 0; start > 0 && seen <= count;) {
    if (text[--start] == '\n') ++seen;
  }
  return text.substr(start == 0 ? 0 : start + 1);
}

}  // namespace

EtcdServer::~EtcdServer() {
  // The server must be gone before its directory is removed, or it could still write there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool EtcdServer::MakeDir() {
  // One directory serves all runs of this object, so the log gathers them while Launch and Start
  // clear only the data.
  if (!dir_.empty()) return true;
  std::error_code ec;
  // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own to change.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "orvo-etcd-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  dir_ = pattern;
  return true;
}

bool EtcdServer::Launch(const Options& options, const Member& member) {
  options_ = options;
  name_ = member.name;
  initial_cluster_ = member.initial_cluster;
  client_port_ = member.client_port;
  peer_port_ = member.peer_port;
  advertised_peer_port_ = member.advertised_peer_port;
  if (!MakeDir()) return false;
  std::error_code ec;
  // etcd ignores the initial cluster settings when it finds existing data, so a new member must
  // begin without any.
  std::filesystem::remove_all(dir_ + "/data", ec);
  return Spawn();
}

bool EtcdServer::Start(const Options& options) {
  options_ = options;
  if (!MakeDir()) return false;
  // A server that does not come up is tried anew on other ports.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // A port found free can be taken by another process before etcd binds it, which is why each
    // attempt draws new ones.
    client_port_ = FreeLoopbackPort();
    peer_port_ = FreeLoopbackPort();
    if (client_port_ == 0 || peer_port_ == 0) {
      std::cerr << "etcd: no free loopback port" << std::endl;
      return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/data", ec);
    if (Spawn() && WaitUntilServing(kStartTimeout)) return true;
    // Reported before Kill, so that the text tells whether the server was still running or had
    // ended by itself.
    std::cerr << "etcd did not come up: " << Report() << std::endl;
    Kill();
  }
  return false;
}

bool EtcdServer::Restart() {
  // Does nothing after a Kill, which has already reaped the child. The ports stay the same, so
  // clients find the server again at the endpoint they know.
  Stop();
  if (Spawn() && WaitUntilServing(kStartTimeout)) return true;
  std::cerr << "etcd did not come back: " << Report() << std::endl;
  return false;
}

bool EtcdServer::Interrupt(const EtcdOutage& outage) {
  // A kill breaks the clients' connections and the server comes back from its data directory; a
  // pause leaves the connections open and merely unanswered.
  if (outage.kill) {
    Kill();
  } else if (!Pause()) {
    return false;
  }
  // The outage itself: nothing to wait for.
  std::this_thread::sleep_for(outage.length);
  if (outage.kill) return Restart();
  return Continue();
}

// Overwrites pid_, so a former child must have been reaped before: Restart stops it first, and
// Start kills a failed attempt.
bool EtcdServer::Spawn() {
  std::vector<std::string> args = {
      kEtcdBinary,
      "--name", name_,
      "--data-dir", dir_ + "/data",
      "--listen-client-urls", Url(client_port_),
      "--advertise-client-urls", Url(client_port_),
      "--listen-peer-urls", Url(peer_port_),
      "--initial-advertise-peer-urls", Url(advertised_peer_port_ > 0 ? advertised_peer_port_ : peer_port_),
      "--initial-cluster", initial_cluster_.empty() ? name_ + "=" + Url(peer_port_) : initial_cluster_,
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
  // These pointers lead into the strings of args, which must not change from here until execv.
  // Everything is built before the fork because the child of a threaded process may only make
  // async-signal-safe calls.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string log = dir_ + "/etcd.log";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The server ends with the test that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended between fork and prctl, its death signal will never come; the changed
    // parent pid shows it.
    if (getppid() != parent) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    close_range(3, ~0U, 0);  // nothing of the test's own goes with it
    execv(kEtcdBinary, argv.data());
    // Reached only when execv failed. Spawn has returned true in the parent all the same, so a
    // missing binary shows up later, through Ended, as exit status 127.
    _exit(127);
  }
  pid_ = pid;
  // Otherwise Report could tell how an earlier process ended.
  ended_.clear();
  return true;
}

bool EtcdServer::WaitUntilServing(std::chrono::milliseconds timeout) {
  // A channel that failed to connect keeps failing for its back-off time:
  // every probe uses a new channel with a connection of its own.
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Gives up at once when the process has exited, for example on a port already in use, instead
    // of probing until the deadline.
    if (Ended()) return false;
    auto stub = etcdserverpb::KV::NewStub(
        grpc::CreateCustomChannel(endpoint(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    // Short, so that a server that accepts the call but cannot answer yet costs one probe and not
    // the whole time-out.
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

bool EtcdServer::Pause() { return !Ended() && StopChild(pid_); }

bool EtcdServer::Continue() { return !Ended() && kill(pid_, SIGCONT) == 0; }

void EtcdServer::Signal(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  kill(pid_, SIGCONT);  // a paused server takes the signal too
  // Blocks until the child has ended, with no time limit, so only signals that end the server
  // belong here.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool EtcdServer::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG gives 0 while the child lives, and a paused child counts as living. Once the child is
  // reaped its pid may be reused, so it is forgotten right after its end is recorded.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ended_ = EndText(pid_, status);
  pid_ = -1;
  return true;
}

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

std::string EtcdServer::Report() {
  std::string state;
  // Asked first, since this call is what notices a crash and fills ended_; after Stop or Kill
  // reaped a running server, ended_ is empty.
  if (!Ended()) {
    state = "etcd (pid " + std::to_string(pid_) + ") runs";
  } else {
    state = ended_.empty() ? "etcd is not running" : ended_;
  }
  return state + " on " + endpoint() + "; the last lines of its log:\n" +
         LastLines(dir_ + "/etcd.log", kReportedLogLines);
}

}  // namespace dovex::orvo::testing
