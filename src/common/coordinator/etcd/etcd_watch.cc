/*
 * Runs a watcher's watches over a single bidirectional etcd stream. Watch opens the stream if
 * needed, sends a create and blocks until OnRead sees etcd's confirmation; from then on OnRead
 * passes events to the watch's callback and issues the next read. When a read fails, OnReadFailure
 * releases the waiters and ScheduleReopen arranges a new stream, on which OpenStream creates the
 * registered watches again from where they were. mutex_ serializes openings and writes,
 * confirm_mutex_ guards the awaited confirmations, and generation_ tells a replaced stream from
 * the current one.
 */
#include "common/coordinator/etcd/etcd_watch.h"

#include <algorithm>
#include <chrono>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/executor.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

// Pause before each reopening; since a failed one schedules the next, it also spaces out the
// attempts while etcd cannot be reached.
constexpr auto kReopenDelay = std::chrono::seconds(1);

Error NotSupported() { return Error(-1, "Not Support"); }

}  // namespace

EtcdWatcher::EtcdWatcher(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token)
    : members_(std::move(members)), window_(std::make_shared<AsyncCallWindow>()), token_(std::move(token)), watchers_(64) {
  executor_ = common::NewDynamicExecutor(1, 4);
  const int status = executor_->Start();
  ORVO_ASSERT(0 == status);
  timer_ = common::NewTimer(executor_.get());
  timer_->Start();
  COORD_LOG(info) << "this:" << this;
  // The thread uses the window through a raw pointer, so it has to be joined before window_ goes;
  // the destructor does that.
  completion_thread_ = std::thread([window = window_.get()] { window->RunCompletionLoop("watch"); });
}

EtcdWatcher::~EtcdWatcher() {
  // Runs first, so that the cancels are written before the stream is cancelled below.
  Close();
  bool expected = false;
  if (stop_.compare_exchange_strong(expected, true)) {
    COORD_LOG(info) << "stop set true,this:" << this;
  } else {
    COORD_LOG(warning) << "stop already true.";
  }
  // Ends the stream's pending read, which then neither reads on nor reopens.
  if (auto holder = CurrentStream()) holder->context->TryCancel();
  // A reopening may be running on the executor, waiting for results that the completion thread
  // delivers. So timer and executor are joined while that thread still runs; the other way round,
  // the join could wait forever.
  timer_->Stop();
  executor_->Stop();
  timer_->Join();
  executor_->Join();
  window_->Close();
  completion_thread_.join();
  // The timer was built on the executor's raw pointer and has to go before it.
  timer_.reset();
  executor_.reset();
  SetCurrentStream(nullptr);
}

std::shared_ptr<EtcdWatcher::StreamHolder> EtcdWatcher::CurrentStream() {
  std::lock_guard<std::mutex> lock(stream_ptr_mutex_);
  return stream_;
}

void EtcdWatcher::SetCurrentStream(std::shared_ptr<StreamHolder> holder) {
  std::lock_guard<std::mutex> lock(stream_ptr_mutex_);
  stream_ = std::move(holder);
}

// Public entry; false means a real watch, not just an opening of the stream.
int64_t EtcdWatcher::Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                           std::vector<OpOption> opts) {
  return Watch(key, std::move(callback), opts, false);
}

