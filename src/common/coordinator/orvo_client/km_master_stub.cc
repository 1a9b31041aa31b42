/*
 * Finds the leading slot master, keeps a channel to it and turns its slot views into router
 * updates. A search sends one asynchronous query per address; the callbacks and the waiting thread
 * share the leader's address and a pending count under one mutex. InitKvMasterChannel must have
 * succeeded once before UpdateRouter has a stub to call, and UpdateRouter clears channel_ready_
 * when the leader is lost, which makes the next InitKvMasterChannel search again. Other threads
 * see views through the router_ and view_version_ atomics, the version being published last.
 */
#include "common/coordinator/orvo_client/km_master_stub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/coordinator/orvo_client/km_addresses.h"
#include "common/error_code.h"
#include "common/ipv4_address.h"
#include "orvo_log.h"
#include "rpc/callback.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

// "a.b.c.d:port" of a slot master's host record: addr holds the address in
// network byte order, the low 16 bits of port the port.
std::string HostText(const slotmasterpb::Host& host) {
  // The port is put into network byte order to match addr; a port field of 70000 would lose its
  // upper bits and become 4464.
  return common::InAddrToStr(host.addr(), htons(static_cast<uint16_t>(host.port())));
}

}  // namespace

// One leader search at a time: every slot master is asked at once, and the
// first answer that names a leader wins. Queries in flight hold this object,
// so the stub that started a search may go away before they all answer.
// Answers of an earlier search count for the current one.
class LeaderDiscovery : public std::enable_shared_from_this<LeaderDiscovery> {
 public:
  // Forgets the leader of the last search and queries every address; returns
  // once every query is issued.
  void GetKvMasterLeader(const std::vector<std::string>& addrs, const rpc::ChannelOptions& options);
  // Waits until a leader is named and no query is pending, or until deadline.
  // The leader's address, or empty.
  std::string Wait(std::chrono::steady_clock::time_point deadline);

 private:
  // Owns everything one asynchronous call touches, so nothing the call uses is freed before its
  // callback ends. channel is declared first and is therefore destroyed last, after the stub that
  // points to it.
  struct Query {
    rpc::Channel channel;
    std::unique_ptr<slotmasterpb::KMClusterService_Stub> service;
    rpc::Controller cntl;
    slotmasterpb::QueryLeaderRequest request;  // role 0: empty on the wire
    slotmasterpb::QueryLeaderResponse response;
  };

  void HandleQueryLeader(std::unique_ptr<Query> query);
  void SetLeader(const std::string& leader);

  std::mutex mutex_;
  std::condition_variable leader_cv_;
  // Counts the open queries of all searches, not just the current one, so late answers to an
  // earlier search hold back Wait as well.
  int pending_queries_ = 0;
  bool leader_found_ = false;
  std::string leader_addr_;
};

void LeaderDiscovery::GetKvMasterLeader(const std::vector<std::string>& addrs, const rpc::ChannelOptions& options) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Resetting the flag is enough, as leader_addr_ is not read again until SetLeader has
    // overwritten it. The pending count must keep its value, because callbacks of older queries
    // will still decrement it.
    leader_found_ = false;
  }
  int issued = 0;
  for (const std::string& addr : addrs) {
    auto query = std::make_unique<Query>();
    const int rc = query->channel.Init(addr.c_str(), &options);
    // An address that cannot be used, such as an empty item of the list, costs only its own query;
    // the others are still asked.
    if (rc != 0) {
      ORVO_LOG(indexclient_logger, warning) << " init brpc channel for query kvmaster leader failed, error=" << rc
                                            << ", kvmaster ip port:" << addr;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the call goes out, since the callback may run before QueryLeader returns
      // and would otherwise take the count below zero.
      ++pending_queries_;
    }
    query->cntl.set_timeout_ms(options.timeout_ms);
    query->service = std::make_unique<slotmasterpb::KMClusterService_Stub>(&query->channel);
    // The callback takes over the query within the same call expression, so the call's arguments
    // are reached through a plain pointer taken beforehand. The captured self keeps this object
    // alive until the callback is done.
    Query* raw = query.get();
    raw->service->QueryLeader(&raw->cntl, &raw->request, &raw->response,
                              rpc::NewCallback([self = shared_from_this()](std::unique_ptr<Query> q) {
                                self->HandleQueryLeader(std::move(q));
                              }, std::move(query)));
    ORVO_LOG(indexclient_logger, info) << " send master queryleader request to " << addr;
    ++issued;
  }
  ORVO_LOG(indexclient_logger, info) << " send master leader query request to count=" << issued << " masters";
}

