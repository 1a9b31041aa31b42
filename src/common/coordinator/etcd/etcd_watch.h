// The etcd backend of the watch component. All watches of one watcher share
// one bidirectional "/etcdserverpb.Watch/Watch" stream and are told apart by
// watch ids that the watcher chooses. A broken stream, a stream whose member
// stops serving (etcd_members.h), or an opening that failed while watches are
// registered, is reopened one second later on the member calls go to, and
// every watch is created again from the revision after the last one it
// delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/watcher.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::common {
class Executor;
class TimedExecutor;
}  // namespace dovex::orvo::common

namespace dovex::orvo::common::coordinator::etcd {


class EtcdWatcher : public Watcher {
 public:
  // The state of one registered watch.
  struct WatchClient {
    int64_t watch_id = 0;
    std::vector<OpOption> options;
    std::function<void(WatchResult)> callback;
    // The last revision it has covered: of its last event delivered, or the
    // one it was created at (0 until then); a new stream goes on after it.
    std::atomic<int64_t> revision{0};
    Slice<unsigned char> key;
  };

  // Streams go to etcd's Watch service on the current member of members.
  EtcdWatcher(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token);
  EtcdWatcher(const EtcdWatcher&) = delete;
  EtcdWatcher& operator=(const EtcdWatcher&) = delete;
  // Cancels every watch, closes the stream and waits for the watcher's threads.
  ~EtcdWatcher() override;

  // Blocks until etcd has confirmed the watch; a watch that etcd refuses gives
  // -1. The callback runs on the watcher's completion thread, one response at a
  // time, and must not call Watch or Close of this watcher.
  int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                std::vector<OpOption> opts) override;
  Error Close(int64_t watch_id) override;
  Error Close() override;

  // Not offered by etcd: code -1, "Not Support".
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* context) override;
  Error CancelWatch(const std::string& key, const std::string& cookie) override;
  Error ListWatch(const std::string& key, std::vector<std::string>* clients) override;
  Error NotifyKeyWatcher(const std::string& key, const void* data, int length,
                         WatchEvent::EventType type, NotifyCallback callback, void* context) override;

 private:
  using Stream = grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;
  // One stream with its context; kept alive by every operation pending on it.
  struct StreamHolder {
    uint64_t generation = 0;  // which opening made it
    std::shared_ptr<grpc::ClientContext> context;
    size_t member = 0;                                // the member it went to (EtcdMembers)
    std::unique_ptr<etcdserverpb::Watch::Stub> stub;  // over that member
    std::unique_ptr<Stream> stream;
  };
  using Confirmation = future::Promise<WatchResult>;

  // With only_stream, makes sure the stream is open and returns 0.
  int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                const std::vector<OpOption>& opts, bool only_stream);
  // Opens a new stream and creates the registered watches on it; mutex_ held.
  bool OpenStream();
  // Writes one request and waits for the write to complete; mutex_ held.
  Error WriteAndWait(const std::shared_ptr<StreamHolder>& holder, const etcdserverpb::WatchRequest& req,
                     const std::shared_ptr<AsyncCall>& call, uint64_t call_id, const char* fail_text);
  // Writes a create request and waits until etcd confirms it; mutex_ held.
  Error CreateOnStream(const std::shared_ptr<StreamHolder>& holder, int64_t watch_id,
                       const etcdserverpb::WatchRequest& req, const std::shared_ptr<AsyncCall>& call,
                       uint64_t call_id, const char* fail_text);
  void StreamRead(const std::shared_ptr<StreamHolder>& holder);
  // Watches the member of holder's stream while it is the current stream: a
  // member that stops serving loses the calls, and the stream is cancelled,
  // to open again on the next member.
  void WatchStreamMember(const std::shared_ptr<StreamHolder>& holder);
  void OnRead(const std::shared_ptr<StreamHolder>& holder, const etcdserverpb::WatchResponse& resp);
  void OnReadFailure(const std::shared_ptr<StreamHolder>& holder);
  // Opens the stream again in a second, on the executor.
  void ScheduleReopen();
  std::shared_ptr<StreamHolder> CurrentStream();
  void SetCurrentStream(std::shared_ptr<StreamHolder> holder);
  // Resolves the confirmation awaited for watch_id, if any.
  bool Confirm(int64_t watch_id, const etcdserverpb::WatchResponse& resp);
  void FailConfirmations();

  const std::shared_ptr<EtcdMembers> members_;
  std::shared_ptr<AsyncCallWindow> window_;
  std::shared_ptr<AuthToken> token_;
  std::thread completion_thread_;
  std::mutex stream_ptr_mutex_;  // guards the pointer stream_ only
  std::shared_ptr<StreamHolder> stream_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stream_open_{false};
  std::mutex mutex_;  // serialises opening and every write on the stream
  libcuckoo::cuckoohash_map<int64_t, std::shared_ptr<WatchClient>> watchers_;
  std::mutex confirm_mutex_;
  std::map<int64_t, std::shared_ptr<Confirmation>> confirmations_;  // creates awaiting etcd
  std::unique_ptr<common::Executor> executor_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reopen_scheduled_{false};  // one reopening pending at most
  std::unique_ptr<common::TimedExecutor> timer_;
};

}  // namespace dovex::orvo::common::coordinator::etcd