int64_t EtcdWatcher::Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                           const std::vector<OpOption>& opts, bool only_stream) {
  if (stop_) {
    COORD_LOG(warning) << "stop watch.";
    return -1;
  }
  // Held until etcd has confirmed the create, so creates and cancels go out one after the other.
  // gRPC allows one outstanding Write per stream, and Confirm relies on a single create being
  // pending.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_open_ && !OpenStream()) {
    // Registered watches would otherwise wait for the next caller of Watch.
    if (only_stream || !watchers_.empty()) ScheduleReopen();
    return -1;
  }
  // The call from ScheduleReopen ends here: opening the stream has already created the registered
  // watches again, and there is no new one to add.
  if (only_stream) return 0;

  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  // The call's id doubles as the watch id and stays with the watch for life, while a later create
  // on a new stream gets a fresh call id for its write.
  const auto watch_id = static_cast<int64_t>(call_id);
  COORD_LOG(info) << "watch write,watch id:" << watch_id << ",call id:" << call_id;
  etcdserverpb::WatchRequest req = util::ToWatchCreateRequest(Op::OpWatch(key, opts), watch_id);

  // Registered before the create goes out, so that no event that follows
  // etcd's confirmation finds the watch missing.
  auto client = std::make_shared<WatchClient>();
  client->watch_id = watch_id;
  client->options = opts;
  // A watch from a given revision goes on from there until it delivers.
  const int64_t start = Op::OpWatch(key, opts).Rev();
  // revision is the last one already dealt with, and a reopening asks for the one after it. A
  // watch from 100 stores 99, so a stream lost before the first event is asked for 100 again.
  if (start > 0) client->revision = start - 1;
  client->callback = std::move(callback);
  client->key = key;
  watchers_.insert_or_assign(watch_id, client);

  Error err = CreateOnStream(CurrentStream(), watch_id, req, call, call_id, "watch write,ok false.");
  if (err.HasError()) {
    watchers_.erase(watch_id);
    COORD_LOG(error) << "watch write failed,error code:" << err.Code() << ",error msg:" << err.Message();
    return -1;
  }
  COORD_LOG(info) << "watch write success,watch id:" << watch_id;
  return watch_id;
}

// Requires mutex_, which Watch holds. Blocks until the stream has started and every registered
// watch is confirmed on it; false leaves stream_open_ unset, so the next Watch tries again.
bool EtcdWatcher::OpenStream() {
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  COORD_LOG(info) << "AsyncWatch send,call id:" << call_id << ", is stream open:" << int(stream_open_.load());
  auto context = std::make_shared<grpc::ClientContext>();
  // The token goes on the stream once, when it opens.
  Error err = AddToken(*token_, context.get(), AuthToken::Clock::now() + kWholeCallTimeout);
  if (err.HasError()) {
    COORD_LOG(error) << err;
    // No stream operation will carry this call's tag, so nothing else would remove it from the
    // window.
    window_->EraseCall(call_id);
    return false;
  }
  // A stream left behind by a failed opening may still have a read pending.
  if (auto old = CurrentStream()) old->context->TryCancel();

  auto holder = std::make_shared<StreamHolder>();
  // From here on a failing read of an earlier stream no longer matches generation_, and
  // OnReadFailure ignores it.
  holder->generation = ++generation_;
  holder->context = context;
  auto started = std::make_shared<future::Promise<WatchResult>>();
  auto started_future = started->GetFuture();
  // Both callbacks hold the holder, so the context, stub and stream live until the completion
  // queue has returned the operation.
  call->callback = [started, holder] { started->SetResult(WatchResult()); };
  call->fail_callback = [started, holder] {
    WatchResult failed;
    failed.error = util::FromEtcd(grpc::Status(grpc::StatusCode::UNKNOWN, "AsyncWatch failed."),
                                  etcdserverpb::WatchResponse()).error;
    started->SetResult(std::move(failed));
  };
  const EtcdMembers::Member member = members_->Current();
  holder->member = member.index;
  holder->stub = etcdserverpb::Watch::NewStub(member.channel);
  holder->stream = holder->stub->AsyncWatch(context.get(), window_->cq(), CallTag(call_id));
  // Published before the start is awaited, so that the destructor can reach the stream and cancel
  // it.
  SetCurrentStream(holder);
  WatchResult start = started_future.Get();
  if (start.error.HasError()) {
    COORD_LOG(error) << "AsyncWatch failed, erro=" << start.error;
    return false;
  }
  COORD_LOG(info) << "AsyncWatch success.";
  // The read has to be under way before the watches are created below: their confirmations arrive
  // through it, and CreateOnStream would wait for them in vain.
  StreamRead(holder);
  WatchStreamMember(holder);

  // The watches are copied out so that the table is not locked during the creates: those wait for
  // OnRead, which looks up the same table.
  std::vector<std::shared_ptr<WatchClient>> registered;
  {
    auto table = watchers_.lock_table();
    for (auto& entry : table) registered.push_back(entry.second);
  }
  for (const auto& client : registered) {
    uint64_t write_id = 0;
    auto write = window_->CreateCall(&write_id);
    const int64_t revision = client->revision.load();
    COORD_LOG(info) << "watch write,watch id:" << client->watch_id << ", call id:" << write_id
                    << ", reversion:" << revision;
    std::vector<OpOption> opts = client->options;
    // If the last event delivered had revision 103, the new stream is asked for 104, so nothing in
    // between is lost or repeated. At 0 there is no position yet and the caller's options stand
    // alone.
    if (revision != 0) opts.push_back(OpOption::WithRev(revision + 1));
    etcdserverpb::WatchRequest req =
        util::ToWatchCreateRequest(Op::OpWatch(client->key, opts), client->watch_id);
    err = CreateOnStream(holder, client->watch_id, req, write, write_id, "watch write, failed.");
    if (err.HasError()) {
      COORD_LOG(error) << "watch write failed, err=" << err;
      return false;
    }
    COORD_LOG(info) << "watch write success, watch id:" << client->watch_id;
  }
  stream_open_ = true;
  return true;
}

