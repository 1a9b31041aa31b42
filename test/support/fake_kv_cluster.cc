/*
 * Imitates a key-value cluster inside the test process: two slot masters, one of them leading,
 * give out the slot view, and index servers serve keys, watches and notifications. A call is
 * recorded in the shared FakeCallBook, which may replace its answer; otherwise the handler fills
 * it from State or the common FakeKvStore. Requests for a slot are first checked against State's
 * current view. Writes and notifications leave through State as numbered events on open watch
 * streams, whose StreamWatcher collects the client's heartbeats and acknowledgements.
 */
#include "fake_kv_cluster.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "indexserverrpc.pb.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "service_rpc.pb.h"
#include "slotmasterrpc.pb.h"

namespace dovex::orvo::testing {

namespace {

// Goes into the answer's header, not into a failed call: the non-leader does answer, and the
// client must read the header to learn that it has to ask elsewhere.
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
  // Port 0 asks the system for a free port, which can be read back only once the server has
  // started.
  if (server.Start("127.0.0.1:0", nullptr) != 0) return "";
  return "127.0.0.1:" + std::to_string(server.listen_address().port);
}

}  // namespace

// Holds the readers of the watch streams while closed, so that what clients
// write stays unconsumed.
class ReadGate {
 public:
  void Set(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    // Wakes the waiting readers on closing as well; their predicate then sends them back to sleep.
    opened_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

// The server's side of one watch stream: answers heartbeats unless silenced
// and records what the client sent. Once its stream is accepted it keeps
// itself alive until the stream has closed, which may be after the cluster
// is gone.
class FakeKvCluster::StreamWatcher : public rpc::StreamInputHandler,
                                     public std::enable_shared_from_this<StreamWatcher> {
 public:
  // The silence flag and the gate are shared pointers because the watcher can outlive the cluster
  // and its State, and still reads both when a late message arrives.
  StreamWatcher(std::string key, std::string cookie, bool retry_flag, std::shared_ptr<const std::atomic<bool>> silent,
                std::shared_ptr<ReadGate> gate, bool close_at_first_heartbeat)
      : silent_(std::move(silent)), gate_(std::move(gate)), close_at_first_heartbeat_(close_at_first_heartbeat) {
    record_.key = std::move(key);
    record_.cookie = std::move(cookie);
    record_.retry_flag = retry_flag;
  }

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    // Waits once per batch, before anything is parsed: a batch already past this point is finished
    // even if the gate closes meanwhile.
    gate_->WaitOpen();
    for (size_t i = 0; i < size; ++i) {
      // The bytes are read as a WatchKeyMessage first, to learn the type. What is not a heartbeat
      // is read a second time as an acknowledgement.
      orvorpcpb::WatchKeyMessage message;
      message.ParseFromArray(messages[i]->data(), static_cast<int>(messages[i]->size()));
      if (message.type() == orvorpcpb::MESSAGE_HEARTBEAT) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the decision to answer, so a silenced stream still shows when its
          // client sent heartbeats.
          record_.heartbeats.push_back(std::chrono::steady_clock::now());
        }
        if (close_at_first_heartbeat_) {
          // Called without mutex_, which on_closed takes. The rest of the batch is dropped: of a
          // heartbeat followed by two acknowledgements, neither acknowledgement is recorded.
          rpc::StreamClose(id);
          return 0;
        }
        if (!silent_->load()) rpc::StreamWrite(id, *messages[i]);  // the heartbeat back
        continue;
      }
      orvorpcpb::WatchKeyMessageAck ack;
      ack.ParseFromArray(messages[i]->data(), static_cast<int>(messages[i]->size()));
      std::lock_guard<std::mutex> lock(mutex_);
      // A second acknowledgement of the same seq overwrites the result, while ack_keys gets
      // another entry.
      record_.acks[ack.seq()] = ack.ack().result();
      record_.ack_keys.push_back(ack.key());
    }
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    // Declared outside the locked block so that it is destroyed after the unlock. It may be the
    // last reference, and dropping that under the lock would destroy mutex_ while it is held.
    std::shared_ptr<StreamWatcher> last_call_done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      record_.closed = true;
      last_call_done.swap(self_);
    }
  }

  // The stream is accepted as id: from now on only on_closed ends this watcher.
  void Accepted(rpc::StreamId id) {
    // Written before WatchKey lists the watcher under State's mutex and not changed afterwards, so
    // id() can read it without mutex_.
    id_ = id;
    std::lock_guard<std::mutex> lock(mutex_);
    // The stream may have closed between its acceptance and this call. on_closed has then already
    // run, and a self_ set now would never be cleared, keeping the watcher alive for good.
    if (!record_.closed) self_ = shared_from_this();
  }
  rpc::StreamId id() const { return id_; }
  // Returns a copy, because the stream's handler may go on changing the record once the lock is
  // released.
  WatchStreamRecord record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }
  bool Open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !record_.closed;
  }
  // The answer of this watcher to the notification seq, when it has come.
  bool Answered(uint64_t seq, int32_t* result) const {
    // On false *result is left as it was, so a caller can set it beforehand.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = record_.acks.find(seq);
    if (it == record_.acks.end()) return false;
    *result = it->second;
    return true;
  }

 private:
  std::shared_ptr<const std::atomic<bool>> silent_;
  std::shared_ptr<ReadGate> gate_;
  const bool close_at_first_heartbeat_;
  std::shared_ptr<StreamWatcher> self_;  // from acceptance to on_closed
  rpc::StreamId id_ = rpc::INVALID_STREAM_ID;
  mutable std::mutex mutex_;
  WatchStreamRecord record_;
};