// Owns the query and frees it on return. SetLeader locks mutex_ itself, so it has to be called
// before the lock below is taken. That order also means that a waiter which sees the count reach
// zero has already been given this answer's leader.
void LeaderDiscovery::HandleQueryLeader(std::unique_ptr<Query> query) {
  const rpc::Controller& cntl = query->cntl;
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "Query kvmaster leader failed," << cntl.ErrorText();
  } else {
    ORVO_LOG(indexclient_logger, info) << "Received query kvmaster leader response from " << cntl.remote_side()
                                       << " to " << cntl.local_side() << " (attached=)"
                                       << " latency=" << cntl.latency_us() << "us";
    const auto& err = query->response.header().err();
    if (err.code() != 0) {
      ORVO_LOG(indexclient_logger, error) << "Query kvmaster leader failed, code=" << err.code()
                                          << ", message=" << err.msg();
    } else {
      SetLeader(HostText(query->response.km_leader()));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --pending_queries_;
  leader_cv_.notify_all();
}

void LeaderDiscovery::SetLeader(const std::string& leader) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!leader_found_) {
    leader_found_ = true;
    leader_addr_ = leader;
    ORVO_LOG(indexclient_logger, info) << "set kvmaster leader success, kvmaster leader=" << leader_addr_;
    leader_cv_.notify_all();
  } else {
    ORVO_LOG(indexclient_logger, info) << "KVMaster Leader result=" << leader << ", but Leader=" << leader_addr_
                                       << " has been found and set earlier.";
  }
}

std::string LeaderDiscovery::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // When no answer names a leader the condition never holds and the wait lasts until the deadline.
  // At the deadline a leader already found is returned even if queries are still pending.
  leader_cv_.wait_until(lock, deadline, [this] { return leader_found_ && pending_queries_ == 0; });
  return leader_found_ ? leader_addr_ : std::string();
}

// The query callbacks use shared_from_this, which needs the object to be owned by a shared_ptr.
KmMasterStub::KmMasterStub() : discovery_(std::make_shared<LeaderDiscovery>()) {}

// Defined here because the header only declares DiscoveryService_Stub, and destroying that member
// needs the full type. Pointers obtained from router() end with this delete, while the discovery
// object may live on in queries still in flight.
KmMasterStub::~KmMasterStub() { delete router_.load(); }

common::Error KmMasterStub::Init(const std::string& addr_text, const network::ManageChannelOption& option) {
  channel_options_.connect_timeout_ms = option.connect_timeout_ms;
  channel_options_.timeout_ms = option.timeout_ms;
  // The list is kept, so a later InitKvMasterChannel can search again even when this first try
  // fails.
  km_addrs_ = ParseKmAddrs(addr_text);
  common::Error err = InitKvMasterChannel();
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "InitKvMasterChannel Failed, message:" << err.Message();
  }
  return err;
}

common::Error KmMasterStub::InitKvMasterChannel() {
  if (channel_ready_) return {};
  discovery_->GetKvMasterLeader(km_addrs_, channel_options_);
  // The extra tenth gives queries that run into their own time-out a chance to report before the
  // wait ends: 10000 ms per call makes 11000 ms here.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(channel_options_.timeout_ms * 1.1));
  const std::string leader = discovery_->Wait(deadline);
  if (leader.empty()) {
    std::ostringstream addrs;
    for (const std::string& addr : km_addrs_) addrs << addr << ' ';
    ORVO_LOG(indexclient_logger, error) << "kvmaster leader not found,  timeous_ms:" << channel_options_.timeout_ms
                                        << ", connect_timeous_ms:" << channel_options_.connect_timeout_ms
                                        << ", km_add_list:" << addrs.str();
    return common::Error(error::KM_ERR_GET_KVMASTER_LEADER_FAILED);
  }
  leader_addr_ = leader;
  // Works on a copy, so that the pooled connection type applies to the leader channel alone and
  // not to the queries of the next search.
  rpc::ChannelOptions options = channel_options_;
  options.connection_type = rpc::CONNECTION_TYPE_POOLED;
  auto channel = std::make_unique<rpc::Channel>();
  const int rc = channel->Init(leader_addr_.c_str(), &options);
  // On failure the earlier channel and stub stay in place and channel_ready_ stays false, so the
  // next call starts a new search.
  if (rc != 0) {
    ORVO_LOG(kc_logger, fatal) << "init brpc stream channel for kvmaster discovery service failed, error=" << rc
                               << ", kvmaster leader ip port:" << leader_addr_;
    return common::Error(rc);
  }
  ORVO_LOG(indexclient_logger, info)
      << " init brpc stream channel for km discovery service succeeded, kvmaster leader:" << leader_addr_;
  // The old stub is replaced before the old channel is freed, because a stub keeps a bare pointer
  // to its channel.
  discovery_stub_ = std::make_unique<slotmasterpb::DiscoveryService_Stub>(channel.get());
  leader_channel_ = std::move(channel);
  channel_ready_ = true;
  return {};
}

