#include "fake_kv_cluster.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "etcd_server.h"
#include "indexserverrpc.pb.h"
#include "rpc/server.h"
#include "service_rpc.pb.h"
#include "slotmasterrpc.pb.h"

namespace dovex::orvo::testing {

namespace {

constexpr int32_t kNotLeader = 13212;
constexpr int32_t kShardNotFound = -13602;

// "127.0.0.1:port" as a slot master's host record.
void FillHost(const std::string& address, slotmasterpb::Host* host) {
  const size_t colon = address.rfind(':');
  host->set_addr(inet_addr(address.substr(0, colon).c_str()));
  host->set_port(std::stoi(address.substr(colon + 1)));
}

// Starts server on a free loopback port; its address, or empty.
std::string StartOnLoopback(rpc::Server& server) {
  if (server.Start("127.0.0.1:0", nullptr) != 0) return "";
  return "127.0.0.1:" + std::to_string(server.listen_address().port);
}

}  // namespace

// What the servers share: the view, the index server addresses and the
// watchers known without a stream, with their notifications.
class FakeKvCluster::State {
 public:
  struct NotifyWatcher {
    std::string cookie;
    int32_t result;
    int polls;  // queries until it answers; negative: never
  };
  struct Notification {
    std::string key;
    std::vector<NotifyWatcher> watchers;
    int polls = 0;
  };

  std::mutex mutex;
  int64_t view_version = 1;
  int32_t all_slots_num = 0;
  std::vector<std::vector<int32_t>> slots_of_server;
  std::vector<std::string> index_addresses;
  std::vector<int64_t> subqueue_versions;
  std::map<std::string, std::vector<NotifyWatcher>> notify_watchers;  // by key
  std::map<uint64_t, Notification> notifications;                       // by seq
  uint64_t last_seq = 0;