// What the servers share: the view, the index server addresses and the
// watchers, with their notifications.
class FakeKvCluster::State {
 public:
  // A watcher with a stream answers a notification with its client's
  // acknowledgement; one without answers with result once `polls` result
  // queries have been made (never when polls is negative).
  struct Watcher {
    std::string key;
    std::string cookie;
    int32_t result = 0;
    int polls = -1;
    std::shared_ptr<StreamWatcher> stream;
  };
  // The watchers are a copy made when the notification went out: one that joins later is not
  // waited for, and one whose stream closes without an acknowledgement keeps the notification
  // unfinished. polls counts the result queries made for it so far.
  struct Notification {
    std::vector<Watcher> watchers;
    int polls = 0;
  };

  // Guards the fields below, apart from what the atomic flag and the gate protect themselves.
  // Listening and watch_streams take a StreamWatcher's mutex while holding this one, so
  // StreamWatcher must never take this one while holding its own.
  std::mutex mutex;
  int64_t view_version = 1;
  int32_t all_slots_num = 0;
  // Entry i belongs to index server i, as in index_addresses and subqueue_versions; the three must
  // keep the same length, since handlers index them without a check.
  std::vector<std::vector<int32_t>> slots_of_server;
  std::vector<std::string> index_addresses;
  std::vector<int64_t> subqueue_versions;
  std::vector<Watcher> watchers;                    // streams stay listed after they close
  std::map<uint64_t, Notification> notifications;  // by seq
  // Incremented before use, so the first event has seq 1. Writes and notifications draw from the
  // same sequence, whatever their key.
  uint64_t last_seq = 0;
  // Shared with the stream watchers, which read it without the mutex; one store therefore reaches
  // the existing streams as well as later ones.
  std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReadGate> read_gate = std::make_shared<ReadGate>();
  int close_at_first_heartbeat = 0;  // streams still to be closed so

