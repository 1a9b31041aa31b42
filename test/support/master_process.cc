/*
 * Runs a quarnel master as a child process and lets a test steer, watch and query it. Start writes
 * two configuration files into a temporary directory and forks a child that turns into the master,
 * in place, through unshare and a shell. Output and the waits built on it read the files the child
 * writes, while ClusterInfo, Console and HttpGet each open a connection of their own to port_.
 * Start's true says only that the fork worked, so a test waits with WaitUntilServing or
 * WaitForOutput before it relies on the master. Once WaitExit has reaped the child, Start may be
 * called again on the same directory and port.
 */
#include "master_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_stop.h"
#include "etcd_server.h"
#include "orvoconsole.pb.h"
#include "quarnel.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "occurrences.h"

namespace dovex::orvo::testing {
namespace {

namespace fs = std::filesystem;

// Walks back over count + 1 line ends, because the one that closes the last line counts too. With
// count 1 and "a\nb\n" it stops at the newline after a and returns "b\n". A shorter text comes
// back whole.
std::string LastLines(const std::string& text, int count) {
  size_t start = text.size();
  for (int seen = 0; start > 0 && seen <= count;) {
    if (text[--start] == '\n') ++seen;
  }
  return "---- the master's last lines ----\n" + text.substr(start == 0 ? 0 : start + 1);
}

// mkdtemp replaces the six X in place, so pattern holds the real name afterwards. An empty string
// means that no directory was made.
std::string MakeTempDir(const char* tag) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (std::string("orvo-") + tag + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A file that cannot be opened reads as empty, so Output works before output.txt exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns a connected descriptor, which the caller must close, or -1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool MasterProcess::NamespacesAvailable() {
  // The probe runs once per process; later calls return the kept answer.
  static const bool available = [] {
    if (::geteuid() != 0) return false;
    const std::string dir = MakeTempDir("ns-probe");
    if (dir.empty()) return false;
    const std::string probe = "unshare -m --propagation private sh -c 'mount --bind " + dir +
                              " /var/run && touch /var/run/probe' >/dev/null 2>&1";
    // The exit status alone would not show where the file went. Finding probe in dir from outside
    // the namespace proves that the bind redirected /var/run.
    const bool ok = std::system(probe.c_str()) == 0 && fs::exists(dir + "/probe");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok;
  }();
  return available;
}

MasterProcess::MasterProcess(Options options) : options_(std::move(options)) {
  // The port is settled here and not in Start, so that address() can go into another master's
  // qn_addr_list before either one runs.
  port_ = options_.port != 0 ? options_.port : FreeLoopbackPort();
}

MasterProcess::~MasterProcess() {
  // A failed test shows how its master ended: the calls' failures alone
  // ("the peer closed the connection") do not say why it went away.
  if (::testing::Test::HasFailure() && !dir_.empty()) std::cerr << LastLines(Output(), 40);
  // The master is killed and reaped before its directory goes, so it cannot write there during the
  // removal. A run_dir from the options is not removed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string MasterProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool MasterProcess::Start() {
  // A later Start keeps the directory: the configuration is written anew, but output.txt is
  // appended to, so Output still shows the earlier run.
  if (dir_.empty()) dir_ = MakeTempDir("master");
  if (dir_.empty()) return false;
  run_dir_ = options_.run_dir;
  if (run_dir_.empty()) {
    run_dir_ = dir_ + "/run";
    fs::create_directories(run_dir_);
  }
  config_ = dir_ + "/quarnel.conf";
  {
    // The given lines first, then the usual value of each key they do not
    // set.
    const auto set = [](std::vector<std::string>* lines, const std::string& key,
                        const std::string& value) {
      // A key counts as given when a line starts with the key and "=" right after it:
      // "qn_port=7000" keeps the usual value out, "qn_port_x=1" does not.
      for (const auto& line : *lines) {
        if (line.rfind(key + "=", 0) == 0) return;
      }
      lines->push_back(key + "=" + value);
    };
    std::vector<std::string> log_lines = options_.log_lines;
    const bool flush = options_.log_severity == "trace" || options_.log_severity == "debug";
    set(&log_lines, "Filter", "\"%Severity% >= " + options_.log_severity + "\"");
    set(&log_lines, "FileDir", "\"" + dir_ + "/logs\"");
    set(&log_lines, "Target", "\"" + dir_ + "/logs/archive\"");
    set(&log_lines, "AutoFlush", flush ? "true" : "false");
    set(&log_lines, "Format", "\"%TimeStamp% [%Severity%] %Message%\"");
    // Both streams close at the end of this block, so the files are complete before the child
    // reads them.
    std::ofstream log(dir_ + "/orvo_log.conf", std::ios::trunc);
    log << "[Core]\n";
    for (const auto& line : log_lines) log << line << "\n";
    // Section [quarnel]: the given lines, then the usual values of the keys
    // they do not set.
    std::vector<std::string> lines = options_.config_lines;
    set(&lines, "qn_port", std::to_string(port_));
    set(&lines, "qn_addr_list", options_.qn_addr_list.empty() ? address() : options_.qn_addr_list);
    set(&lines, "qn_db_addr_list", options_.etcd_endpoint);
    set(&lines, "qn_keep_lease_for_election", std::to_string(options_.lease_ttl));
    std::ofstream conf(config_, std::ios::trunc);
    conf << "[global]\nlog_config_file=" << dir_ << "/orvo_log.conf\n"
         << "data_network_addr=127.0.0.1\n[quarnel]\n";
    for (const auto& line : lines) conf << line << "\n";
    if (!options_.coordinator_lines.empty()) conf << "[coordinator]\n";
    for (const auto& line : options_.coordinator_lines) conf << line << "\n";
  }

  // The shell binds the directory over /var/run inside the new namespace and
  // then becomes the master (same pid).
  std::vector<std::string> args = {
      "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind \"$0\" /var/run && b=\"$1\" c=\"$2\" && shift 2 && "
      "exec \"$b\" --conf=\"$c\" \"$@\"",
      run_dir_, options_.binary, config_};
  // sh -c takes the first word after its script as $0, so run_dir_ is $0, the binary $1 and
  // config_ $2. After "shift 2" only these flags are left in "$@". Passed as arguments, the paths
  // need no quoting of their own.
  args.insert(args.end(), options_.flags.begin(), options_.flags.end());
  // argv points into the strings of args, so args must not change from here on. The strings are
  // built before the fork because the child of a threaded process should keep to plain system
  // calls until exec.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out = dir_ + "/output.txt";

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The master ends with the test that started it, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no signal any more; a changed parent pid
    // gives that away. Linux ties the signal to the thread that forked, so Start belongs on a
    // thread that outlives the master.
    if (::getppid() != parent) ::_exit(127);
    // The limits pass through exec to the master. open_files_soft has an effect only when
    // open_files_hard is above 0.
    if (options_.open_files_hard > 0) {
      const rlimit limit{rlim_t(options_.open_files_soft), rlim_t(options_.open_files_hard)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::close_range(3, ~0U, 0);  // nothing of the test's own goes with it
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A child that fails after the fork still gives true here. WaitExit then reports its status,
  // such as 126 when the limits were refused.
  pid_ = pid;
  return true;
}

void MasterProcess::Signal(int signal) {
  // pid_ is -1 before Start and after WaitExit, and kill with -1 would signal every process this
  // one may signal.
  if (pid_ <= 0) return;
  if (signal == SIGSTOP) {
    StopChild(pid_);
  } else {
    ::kill(pid_, signal);
  }
}

bool MasterProcess::WaitExit(std::chrono::milliseconds deadline, int* status) {
  if (pid_ <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A reaped pid may be reused by the system, so it is forgotten at once and a second WaitExit
      // returns false. A master ended by SIGKILL gives 128 + 9 = 137.
      pid_ = -1;
      *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    // Checked after waitpid, so even a zero deadline looks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MasterProcess::Output() const {
  std::vector<std::string> files;
  std::error_code ec;
  // The walk includes the archive folder below logs. With ec, a folder that does not exist yet
  // gives an empty walk instead of an exception.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/logs", ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Comparing names without their folders puts archived and live files into one sequence.
  // output.txt follows after them all, so a position in the result is no proof of time between the
  // two.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename() < fs::path(b).filename();
  });
  std::string text;
  for (const auto& file : files) text += ReadAll(file);
  return text + ReadAll(dir_ + "/output.txt");
}

std::vector<std::string> MasterProcess::LiveLogFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  // Not recursive, so the files in logs/archive are left out.
  for (const auto& entry : fs::directory_iterator(dir_ + "/logs", ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  return files;
}

bool MasterProcess::WaitForOutput(const std::string& text,
                                  std::chrono::milliseconds deadline) const {
  return AwaitOccurrences(text, 1, deadline) >= 1;
}

size_t MasterProcess::AwaitOccurrences(const std::string& text, size_t count,
                                       std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The count covers the whole output, earlier runs in the same directory included. To await a
    // new line, take the count first and ask for one more: with 2 seen, wait for 3.
    const size_t seen = Occurrences(Output(), text);
    if (seen >= count || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool MasterProcess::Listening() const {
  // The kernel completes connections for a listening socket, so a master halted by SIGSTOP can
  // still count as listening.
  const int fd = ConnectLoopback(port_);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool MasterProcess::ClusterInfo(std::string* wwn, int timeout_ms, std::string* failure) const {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  // The connection may take the call's whole time: a connect on loopback is
  // done by the kernel, but the test's own I/O thread, held back on a loaded
  // machine, sees it late.
  options.timeout_ms = timeout_ms;
  options.connect_timeout_ms = timeout_ms;
  // One call is one attempt, so a failure tells how the master stood at that moment.
  options.max_retry = 0;
  // A connection per call: a shared one would wait out the RPC layer's
  // health-check pause after a refused connect, hiding when serving began.
  options.connection_type = rpc::CONNECTION_TYPE_SHORT;
  if (channel.Init(address().c_str(), &options) != 0) return false;
  rpc::Controller cntl;
  ::store::ClusterInfoRequest request;
  ::store::ClusterInfoResponse response;
  ::store::QuarnelService_Stub(&channel).DealClusterInfoRequest(&cntl, &request, &response,
                                                                nullptr);
  // A failed call reports the RPC error text, a refusal its code, such as "answered 3". *wwn is
  // written only on success.
  if (cntl.Failed() || response.r() != 0) {
    if (failure != nullptr) *failure = cntl.Failed() ? cntl.ErrorText() : "answered " + std::to_string(response.r());
    return false;
  }
  *wwn = response.wwn();
  return true;
}

bool MasterProcess::WaitUntilServing(std::chrono::milliseconds deadline) const {
  std::string wwn;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The deadline limits when a call may begin, not when it ends: with 10 s, a call begun at 9.9 s
  // may run until 14.9 s. A zero deadline asks nothing.
  while (std::chrono::steady_clock::now() < end) {
    // A master not yet listening refuses the connection at once; one that
    // answers may take seconds on a loaded machine.
    if (ClusterInfo(&wwn, 5000)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string MasterProcess::Console(const std::vector<std::string>& words, int timeout_ms) const {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.connect_timeout_ms = timeout_ms;  // as in ClusterInfo
  options.max_retry = 0;
  options.connection_type = rpc::CONNECTION_TYPE_SHORT;
  if (channel.Init(address().c_str(), &options) != 0) return "<failed: channel>";
  ::console::CommandRequest request;
  for (const auto& word : words) request.add_command(word);
  ::console::CommandResponse response;
  rpc::Controller cntl;
  ::console::CommandService_Stub(&channel).DealCommand(&cntl, &request, &response, nullptr);
  // A failure comes back in the same string as an answer, so callers tell them apart by the
  // "<failed: " prefix.
  return cntl.Failed() ? "<failed: " + cntl.ErrorText() + ">" : response.result();
}

std::string MasterProcess::HttpGet(const std::string& path) const {
  const int fd = ConnectLoopback(port_);
  if (fd < 0) return "";
  // A read that times out ends the loop below just as a closed connection does, and what has
  // arrived by then is used.
  timeval timeout{30, 0};  // each read; only a failing run waits it out
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // "Connection: close" makes the server end the connection after its reply, which is how the read
  // loop knows that the reply is complete.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + address() + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "";
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  // The body starts 4 bytes after the start of the first blank line's "\r\n\r\n". The status line
  // is not looked at, so an error page's body is returned as well.
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

}  // namespace dovex::orvo::testing