  bool Serves(int server, int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto& slots = slots_of_server[static_cast<size_t>(server)];
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
  }
};

class FakeKvCluster::SlotMaster : public slotmasterpb::KMClusterService, public slotmasterpb::DiscoveryService {
 public:
  SlotMaster(std::string name, bool leader, FakeCallBook* book, std::shared_ptr<State> state)
      : name_(std::move(name)), leader_(leader), book_(book), state_(std::move(state)) {
    server_.AddService(static_cast<slotmasterpb::KMClusterService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    server_.AddService(static_cast<slotmasterpb::DiscoveryService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    address_ = StartOnLoopback(server_);
  }
  ~SlotMaster() override { server_.Join(); }
  const std::string& address() const { return address_; }

  void QueryLeader(google::protobuf::RpcController* cntl, const slotmasterpb::QueryLeaderRequest* request,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override {
    const FakeReply reply = book_->Record(name_, "QueryLeader", *request);
    if (!ApplyFakeReply(reply, cntl, response)) {
      if (leader_) {
        FillHost(address_, response->mutable_km_leader());
      } else {
        response->mutable_header()->mutable_err()->set_code(kNotLeader);
        response->mutable_header()->mutable_err()->set_msg("current kvmaster is not leader");
      }
    }
    book_->Answer(reply, done);
  }

  void GetIndexServerSlotsView(google::protobuf::RpcController* cntl,
                               const slotmasterpb::GetIndexServerSlotsViewRequest* request,
                               slotmasterpb::GetIndexServerSlotsViewResponse* response,
                               google::protobuf::Closure* done) override {
    const FakeReply reply = book_->Record(name_, "GetIndexServerSlotsView", *request);
    if (!ApplyFakeReply(reply, cntl, response)) {
      if (!leader_) {
        response->mutable_header()->mutable_err()->set_code(kNotLeader);
        response->mutable_header()->mutable_err()->set_msg("current kvmaster is not leader");
      } else {
        std::lock_guard<std::mutex> lock(state_->mutex);
        response->set_view_version(state_->view_version);
        response->set_all_slots_num(state_->all_slots_num);
        for (size_t i = 0; i < state_->slots_of_server.size(); ++i) {
          if (state_->slots_of_server[i].empty()) continue;
          auto* entry = response->add_indexservers_slots();
          FillHost(state_->index_addresses[i], entry->mutable_host());
          for (int32_t slot : state_->slots_of_server[i]) entry->add_slot_sn(slot);
        }
      }
    }
    book_->Answer(reply, done);
  }

 private:
  std::string name_;
  bool leader_;
  FakeCallBook* book_;
  std::shared_ptr<State> state_;
  rpc::Server server_;
  std::string address_;
};

class FakeKvCluster::IndexServer : public indexserverpb::ShardDiscoveryService,
                                   public orvorpcpb::KvService,
                                   public orvorpcpb::WatchService {
 public:
  IndexServer(int index, FakeCallBook* book, FakeKvStore* store, std::shared_ptr<State> state)
      : index_(index), name_(IndexServerName(index)), book_(book), store_(store), state_(std::move(state)) {
    server_.AddService(static_cast<indexserverpb::ShardDiscoveryService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    server_.AddService(static_cast<orvorpcpb::KvService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    server_.AddService(static_cast<orvorpcpb::WatchService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    address_ = StartOnLoopback(server_);
  }
  ~IndexServer() override { server_.Join(); }
  const std::string& address() const { return address_; }

  void GetShardSubqueueMap(google::protobuf::RpcController* cntl, const indexserverpb::ShardSubQueueRequest* request,
                           indexserverpb::ShardSubQueueResponse* response, google::protobuf::Closure* done) override {
    Serve("GetShardSubqueueMap", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      response->mutable_header()->set_view_version(state_->subqueue_versions[static_cast<size_t>(index_)]);
      int32_t sub_queue = 0;
      for (int32_t slot : state_->slots_of_server[static_cast<size_t>(index_)]) {
        (*response->mutable_shard_subqueue())[slot] = static_cast<uint32_t>(sub_queue++ % 4);
      }
    });
  }

  void Put(google::protobuf::RpcController* cntl, const orvorpcpb::KvBatchPutRequest* request,
           orvorpcpb::KvBatchPutResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("Put", cntl, request, response, done,
              [&] { response->mutable_header()->set_revision(store_->Put(*request, response)); });
  }
  void Get(google::protobuf::RpcController* cntl, const orvorpcpb::KvBatchGetRequest* request,
           orvorpcpb::KvBatchGetResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("Get", cntl, request, response, done,
              [&] { response->mutable_header()->set_revision(store_->Get(*request, response)); });
  }
  void GetRange(google::protobuf::RpcController* cntl, const orvorpcpb::KvRangeGetRequest* request,
                orvorpcpb::KvRangeGetResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("GetRange", cntl, request, response, done,
              [&] { response->mutable_header()->set_revision(store_->GetRange(*request, response)); });
  }
  void DeleteRange(google::protobuf::RpcController* cntl, const orvorpcpb::KvRangeDeleteRequest* request,
                   orvorpcpb::KvRangeDeleteResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("DeleteRange", cntl, request, response, done,
              [&] { response->mutable_header()->set_revision(store_->DeleteRange(*request, response)); });
  }

  void CancelWatch(google::protobuf::RpcController* cntl, const orvorpcpb::WatchKeyRequest* request,
                   orvorpcpb::WatchKeyResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("CancelWatch", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto& watchers = state_->notify_watchers[request->key()];
      watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                    [&](const State::NotifyWatcher& w) { return w.cookie == request->client_cookie(); }),
                     watchers.end());
    });
  }

  void ListWatch(google::protobuf::RpcController* cntl, const orvorpcpb::ListWatchRequest* request,
                 orvorpcpb::ListWatchResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("ListWatch", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const auto& watcher : state_->notify_watchers[request->key()]) response->add_clients(watcher.cookie);
    });
  }

  void NotifyKey(google::protobuf::RpcController* cntl, const orvorpcpb::NotifyKeyRequest* request,
                 orvorpcpb::NotifyKeyResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("NotifyKey", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      const uint64_t seq = ++state_->last_seq;
      State::Notification& notification = state_->notifications[seq];
      notification.key = request->key();
      notification.watchers = state_->notify_watchers[request->key()];
      response->set_key(request->key());
      response->set_seq(seq);
      response->set_watcher_num(static_cast<int32_t>(notification.watchers.size()));
    });
  }