  // Locks and unlocks by itself, because the handler that runs after the check may take the same
  // mutex, which is not recursive.
  bool Serves(int server, int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto& slots = slots_of_server[static_cast<size_t>(server)];
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
  }
  // The watchers of key that listen: those without stream and those whose
  // stream is open. Under mutex.
  std::vector<Watcher> Listening(const std::string& key) const {
    // Copies, each holding its stream's watcher alive, so a caller may close streams while it goes
    // through the result.
    std::vector<Watcher> found;
    for (const Watcher& w : watchers) {
      if (w.key == key && (!w.stream || w.stream->Open())) found.push_back(w);
    }
    return found;
  }
  // Sends one event to the open streams of key; its seq.
  uint64_t Publish(const std::string& key, orvorpcpb::WatchEventType type, const std::string& value,
                   const std::string& pre_value) {
    std::lock_guard<std::mutex> lock(mutex);
    return PublishLocked(key, type, value, pre_value);
  }
  // For callers that already hold the mutex, such as NotifyKey. Numbering and writing under one
  // lock means that events are written to a stream in the order of their seq. A seq is used up
  // even when nobody listens.
  uint64_t PublishLocked(const std::string& key, orvorpcpb::WatchEventType type, const std::string& value,
                         const std::string& pre_value) {
    orvorpcpb::WatchKeyMessage message;
    message.set_type(orvorpcpb::MESSAGE_DATA);
    message.set_event_type(type);
    message.set_seq(++last_seq);
    message.set_key(key);
    message.set_value(value);
    message.set_pre_value(pre_value);
    const rpc::IOBuf bytes(message.SerializeAsString());
    for (const Watcher& w : Listening(key)) {
      if (w.stream) rpc::StreamWrite(w.stream->id(), bytes);
    }
    return last_seq;
  }
};