// Makes one blocking call to the leader, checks the answer, then switches to the new view. Until
// an answer has passed every check, the router's table, server_addrs_ and view_version_ keep their
// last state.
common::Error KmMasterStub::UpdateRouter() {
  if (!discovery_stub_) return common::Error(error::KM_ERR_GET_KVMASTER_LEADER_FAILED);
  slotmasterpb::GetIndexServerSlotsViewRequest request;
  // The client's own address is not known before a connection exists; the
  // host goes out with address and port 0.
  request.mutable_indexclient();
  slotmasterpb::GetIndexServerSlotsViewResponse response;
  rpc::Controller cntl;
  discovery_stub_->GetIndexServerSlotsView(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    // The stub and channel stay allocated; clearing the flag is enough to make the next
    // InitKvMasterChannel replace them.
    channel_ready_ = false;
    ORVO_LOG(indexclient_logger, error) << " get all shards view cntl failed," << cntl.ErrorText()
                                        << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side();
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  const auto& err = response.header().err();
  // Tested ahead of the general error branch because this code means that the leader has to be
  // looked for again, whereas other error codes in the answer keep the channel.
  if (err.code() == error::KM_ERR_KVMASTER_NOT_LEADER) {
    channel_ready_ = false;
    ORVO_LOG(indexclient_logger, error) << " curr master isn't leader, error=" << err.code()
                                        << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side();
    return common::Error(err.code(), err.msg().c_str());
  }
  ORVO_LOG(indexclient_logger, info) << "Received response from kvmaster:" << cntl.remote_side() << " to "
                                     << cntl.local_side() << " (attached=)"
                                     << " latency=" << cntl.latency_us() << "us"
                                     << ", get all shards view success."
                                     << " new_version=" << response.view_version();
  router::ShardRouter* router = router_.load();
  if (err.code() != 0) {
    ORVO_LOG(indexclient_logger, warning) << " get all slots view failed, error: " << err.code()
                                          << ", old version: " << (router ? router->GetViewVersion() : -1)
                                          << ", new version: " << response.view_version()
                                          << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side();
    return common::Error(err.code(), err.msg().c_str());
  }
  // Created once, with the slot count of the first answer without an error. Later views only
  // change its contents, so pointers handed out by router() stay valid. The release store pairs
  // with the acquire load there.
  if (router == nullptr) {
    ORVO_LOG(indexclient_logger, debug) << "New Init router";
    router = new router::ShardRouter(response.all_slots_num());
    router_.store(router, std::memory_order_release);
  }
  const int64_t old_version = router->GetViewVersion();
  const int64_t new_version = response.view_version();
  ORVO_LOG(indexclient_logger, info) << "old_view_version=" << old_version << " new_view_version= " << new_version;
  // With version 7 applied, an answer carrying 5 or 7 changes nothing and still returns success;
  // only 8 or higher goes on to replace the table.
  if (new_version < old_version) {
    ORVO_LOG(indexclient_logger, error) << "new_view_version is smaller than old_view_version, "
                                        << "this ORVO cluster may re-deploy, client have to restart";
    return {};
  }
  if (new_version == old_version) return {};
  ORVO_LOG(indexclient_logger, info) << "view version update from " << old_version << " to " << new_version;
  std::vector<router::ServerSlots> servers;
  std::vector<std::string> addrs;
  int32_t first = router::kNoSlot;  // the view's first shard so far
  for (const auto& entry : response.indexservers_slots()) {
    router::ServerSlots server{HostText(entry.host()), {entry.slot_sn().begin(), entry.slot_sn().end()}};
    std::ostringstream list;
    for (int32_t slot : server.slots) {
      list << slot << ", ";
      first = std::min(first, slot);
    }
    ORVO_LOG(indexclient_logger, info) << "indexserver: " << server.address
                                       << " shards: count=" << server.slots.size() << " sn array=[" << list.str()
                                       << "]"
                                       << " first_shard = " << first;
    // The address is copied here because server is moved from right after.
    addrs.push_back(server.address);
    servers.push_back(std::move(server));
  }
  // The version is stored last, with release order, so a thread that reads the new number through
  // view_version() can rely on this ApplyView call having finished.
  router->ApplyView(new_version, servers);
  server_addrs_ = std::move(addrs);
  view_version_.store(new_version, std::memory_order_release);
  return {};
}

common::Error KmMasterStub::GetSingleSlotView(int32_t slot, std::string* server) const {
  router::ShardRouter* router = router_.load();
  if (router == nullptr || router->GetServerBySlot(slot, server) != 0) return common::Error(-1);
  return {};
}

common::Error KmMasterStub::GetAllSlotsView(int64_t* version, int32_t* count,
                                           std::unordered_map<int32_t, std::string>* slots) const {
  router::ShardRouter* router = router_.load();
  // The three outputs are left untouched on this path.
  if (router == nullptr) return common::Error(error::KC_ERR_CANNOT_INIT_KVCLIENT_SUCCESS);
  *slots = router->slot_servers();
  *count = static_cast<int32_t>(slots->size());
  *version = router->GetViewVersion();
  return {};
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
