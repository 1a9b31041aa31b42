/*
 * Plays the PG agents of storage nodes, one RPC server per vdisk, and answers from a script. A
 * service method copies its request into an AgentRequest and hands it to Take, which logs it and
 * picks the reply under mu_; the reply's fields go into the response, and the shared FakeCallBook
 * runs the closure now, later or at Release. Log, scripts and call counts are common to the
 * agents, so a script follows a PG whichever vdisk is asked. On destruction closing_ must be set
 * and held answers sent before the servers are joined.
 */
#include "fake_agents.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include "fake_call_book.h"
#include "quarnel_agent.pb.h"
#include "rpc/server.h"

namespace dovex::orvo::testing {

namespace {

// A template because the response messages share no base with these setters; a response passed
// here must have the three of them.
template <typename Response>
void Fill(const AgentReply& reply, Response* response) {
  response->set_r(reply.r);
  response->set_rate(reply.rate);
  response->set_last_chunk_id(reply.last_chunk_id);
}

}  // namespace

// The agent of one vdisk: its service and its server.
class FakeAgents::Agent : public ::store::QuarnelAgentService {
 public:
  Agent(FakeAgents* owner, uint32_t vdisk) : owner_(owner), vdisk_(vdisk) {}
  ~Agent() override {
    // Join waits for calls whose closure has not run, so held answers must be released before an
    // agent is destroyed.
    server_.Stop(0);
    server_.Join();
  }

  bool Start() {
    // Port 0 lets the system pick a free port, so address() and port() are meaningful only after
    // this. The agent holds the server and is its service too, hence the server must not own it.
    return server_.AddService(this, rpc::SERVER_DOESNT_OWN_SERVICE) == 0 &&
           server_.Start("127.0.0.1:0", nullptr) == 0;
  }
  std::string address() const { return server_.listen_address().ToString(); }
  int port() const { return server_.listen_address().port; }

  void DealSealPG(google::protobuf::RpcController*, const ::store::SealPGRequest* request,
                  ::store::SealPGResponse* response, google::protobuf::Closure* done) override {
    AgentRequest logged = Base("DealSealPG", *request);
    logged.vdisk_session = request->vdisk_session();
    logged.max_bw = request->max_bw();
    logged.first_chunk_id = request->first_chunk_id();
    logged.disks.assign(request->auth_disk_set().begin(), request->auth_disk_set().end());
    Answer(std::move(logged), response, done);
  }
  void DealRecoveryPG(google::protobuf::RpcController*, const ::store::RecoveryPGRequest* request,
                      ::store::RecoveryPGResponse* response,
                      google::protobuf::Closure* done) override {
    AgentRequest logged = Base("DealRecoveryPG", *request);
    logged.vdisk_session = request->vdisk_session();
    logged.max_bw = request->max_bw();
    logged.first_chunk_id = request->first_chunk_id();
    logged.disks.assign(request->src_disk().begin(), request->src_disk().end());
    logged.dst_disk = request->dst_disk();
    Answer(std::move(logged), response, done);
  }
  void DealPGFastCheckRequest(google::protobuf::RpcController*,
                              const ::store::PGFastCheckRequest* request,
                              ::store::PGFastCheckResponse* response,
                              google::protobuf::Closure* done) override {
    // Beyond the fields of Base this logs only the disks; session, bandwidth and first chunk stay
    // 0.
    AgentRequest logged = Base("DealPGFastCheckRequest", *request);
    logged.disks.assign(request->pg_disks().begin(), request->pg_disks().end());
    Answer(std::move(logged), response, done);
  }
  void DealScrubPG(google::protobuf::RpcController*, const ::store::ScrubPGRequest* request,
                   ::store::ScrubPGResponse* response, google::protobuf::Closure* done) override {
    AgentRequest logged = Base("DealScrubPG", *request);
    logged.vdisk_session = request->vdisk_session();
    logged.max_bw = request->max_bw();
    logged.is_deep = request->is_deep();
    logged.first_chunk_id = request->first_chunk_id();
    logged.disks.assign(request->pg_disks().begin(), request->pg_disks().end());
    Answer(std::move(logged), response, done);
  }
  void DealRepairChunk(google::protobuf::RpcController*, const ::store::RepairChunkRequest* request,
                       ::store::RepairChunkResponse* response,
                       google::protobuf::Closure* done) override {
    AgentRequest logged = Base("DealRepairChunk", *request);
    logged.vdisk_session = request->vdisk_session();
    logged.max_bw = request->max_bw();
    logged.disks.assign(request->pg_disks().begin(), request->pg_disks().end());
    logged.chunks.assign(request->chunks().begin(), request->chunks().end());
    Answer(std::move(logged), response, done);
  }