// Writes one request and blocks until the completion queue returns the write. Success means that
// the message was handed to the stream, not that etcd has answered it. The caller holds mutex_,
// which keeps writes from overlapping.
Error EtcdWatcher::WriteAndWait(const std::shared_ptr<StreamHolder>& holder,
                                const etcdserverpb::WatchRequest& req, const std::shared_ptr<AsyncCall>& call,
                                uint64_t call_id, const char* fail_text) {
  if (!holder) {
    // Without a stream no write will complete this call, so its entry is removed here.
    window_->EraseCall(call_id);
    return Error(-1, "no watch stream");
  }
  auto done = std::make_shared<future::Promise<WatchResult>>();
  auto done_future = done->GetFuture();
  call->callback = [done, holder] { done->SetResult(WatchResult()); };
  call->fail_callback = [done, holder, fail_text] { done->SetResult(FailedWith<WatchResult>(Error(-1, fail_text))); };
  holder->stream->Write(req, CallTag(call_id));
  return done_future.Get().error;
}

// Sends a create and waits twice: for the write, then for etcd's answer, which OnRead passes on
// through Confirm. A broken stream ends the second wait through FailConfirmations.
Error EtcdWatcher::CreateOnStream(const std::shared_ptr<StreamHolder>& holder, int64_t watch_id,
                                  const etcdserverpb::WatchRequest& req, const std::shared_ptr<AsyncCall>& call,
                                  uint64_t call_id, const char* fail_text) {
  auto confirmation = std::make_shared<Confirmation>();
  auto confirmed = confirmation->GetFuture();
  {
    std::lock_guard<std::mutex> lock(confirm_mutex_);
    // Entered before the write, since etcd's answer can be read before WriteAndWait returns.
    confirmations_[watch_id] = confirmation;
  }
  Error err = WriteAndWait(holder, req, call, call_id, fail_text);
  if (err.HasError()) {
    // No answer is expected after a failed write, so the entry must not stay behind, where a later
    // refusal could be matched to it.
    std::lock_guard<std::mutex> lock(confirm_mutex_);
    confirmations_.erase(watch_id);
    return err;
  }
  // StreamRead may have seen stop_ and emptied the map before this confirmation was entered. No
  // further read would complete it then, so it is failed here.
  if (stop_) FailConfirmations();
  try {
    return confirmed.Get().error;
  } catch (const std::exception& e) {
    return Error(-1, e.what());
  }
}

// Completes the wait for this watch's create, with an error if etcd refused it. Returns false if
// nobody waits, and OnRead then treats the answer like any other.
bool EtcdWatcher::Confirm(int64_t watch_id, const etcdserverpb::WatchResponse& resp) {
  std::shared_ptr<Confirmation> confirmation;
  {
    std::lock_guard<std::mutex> lock(confirm_mutex_);
    auto it = confirmations_.find(watch_id);
    // etcd answers a create it refuses with watch id -1; creates go out one at
    // a time, so the refusal is for the one awaiting confirmation.
    if (it == confirmations_.end() && watch_id == -1 && resp.canceled()) it = confirmations_.begin();
    if (it == confirmations_.end()) return false;
    confirmation = it->second;
    // Removed under the lock, as FailConfirmations does with its swap, so each promise is
    // completed by just one of the two.
    confirmations_.erase(it);
  }
  WatchResult result;
  if (resp.canceled()) {
    const std::string reason = "watch create refused: " + resp.cancel_reason();
    result.error = Error(-1, reason);
    // etcd wraps its status in the reason ("rpc error: code = ... desc = ...").
    // A stream opened with a token that etcd forgot (a restart) is refused
    // this way: the next opening must log in again.
    const std::string_view token_refused = "etcdserver: invalid auth token";
    const std::string& cause = resp.cancel_reason();
    // Only the end of the reason is compared, because of the wrapping. The size check comes first,
    // as the subtraction would wrap around: the text has 30 characters, so a reason of 45 is
    // compared from position 15.
    if (cause.size() >= token_refused.size() &&
        util::IsAuthTokenError(std::string_view(cause).substr(cause.size() - token_refused.size()))) {
      token_->Reset();
    }
  }
  confirmation->SetResult(std::move(result));
  return true;
}

