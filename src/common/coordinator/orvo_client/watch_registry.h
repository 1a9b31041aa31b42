// The key watches of one client: their first registration, the stream events
// they deliver and their registration again after a stream was lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/coordinator/orvo_client/in_flight.h"
#include "common/coordinator/orvo_client/watch_context.h"
#include "common/coordinator/orvo_client/watch_table.h"
#include "common/coordinator/watcher.h"
#include "common/error.h"

namespace orvorpcpb {
class WatchKeyResponse;
}

namespace dovex::orvo::rpc {
class Controller;
}

namespace dovex::orvo::common::coordinator::orvoclient {

class OrvoServiceStub;

// Owned by the client's watch component. Stream receivers, registrations in
// flight and the tasks queued for Completion hold it weakly, so that it (and
// with it the service stub) ends with the client, on the client's thread;
// what runs on the RPC layer's threads counts itself in in_flight(), which
// the teardown waits for. A task that runs after the client went away does
// nothing.
class WatchRegistry : public std::enable_shared_from_this<WatchRegistry> {
 public:
  explicit WatchRegistry(std::shared_ptr<OrvoServiceStub> stub);

  // Registers the watch of context with a new stream and waits for the
  // index server's answer. Errors (negative codes): -13602 when no index
  // server serves the key's slot, -13326 when this client watches key and
  // cookie already, -13335 when no stream could be made, -13336 when the
  // call failed, the server's code, the code of a failed first write, or
  // -13327 when a cancel of the watch came while it was being registered.
  common::Error WatchKeyInternal(const std::shared_ptr<WatchKeyCallbackContext>& context);
  // One step of the retry series of a watch whose stream closed with code:
  // registers it again at once, then at most every watch_retry_gap; after
  // watch_give_up without success calls the user's callback with code and
  // drops the watch. A step of a watch that is no longer this client's
  // (cancelled, given up, or watched anew after a failed registration) does
  // nothing. Runs inside Completion.
  void RetryWatch(const std::shared_ptr<WatchKeyCallbackContext>& context, int32_t code);
  // Queues the delivery of what a stream of context brought: an event (to
  // the user's callback, then its acknowledgement on stream_id) with code 0,
  // or the stream's close with -13327 (a retry step follows). Called on a
  // stream thread; while the queue is full it waits for room, dropping
  // nothing.
  void HandleWatchKeyCallbackNew(uint64_t stream_id, std::shared_ptr<WatchKeyCallbackContext> context,
                                 int32_t code, WatchEvent event, uint64_t seq);
  // Forgets every watch, closes every stream of this registry and waits (up
  // to a few seconds) until their receivers and the registrations in flight
  // have ended, so that nothing of the client runs on the RPC layer's threads
  // afterwards. No retry follows.
  void CloseAll();

  // The streams of this registry, from creation to close.
  void StreamOpened(uint64_t stream_id);
  void StreamClosed(uint64_t stream_id);

  const std::shared_ptr<InFlight>& in_flight() const { return in_flight_; }
  WatchTable& table() { return table_; }
  OrvoServiceStub& stub() { return *stub_; }

 private:
  // Registers the watch again without waiting; the answer comes to
  // HandleWatchKeyInternalAsync.
  void WatchKeyInternalAsync(const std::shared_ptr<WatchKeyCallbackContext>& context);
  void HandleWatchKeyInternalAsync(const std::shared_ptr<WatchKeyCallbackContext>& context, uint64_t stream_id,
                                   const rpc::Controller& cntl, const orvorpcpb::WatchKeyResponse& response);
  // The task body of HandleWatchKeyCallbackNew.
  void DeliverEvent(uint64_t stream_id, const std::shared_ptr<WatchKeyCallbackContext>& context, int32_t code,
                    const WatchEvent& event, uint64_t seq);
  // Queues a retry step with code. While the queue is full: waits for room
  // (a re-registration's), or first runs ten waiting tasks on this thread to
  // make room (the steps that follow a lost stream or a deferred retry).
  void QueueRetry(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code);
  void QueueRetryMakingRoom(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code);
  std::function<void()> RetryTask(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code);
  // Closes the stream of a registration that a cancel overtook: -13327.
  common::Error CancelledWhileRegistering(const WatchKeyCallbackContext& context, uint64_t stream_id);

  std::shared_ptr<OrvoServiceStub> stub_;
  WatchTable table_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::mutex streams_mutex_;
  std::set<uint64_t> streams_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