 private:
  template <typename Request>
  AgentRequest Base(const char* method, const Request& request) const {
    AgentRequest logged;
    // Taken before Take waits for mu_, so when calls race on several agents the log's order can
    // differ from the order of these times.
    logged.received = std::chrono::steady_clock::now();
    logged.method = method;
    logged.vdisk = vdisk_;
    logged.pg_id = request.pg_id();
    logged.task_id = request.task_id();
    logged.cdmap_ver = request.cdmap_ver();
    return logged;
  }
  template <typename Response>
  void Answer(AgentRequest logged, Response* response, google::protobuf::Closure* done) {
    // The response is filled before the book gets the closure, because running it ends the call
    // and without a delay that happens inside book().Answer. Only delay and silence are passed on;
    // the book's Answer reads nothing else.
    const AgentReply reply = owner_->Take(std::move(logged));
    Fill(reply, response);
    FakeReply timing;
    timing.delay_ms = reply.delay_ms;
    timing.silent = reply.silent;
    owner_->book().Answer(timing, done);
  }

  FakeAgents* owner_;
  const uint32_t vdisk_;
  rpc::Server server_;
};

FakeAgents::FakeAgents() : book_(std::make_unique<FakeCallBook>()) {}

FakeAgents::~FakeAgents() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From here on Take turns silent off, so a call it takes after the Release below is not held
    // again. The lock ends with this block: handlers still need mu_ in Take while the servers are
    // joined.
    closing_ = true;
  }
  book_->Release();
  // The book is still alive here, and its thread goes on running delayed answers that the joins
  // wait for.
  agents_.clear();
}

std::string FakeAgents::Add(uint32_t vdisk) {
  auto agent = std::make_unique<Agent>(this, vdisk);
  // An agent is listed only once it has a port; one that fails to start is dropped here.
  if (!agent->Start()) return "";
  const std::string addr = agent->address();
  std::lock_guard<std::mutex> lock(mu_);
  agents_[vdisk] = std::move(agent);
  return addr;
}

std::string FakeAgents::address(uint32_t vdisk) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = agents_.find(vdisk);
  return it == agents_.end() ? "" : it->second->address();
}

// Replaces the list of this method and PG but keeps their call count. If two calls have already
// come, a new list of three gives only replies[2], to the third call.
void FakeAgents::Script(const std::string& method, uint32_t pg_id,
                        std::vector<AgentReply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[{method, pg_id}] = std::move(replies);
}

void FakeAgents::SetDefault(const AgentReply& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = reply;
}

AgentReply FakeAgents::Take(AgentRequest request) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::pair<std::string, uint32_t> key{request.method, request.pg_id};
  // The post-increment yields this call's own number, starting at 0 for a new key. With two
  // scripted replies, calls 0 and 1 get them and call 2 falls back to default_.
  const size_t call = calls_[key]++;
  log_.push_back(std::move(request));
  // The request is visible to waiters before its answer has left, so a wait can succeed even on a
  // silent call.
  arrived_.notify_all();
  AgentReply reply = default_;
  auto it = scripts_.find(key);
  if (it != scripts_.end() && call < it->second.size()) reply = it->second[call];
  if (closing_) reply.silent = false;
  return reply;
}

std::vector<AgentRequest> FakeAgents::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// An empty method is compared like any other name; it does not mean every request, as it does in
// WaitForRequests.
std::vector<AgentRequest> FakeAgents::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentRequest> out;
  for (const AgentRequest& request : log_) {
    if (request.method == method) out.push_back(request);
  }
  return out;
}

size_t FakeAgents::count(const std::string& method) const { return Requests(method).size(); }

bool FakeAgents::WaitForRequests(size_t n, std::chrono::milliseconds timeout,
                                 const std::string& method) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts over the whole log, so requests that came before this call satisfy it too. The log
  // never shrinks, so a count once reached stays reached.
  return arrived_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const AgentRequest& request : log_) {
      if (method.empty() || request.method == method) ++seen;
    }
    return seen >= n;
  });
}

// Leaves closing_ false, so silent replies taken later are held again.
void FakeAgents::Release() { book_->Release(); }

void FakeAgents::CutConnections() {
  std::set<int> ports;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& entry : agents_) ports.insert(entry.second->port());
  }
  // The servers' own sockets: connected ones whose local port is an agent's.
  // Shut down, not closed: the servers still own the descriptors and see the
  // connections end.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // atoi gives 0 for "." and ".." as well; this drops them and keeps descriptor "0".
    if (fd <= 0 && entry->d_name[0] != '0') continue;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Fails for descriptors that are not sockets. Matching the local port spares the clients' ends
    // in this process, which have the agent's port as their peer's.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ports.count(ntohs(local.sin_port)) == 0) {
      continue;
    }
    sockaddr_in peer{};
    len = sizeof(peer);
    // A listening socket has no peer, so getpeername fails on it and the agent goes on accepting.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace dovex::orvo::testing