  void GetNotifyResult(google::protobuf::RpcController* cntl, const orvorpcpb::GetNotifyResultRequest* request,
                       orvorpcpb::GetNotifyResultResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("GetNotifyResult", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      response->set_key(request->key());
      auto it = state_->notifications.find(request->seq());
      if (it == state_->notifications.end()) return;  // unknown: finished, nobody answered
      State::Notification& notification = it->second;
      ++notification.polls;
      bool all_answered = true;
      for (const auto& watcher : notification.watchers) {
        if (watcher.polls >= 0 && notification.polls >= watcher.polls) {
          auto* ack = response->add_client_acks();
          ack->set_client_cookie(watcher.cookie);
          ack->set_result(watcher.result);
        } else {
          all_answered = false;
        }
      }
      response->set_status(all_answered ? orvorpcpb::FINISH : orvorpcpb::PROCESSING);
    });
  }

 private:
  template <typename Request, typename Response, typename Fill>
  void Serve(const char* method, google::protobuf::RpcController* cntl, const Request* request, Response* response,
             google::protobuf::Closure* done, Fill fill) {
    const FakeReply reply = book_->Record(name_, method, *request);
    if (!ApplyFakeReply(reply, cntl, response)) fill();
    book_->Answer(reply, done);
  }
  // As Serve, for a request of one slot: a slot this server does not hold
  // under the current view is refused with -13602.
  template <typename Request, typename Response, typename Fill>
  void ServeSlot(const char* method, google::protobuf::RpcController* cntl, const Request* request,
                 Response* response, google::protobuf::Closure* done, Fill fill) {
    Serve(method, cntl, request, response, done, [&] {
      if (!state_->Serves(index_, request->shard_sn())) {
        response->mutable_header()->mutable_err()->set_code(kShardNotFound);
        response->mutable_header()->mutable_err()->set_msg("index server shard not found");
        return;
      }
      fill();
    });
  }

  int index_;
  std::string name_;
  FakeCallBook* book_;
  FakeKvStore* store_;
  std::shared_ptr<State> state_;
  rpc::Server server_;
  std::string address_;
};

FakeKvCluster::FakeKvCluster(Options options)
    : book_(std::make_unique<FakeCallBook>()),
      store_(std::make_unique<FakeKvStore>()),
      state_(std::make_shared<State>()) {
  leader_ = std::make_unique<SlotMaster>(kLeader, true, book_.get(), state_);
  non_leader_ = std::make_unique<SlotMaster>(kNonLeader, false, book_.get(), state_);
  unreachable_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::vector<std::vector<int32_t>> slots(static_cast<size_t>(options.index_servers));
  for (int32_t slot = 0; slot < options.all_slots_num; ++slot) {
    slots[static_cast<size_t>(slot % options.index_servers)].push_back(slot);
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->all_slots_num = options.all_slots_num;
    state_->slots_of_server = slots;
    state_->subqueue_versions.assign(slots.size(), 1);
    state_->index_addresses.resize(slots.size());
  }
  for (int i = 0; i < options.index_servers; ++i) {
    index_servers_.push_back(std::make_unique<IndexServer>(i, book_.get(), store_.get(), state_));
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->index_addresses[static_cast<size_t>(i)] = index_servers_.back()->address();
  }
}

FakeKvCluster::~FakeKvCluster() {
  book_->Release();
  index_servers_.clear();
  non_leader_.reset();
  leader_.reset();
}

bool FakeKvCluster::ok() const {
  if (leader_->address().empty() || non_leader_->address().empty()) return false;
  for (const auto& server : index_servers_) {
    if (server->address().empty()) return false;
  }
  return true;
}

std::string FakeKvCluster::endpoints() const {
  return non_leader_address() + "," + unreachable_address() + "," + leader_address();
}
std::string FakeKvCluster::leader_address() const { return leader_->address(); }
std::string FakeKvCluster::non_leader_address() const { return non_leader_->address(); }
std::string FakeKvCluster::unreachable_address() const { return unreachable_; }
std::string FakeKvCluster::index_server_address(int i) const {
  return index_servers_[static_cast<size_t>(i)]->address();
}

void FakeKvCluster::SetView(int64_t version, const std::vector<std::vector<int32_t>>& slots_of_server,
                            int32_t all_slots_num) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->view_version = version;
  state_->all_slots_num = all_slots_num;
  state_->slots_of_server = slots_of_server;
  state_->slots_of_server.resize(state_->index_addresses.size());
}

void FakeKvCluster::SetSubqueueMapVersion(int server, int64_t version) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->subqueue_versions[static_cast<size_t>(server)] = version;
}

void FakeKvCluster::AddNotifyWatcher(const std::string& key, const std::string& cookie, int32_t result, int polls) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->notify_watchers[key].push_back(State::NotifyWatcher{cookie, result, polls});
}

}  // namespace dovex::orvo::testing