class FakeKvCluster::SlotMaster : public slotmasterpb::KMClusterService, public slotmasterpb::DiscoveryService {
 public:
  SlotMaster(std::string name, bool leader, FakeCallBook* book, std::shared_ptr<State> state)
      : name_(std::move(name)), leader_(leader), book_(book), state_(std::move(state)) {
    // The class derives from two services, so it is registered once as each of them; the casts
    // pick the base that is meant.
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
      // The leader names itself, so a client that asks it gets the address it has just used.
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
          // A server without slots is left out of the view altogether, so a client cannot learn
          // its address from it.
          if (state_->slots_of_server[i].empty()) continue;
          auto* entry = response->add_indexservers_slots();
          FillHost(state_->index_addresses[i], entry->mutable_host());
          // Still under the State mutex, so version, slot count and slot lists come from the same
          // SetView.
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
    // One port serves the three services; each needs its own registration through the matching
    // base.
    server_.AddService(static_cast<indexserverpb::ShardDiscoveryService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    server_.AddService(static_cast<orvorpcpb::KvService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    server_.AddService(static_cast<orvorpcpb::WatchService*>(this), rpc::SERVER_DOESNT_OWN_SERVICE);
    address_ = StartOnLoopback(server_);
  }
  ~IndexServer() override { server_.Join(); }
  const std::string& address() const { return address_; }

  void GetShardSubqueueMap(google::protobuf::RpcController* cntl, const indexserverpb::ShardSubQueueRequest* request,
                           indexserverpb::ShardSubQueueResponse* response, google::protobuf::Closure* done) override {
    // Uses Serve and not ServeSlot, because the answer covers every slot of this server instead of
    // one named in the request.
    Serve("GetShardSubqueueMap", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // A version per server, set by SetSubqueueMapVersion and independent of the slot view's
      // version, although the header field is called view_version.
      response->mutable_header()->set_view_version(state_->subqueue_versions[static_cast<size_t>(index_)]);
      int32_t sub_queue = 0;
      // Numbers go round by position in the list, not by slot: slots 1, 3, 5, 7, 9 get sub-queues
      // 0, 1, 2, 3, 0.
      for (int32_t slot : state_->slots_of_server[static_cast<size_t>(index_)]) {
        (*response->mutable_shard_subqueue())[slot] = static_cast<uint32_t>(sub_queue++ % 4);
      }
    });
  }

  void Put(google::protobuf::RpcController* cntl, const orvorpcpb::KvBatchPutRequest* request,
           orvorpcpb::KvBatchPutResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("Put", cntl, request, response, done, [&] {
      std::vector<std::string> previous;
      // Read before the store is changed, since afterwards the old values that the events carry
      // would be gone.
      for (const auto& record : request->records()) previous.push_back(store_->Value(record.key()));
      response->mutable_header()->set_revision(store_->Put(*request, response));
      for (int i = 0; i < request->records_size(); ++i) {
        const auto& record = request->records(i);
        // Published after the store has taken the batch, so a client that reads the key on seeing
        // the event does not find the old value. There is one event per record, in the request's
        // order.
        state_->Publish(record.key(), orvorpcpb::EVENT_PUT, record.value(), previous[static_cast<size_t>(i)]);
      }
    });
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
    ServeSlot("DeleteRange", cntl, request, response, done, [&] {
      // The deleted records, for their events, whether or not the caller asked.
      orvorpcpb::KvRangeDeleteRequest with_prev = *request;
      // Set on a copy; the caller's own wish is still needed below, to decide whether the records
      // stay in the answer.
      with_prev.set_prev_kv(true);
      response->mutable_header()->set_revision(store_->DeleteRange(with_prev, response));
      for (const auto& record : response->prev_kvs()) {
        state_->Publish(record.key(), orvorpcpb::EVENT_DELETE, "", record.value());
      }
      if (!request->prev_kv()) response->clear_prev_kvs();
    });
  }

  void WatchKey(google::protobuf::RpcController* cntl, const orvorpcpb::WatchKeyRequest* request,
                orvorpcpb::WatchKeyResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("WatchKey", cntl, request, response, done, [&] {
      bool close_at_first_heartbeat = false;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->close_at_first_heartbeat > 0) {
          // One WatchKey uses up one of the closings, and does so before the stream is accepted,
          // so a call that offers no stream spends it too.
          --state_->close_at_first_heartbeat;
          close_at_first_heartbeat = true;
        }
      }
      auto stream = std::make_shared<StreamWatcher>(request->key(), request->client_cookie(), request->retry_flag(),
                                                    state_->silent, state_->read_gate, close_at_first_heartbeat);
      rpc::StreamOptions options;
      // The stream gets a bare pointer. The local shared_ptr keeps the watcher alive until
      // Accepted makes it hold itself; if acceptance fails, the watcher ends with this function.
      options.handler = stream.get();
      rpc::StreamId id = rpc::INVALID_STREAM_ID;
      if (rpc::StreamAccept(&id, *static_cast<rpc::Controller*>(cntl), &options) != 0) {
        response->mutable_header()->mutable_err()->set_code(-13335);
        response->mutable_header()->mutable_err()->set_msg("no stream offered");
        return;
      }
      stream->Accepted(id);
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Listed before the answer leaves, so a write the client makes after its WatchKey has
      // returned finds this stream. Polls of -1 are not consulted for a watcher with a stream.
      state_->watchers.push_back(State::Watcher{request->key(), request->client_cookie(), 0, -1, stream});
    });
  }

  // Ends the watch: a watcher without stream is forgotten, a stream closed.
  void CancelWatch(google::protobuf::RpcController* cntl, const orvorpcpb::WatchKeyRequest* request,
                   orvorpcpb::WatchKeyResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("CancelWatch", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto& watchers = state_->watchers;
      for (auto it = watchers.begin(); it != watchers.end();) {
        // Key and cookie must both match: clients watching the same key under other cookies keep
        // their watches.
        if (it->key != request->key() || it->cookie != request->client_cookie()) {
          ++it;
        } else if (it->stream) {
          if (it->stream->Open()) rpc::StreamClose(it->stream->id());
          // Kept in the list on purpose, so that watch_streams can still report it; Listening
          // leaves it out once it has closed.
          ++it;
        } else {
          it = watchers.erase(it);
        }
      }
    });
  }

  void ListWatch(google::protobuf::RpcController* cntl, const orvorpcpb::ListWatchRequest* request,
                 orvorpcpb::ListWatchResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("ListWatch", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Streams that have closed are skipped, while watchers added by AddNotifyWatcher are named
      // as well.
      for (const auto& watcher : state_->Listening(request->key())) response->add_clients(watcher.cookie);
    });
  }

  // Watchers with a stream get the event at once and answer with their
  // acknowledgement.
  void NotifyKey(google::protobuf::RpcController* cntl, const orvorpcpb::NotifyKeyRequest* request,
                 orvorpcpb::NotifyKeyResponse* response, google::protobuf::Closure* done) override {
    ServeSlot("NotifyKey", cntl, request, response, done, [&] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Sending and taking the list of watchers happen under one lock, so no watch can be added or
      // forgotten in between. An acknowledgement that arrives early is not lost: the watcher
      // stores it by seq, and GetNotifyResult looks it up there.
      const uint64_t seq = state_->PublishLocked(request->key(), request->type(), request->value(), "");
      State::Notification& notification = state_->notifications[seq];
      notification.watchers = state_->Listening(request->key());
      response->set_key(request->key());
      response->set_seq(seq);
      // Counts watchers without a stream too, though nothing is sent to them: one open stream and
      // one added watcher make 2.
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
      // Counted before the comparison below. A watcher with polls 2 is unanswered at the first
      // query (1 >= 2 fails) and answers at the second; one with polls 0 or 1 answers at the
      // first.
      ++notification.polls;
      bool all_answered = true;
      for (const auto& watcher : notification.watchers) {
        // The scripted result for a watcher without a stream; Answered overwrites it with the
        // client's own for one with a stream.
        int32_t result = watcher.result;
        const bool answered = watcher.stream ? watcher.stream->Answered(request->seq(), &result)
                                             : watcher.polls >= 0 && notification.polls >= watcher.polls;
        if (!answered) {
          all_answered = false;
          continue;
        }
        auto* ack = response->add_client_acks();
        ack->set_client_cookie(watcher.cookie);
        ack->set_result(result);
      }
      // Acknowledgements that have come are returned even while others are missing. The
      // notification is not removed when finished, so asking again gives the same answers.
      response->set_status(all_answered ? orvorpcpb::FINISH : orvorpcpb::PROCESSING);
    });
  }

 private:
  // The common path of a call: record it, let a scripted error, failure or empty answer replace
  // the work, else run fill, then hand over the closure. A reply that is only delayed or silent
  // still runs fill at once, so a Put can change the store and publish its events long before its
  // caller hears of it, or without it ever being told before Release. fill captures the handler's
  // arguments by reference, so it must run before done does.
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
      // Checked inside fill, so a refused call is still recorded and a scripted error takes
      // precedence over the refusal.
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
  // Book and store belong to the cluster, which must keep them until this server is gone.
  FakeCallBook* book_;
  FakeKvStore* store_;
  std::shared_ptr<State> state_;
  rpc::Server server_;
  std::string address_;
};