void EtcdWatcher::FailConfirmations() {
  std::map<int64_t, std::shared_ptr<Confirmation>> pending;
  {
    std::lock_guard<std::mutex> lock(confirm_mutex_);
    // Swapped out so that the promises are completed without holding confirm_mutex_.
    pending.swap(confirmations_);
  }
  for (auto& entry : pending) entry.second->SetResult(FailedWith<WatchResult>(Error(-1, "watch stream broken")));
}

// Issues a single read; OnRead issues the next one when it is done, so reads never overlap on a
// stream, as gRPC requires. Every path through OnRead has to end here, or the stream falls silent.
void EtcdWatcher::StreamRead(const std::shared_ptr<StreamHolder>& holder) {
  if (stop_) {
    COORD_LOG(warning) << "stop stream read.";
    FailConfirmations();
    return;
  }
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  auto response = std::make_shared<etcdserverpb::WatchResponse>();
  // The callback holds the response as well, since gRPC writes into it until the read completes.
  call->callback = [this, holder, response] { OnRead(holder, *response); };
  call->fail_callback = [this, holder] { OnReadFailure(holder); };
  COORD_LOG(debug) << "read,read_call_id:" << call_id;
  holder->stream->Read(response.get(), CallTag(call_id));
}

void EtcdWatcher::OnRead(const std::shared_ptr<StreamHolder>& holder, const etcdserverpb::WatchResponse& resp) {
  const int64_t watch_id = resp.watch_id();
  if (resp.created() && Confirm(watch_id, resp)) {
    std::shared_ptr<WatchClient> created;
    // A watch from now starts after the revision etcd created it at: a new
    // stream goes on from there, whatever came while none was open.
    if (!resp.canceled() && watchers_.find(watch_id, created) && created->revision.load() == 0) {
      created->revision = resp.header().revision();
    }
    StreamRead(holder);
    return;
  }
  // Progress notices and plain cancel answers end here and do not reach the callback.
  if (resp.events_size() == 0 && resp.compact_revision() == 0) {
    COORD_LOG(warning) << "watch response not report,event size:" << resp.events_size()
                       << ", compact_revision:" << resp.compact_revision() << ", watch_id:" << watch_id;
    StreamRead(holder);
    return;
  }
  // A reference of its own: Close may erase the watch from the table meanwhile, and the callback
  // must stay alive until it returns.
  std::shared_ptr<WatchClient> client;
  if (!watchers_.find(watch_id, client)) {
    COORD_LOG(warning) << "can not find watch_id:" << watch_id;
    StreamRead(holder);
    return;
  }
  // A new stream goes on after the last event delivered (the header's
  // revision may be later: events of a watch from an earlier revision come
  // in several answers).
  int64_t revision = client->revision.load();
  // Starting from the stored value means the position never moves back. With 99 stored and events
  // at 101 and 103 it becomes 103.
  for (const auto& event : resp.events()) revision = std::max(revision, event.kv().mod_revision());
  COORD_LOG(debug) << "read response, watch id:" << watch_id << ", rev:" << revision << ", status:" << 1;
  client->revision = revision;
  // The next read is issued only after the callback returns, so a slow callback holds up every
  // watch on the stream. It must not call Watch either: the confirmation would have to come
  // through that next read.
  client->callback(util::FromEtcd(grpc::Status::OK, resp));
  StreamRead(holder);
}

