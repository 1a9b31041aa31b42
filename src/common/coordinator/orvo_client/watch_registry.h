// The key watches of one client: their first registration, the stream events
// they deliver and their registration again after a stream was lost.
#pragma once

#include <cstdint>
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
  // call failed, the server's code, or the code of a failed first write.
  common::Error Register(const std::shared_ptr<WatchKeyCallbackContext>& context);
  // One step of the retry series of a watch whose stream closed with code:
  // registers it again at once, then at most every watch_retry_gap; after
  // watch_give_up without success calls the user's callback with code and
  // drops the watch. Runs inside Completion.
  void RetryWatch(const std::shared_ptr<WatchKeyCallbackContext>& context, int32_t code);
  // Queues the delivery of one event (to the user's callback, then its
  // acknowledgement on stream_id). Called on a stream thread; never waits.
  void QueueEvent(uint64_t stream_id, std::shared_ptr<WatchKeyCallbackContext> context, WatchEvent event,
                  uint64_t seq);
  // Queues a retry step with code.
  void QueueRetry(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code);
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
  // Reregistered.
  void Reregister(const std::shared_ptr<WatchKeyCallbackContext>& context);
  void Reregistered(const std::shared_ptr<WatchKeyCallbackContext>& context, uint64_t stream_id,
                    const rpc::Controller& cntl, const orvorpcpb::WatchKeyResponse& response);
  void DeliverEvent(uint64_t stream_id, const WatchKeyCallbackContext& context, const WatchEvent& event,
                    uint64_t seq);

  std::shared_ptr<OrvoServiceStub> stub_;
  WatchTable table_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::mutex streams_mutex_;
  std::set<uint64_t> streams_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