// Needs at least one index server when there are slots, because slots are dealt out by remainder.
// Slot masters start first and have an empty view until State is filled further down.
FakeKvCluster::FakeKvCluster(Options options)
    : book_(std::make_unique<FakeCallBook>()),
      store_(std::make_unique<FakeKvStore>()),
      state_(std::make_shared<State>()) {
  leader_ = std::make_unique<SlotMaster>(kLeader, true, book_.get(), state_);
  non_leader_ = std::make_unique<SlotMaster>(kNonLeader, false, book_.get(), state_);
  std::vector<std::vector<int32_t>> slots(static_cast<size_t>(options.index_servers));
  for (int32_t slot = 0; slot < options.all_slots_num; ++slot) {
    // With 5 slots and 2 servers, server 0 gets 0, 2, 4 and server 1 gets 1, 3.
    slots[static_cast<size_t>(slot % options.index_servers)].push_back(slot);
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->all_slots_num = options.all_slots_num;
    state_->slots_of_server = slots;
    state_->subqueue_versions.assign(slots.size(), 1);
    // The lists get their full length before an index server starts, since its handlers index them
    // by server number.
    state_->index_addresses.resize(slots.size());
  }
  for (int i = 0; i < options.index_servers; ++i) {
    index_servers_.push_back(std::make_unique<IndexServer>(i, book_.get(), store_.get(), state_));
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The port is known only after the server has started, so the address is entered afterwards.
    state_->index_addresses[static_cast<size_t>(i)] = index_servers_.back()->address();
  }
}