void EtcdWatcher::WatchStreamMember(const std::shared_ptr<StreamHolder>& holder) {
  // Weak, so that observing the member does not keep a replaced stream alive; the observation
  // counts only while this stream is the current one.
  const std::weak_ptr<StreamHolder> watched = holder;
  WatchMember(members_, window_, MemberWait{"a watch stream", holder->member, EtcdMembers::Clock::now(), 0},
              [this, watched] {
                const auto alive = watched.lock();
                return !stop_ && alive != nullptr && alive->generation == generation_.load();
              },
              [watched](const grpc::Status& why) {
                const auto alive = watched.lock();
                if (alive == nullptr) return;
                // The stream's read fails, and the stream opens again on the
                // member calls go to now, every watch from where it was.
                COORD_LOG(warning) << "watch stream left: " << why.error_message();
                alive->context->TryCancel();
              });
}

void EtcdWatcher::OnReadFailure(const std::shared_ptr<StreamHolder>& holder) {
  COORD_LOG(warning) << "watch response failure,event size:0, compact_revision:0, watch_id:0";
  // A stream that an opening has replaced already is no news.
  if (holder->generation != generation_.load()) return;
  // Cleared before the waiters are released: a Watch that gets mutex_ next must open a new stream
  // and not write to the broken one.
  stream_open_ = false;
  FailConfirmations();
  ScheduleReopen();
}

void EtcdWatcher::ScheduleReopen() {
  bool expected = false;
  // The exchange lets one reopening be pending at a time, however many failures ask for it.
  if (stop_ || !reopen_scheduled_.compare_exchange_strong(expected, true)) return;
  timer_->DoExecuteAt("", 0, std::chrono::steady_clock::now() + kReopenDelay, [this] {
    // Cleared before the attempt, so that Watch can schedule the next one if it fails. If another
    // caller has opened the stream meanwhile, Watch finds it open and returns at once.
    reopen_scheduled_ = false;
    Watch(Slice<unsigned char>(), nullptr, {}, true);
  });
}

Error EtcdWatcher::Close(int64_t watch_id) {
  COORD_LOG(info) << "close watch_id:" << watch_id;
  // Erased first, so that events still on their way find no watch and a reopening does not create
  // it again, even if the cancel below fails.
  if (!watchers_.erase(watch_id)) COORD_LOG(warning) << "can not find close watch_id:" << watch_id;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  COORD_LOG(info) << "send write cancel, watch id:" << watch_id << ",call id:" << call_id;
  Error err = WriteAndWait(CurrentStream(), util::ToWatchCancelRequest(watch_id), call, call_id,
                           "watch write cancel,ok false.");
  if (err.HasError()) {
    COORD_LOG(error) << "write cancel failed,error code:" << err.Code() << ",error msg:" << err.Message();
    return err;
  }
  COORD_LOG(info) << "write cancel success, watch id:" << watch_id;
  return Error();
}

Error EtcdWatcher::Close() {
  std::vector<int64_t> ids;
  {
    auto table = watchers_.lock_table();
    for (auto& entry : table) ids.push_back(entry.first);
    // The ids are taken and the table released before mutex_ is locked. Watch locks in the other
    // order, mutex_ and then the table, so holding both here could deadlock.
    table.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int64_t id : ids) {
    uint64_t call_id = 0;
    auto call = window_->CreateCall(&call_id);
    COORD_LOG(info) << "send write cancel, watch id:" << id << ", call id" << call_id;
    Error err = WriteAndWait(CurrentStream(), util::ToWatchCancelRequest(id), call, call_id,
                             "close, watch write cancel, failed.");
    // A failed cancel is only logged, so that the remaining watches still get theirs; the result
    // is success in any case.
    if (err.HasError()) {
      COORD_LOG(error) << "write cancel failed, err=" << err;
    } else {
      COORD_LOG(info) << "write cancel success, watch id:" << id;
    }
  }
  return Error();
}

// The key-callback interface is not offered by this watcher: this method and the three below
// ignore their arguments and return error -1.
Error EtcdWatcher::WatchKey(const std::string&, const std::string&, WatchKeyCallback, void*) {
  return NotSupported();
}

Error EtcdWatcher::CancelWatch(const std::string&, const std::string&) { return NotSupported(); }

Error EtcdWatcher::ListWatch(const std::string&, std::vector<std::string>*) { return NotSupported(); }

Error EtcdWatcher::NotifyKeyWatcher(const std::string&, const void*, int, WatchEvent::EventType,
                                    NotifyCallback, void*) {
  return NotSupported();
}

}  // namespace dovex::orvo::common::coordinator::etcd
