// The input handler of one watch stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/coordinator/orvo_client/watch_context.h"
#include "rpc/stream.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class InFlight;
class WatchRegistry;

// Parses what the index server sends, hands every event to the registry's
// queue, sends a heartbeat on each idle period and closes the stream after
// two unanswered ones; when the watch's current stream closes while the
// watch is still wanted, hands the close to the event path, which registers
// the watch again. Made with new; deletes itself when
// the stream has closed.
class WatchStreamReceiver : public rpc::StreamInputHandler {
 public:
  // Heartbeats sent into silence before the stream counts as dead.
  static constexpr int kHeartbeatCredit = 2;

  // Holds registry weakly and counts itself in its in_flight() until
  // destroyed.
  WatchStreamReceiver(const std::shared_ptr<WatchRegistry>& registry,
                      std::shared_ptr<WatchKeyCallbackContext> context);
  ~WatchStreamReceiver() override;

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override;
  void on_idle_timeout(rpc::StreamId id) override;
  void on_closed(rpc::StreamId id) override;

 private:
  std::weak_ptr<WatchRegistry> watch_;  // the client's watches
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<WatchKeyCallbackContext> callback_ctx_;
  std::mutex mutex_;  // held while one message is handled
  int heartbeat_credit_ = kHeartbeatCredit;  // touched only by the stream's calls, one at a time
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