FakeKvCluster::~FakeKvCluster() {
  // What is held goes first, because the destructors of the servers join: answers kept in the
  // book, then readers blocked at a closed gate.
  book_->Release();
  state_->read_gate->Set(true);
  // Destroyed here explicitly, while the book and the store that the servers point to still exist.
  index_servers_.clear();
  non_leader_.reset();
  leader_.reset();
}

// An empty address means that a server did not start; a test should check this before it uses the
// cluster.
bool FakeKvCluster::ok() const {
  if (leader_->address().empty() || unreachable_.address().empty() || non_leader_->address().empty()) return false;
  for (const auto& server : index_servers_) {
    if (server->address().empty()) return false;
  }
  return true;
}

std::string FakeKvCluster::endpoints() const {
  // The leader comes last, so a client that tries the endpoints in order meets the non-leader and
  // the unreachable address first.
  return non_leader_address() + "," + unreachable_address() + "," + leader_address();
}
std::string FakeKvCluster::leader_address() const { return leader_->address(); }
std::string FakeKvCluster::non_leader_address() const { return non_leader_->address(); }
std::string FakeKvCluster::unreachable_address() const { return unreachable_.address(); }
std::string FakeKvCluster::index_server_address(int i) const {
  return index_servers_[static_cast<size_t>(i)]->address();
}

void FakeKvCluster::SetView(int64_t version, const std::vector<std::vector<int32_t>>& slots_of_server,
                            int32_t all_slots_num) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->view_version = version;
  state_->all_slots_num = all_slots_num;
  state_->slots_of_server = slots_of_server;
  // Brings the list to one entry per index server. With 3 servers and a view of two lists the
  // third holds no slots and refuses them; surplus lists are dropped. Open watch streams are not
  // touched when a slot moves.
  state_->slots_of_server.resize(state_->index_addresses.size());
}

// The number must be that of an existing index server; it is not checked.
void FakeKvCluster::SetSubqueueMapVersion(int server, int64_t version) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->subqueue_versions[static_cast<size_t>(server)] = version;
}

// Takes part in later notifications only, as a notification keeps the watchers it found when sent.
// No stream means that it stays until CancelWatch names its key and cookie.
void FakeKvCluster::AddNotifyWatcher(const std::string& key, const std::string& cookie, int32_t result, int polls) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->watchers.push_back(State::Watcher{key, cookie, result, polls, nullptr});
}

// In the order the streams were accepted, with closed ones included, so a test can tell a
// reconnect from the first watch.
std::vector<FakeKvCluster::WatchStreamRecord> FakeKvCluster::watch_streams() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<WatchStreamRecord> records;
  for (const auto& watcher : state_->watchers) {
    if (watcher.stream) records.push_back(watcher.stream->record());
  }
  return records;
}

void FakeKvCluster::SilenceWatchStreams(bool silent) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Only the echo of heartbeats stops; events are still sent, and what clients send is still
  // recorded.
  state_->silent->store(silent);
}

void FakeKvCluster::HoldWatchStreamReaders(bool hold) { state_->read_gate->Set(!hold); }

void FakeKvCluster::CloseWatchStreams(const std::string& key) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& watcher : state_->Listening(key)) {
    // The record shows closed only when on_closed has run, so a test should wait for that and not
    // expect it on return.
    if (watcher.stream) rpc::StreamClose(watcher.stream->id());
  }
}

void FakeKvCluster::CloseWatchStreamsAtFirstHeartbeat(int n) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Sets the number and does not add to it. With 2, the next two watches are closed at their first
  // heartbeat and the third is answered; streams already open are not affected.
  state_->close_at_first_heartbeat = n;
}

void FakeKvCluster::WriteOnWatchStreams(const std::string& key, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& watcher : state_->Listening(key)) {
    // The bytes go out as they are, without a seq or a check, so a test can send what is no valid
    // message.
    if (watcher.stream) rpc::StreamWrite(watcher.stream->id(), rpc::IOBuf(bytes));
  }
}

}  // namespace dovex::orvo::testing
