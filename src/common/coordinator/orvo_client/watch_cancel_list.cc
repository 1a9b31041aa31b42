// OrvoWatch: cancelling one watch and listing a key's watchers.
#include <chrono>
#include <sstream>
#include <thread>

#include "common/coordinator/orvo_client/brpc_utils.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/orvo_watch.h"
#include "common/coordinator/orvo_client/watch_registry.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/controller.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

// Counts attempts that found no channel as well as those answered with a stale view.
constexpr int kListWatchAttempts = 10;

// Codes of a cancel that went to a shard the client's view placed wrongly.
bool CancelMetStaleView(int code) {
  const int magnitude = code < 0 ? -code : code;
  return magnitude == error::IDX_ERR_SHARD_NOT_FOUND || magnitude == error::KC_ERR_SLOT_VIEW_NOT_MATCH;
}

}  // namespace

// Makes a single attempt and leaves retrying to the caller. The order matters: find the channel,
// remove the local entry, then tell the server.
Error OrvoWatch::CancelWatch(const std::string& key, const std::string& cookie) {
  const int32_t slot = stub_->SlotOfKey(key);
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  // Checked before the entry is erased, so the watch stays in place and the caller can cancel
  // again once the refresh requested here has brought a view that serves the slot.
  if (!channel) {
    stub_->HandleIOError(error::IDX_ERR_SHARD_NOT_FOUND);
    ORVO_LOG(indexclient_logger, error) << " can't find io_channel for shard " << slot;
    return Error(error::IDX_ERR_SHARD_NOT_FOUND, "shard View need update");
  }
  // Erasing before the call closes the gap in which a lost stream could register the watch again
  // while the server is removing it. The entry is not put back if the call fails, so a repeated
  // cancel then ends here with GEN_ERR_INFO_NOT_EXIST.
  if (!registry_->table().Erase(WatchTable::EntryKey(key, cookie))) {
    const std::string message = "No watch found for key|cookie: " + key + cookie;
    ORVO_LOG(indexclient_logger, info) << message;
    return Error(error::GEN_ERR_INFO_NOT_EXIST, message);
  }
  // From here on nothing registers the watch again, whatever the server says.
  orvorpcpb::WatchKeyRequest request;
  request.set_key(key);
  request.set_client_cookie(cookie);
  request.set_shard_sn(slot);
  request.set_view_version(stub_->view_version());
  orvorpcpb::WatchKeyResponse response;
  rpc::Controller cntl;
  // The null closure makes the call block until it has ended, which is why request, response and
  // cntl can live on the stack and be read right below.
  orvorpcpb::WatchService_Stub(channel.get()).CancelWatch(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    stub_->HandleIOError(error::KC_ERR_BRPC_CNTL_FAIL);
    ORVO_LOG(indexclient_logger, error) << "cancel watch failed, key: " << key << ", cookie: " << cookie
                                        << ", err: " << cntl.ErrorText() << ", remote: " << cntl.remote_side()
                                        << ", local: " << cntl.local_side();
    return Error(error::KC_ERR_BRPC_CNTL_FAIL, CallFailureText(cntl));
  }
  ORVO_LOG(indexclient_logger, info) << "Received response from " << cntl.remote_side() << " to "
                                     << cntl.local_side() << " (attached=)"
                                     << " latency=" << cntl.latency_us() << "us";
  const auto& err = response.header().err();
  if (err.code() != 0) {
    // Passed on for any error code; HandleIOError itself picks out those that call for a refresh.
    stub_->HandleIOError(err.code());
    ORVO_LOG(indexclient_logger, error) << "cancel watch failed, key: " << key << ", cookie: " << cookie
                                        << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side();
  } else {
    ORVO_LOG(indexclient_logger, info) << "cancel watch success, key: " << key << ", cookie: " << cookie
                                       << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side();
  }
  // The server's code goes back with its sign unchanged, and 0 is the success result.
  return Error(err.code(), err.msg());
}

// Blocks the calling thread through calls and pauses. With the default waits, ten attempts without
// success sleep 1500 ms once and 3000 ms nine times, 28500 ms in all, besides the time of the
// calls. *clients is changed only on success.
Error OrvoWatch::ListWatch(const std::string& key, std::vector<std::string>* clients) {
  int32_t pause_ms = 0;
  for (int attempt = 0;;) {
    // Each attempt is routed by the view of its own time: the refreshes that
    // earlier attempts asked for may have changed it.
    const int32_t slot = stub_->SlotOfKey(key);
    std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
    if (!channel) {
      ORVO_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
      // Only queues the refresh on the timer; the pause below gives it time to run before the slot
      // is looked up again.
      stub_->HandleIOError(error::IDX_ERR_SHARD_NOT_FOUND);
    } else {
      orvorpcpb::ListWatchRequest request;
      request.set_key(key);
      request.set_shard_sn(slot);
      request.set_view_version(stub_->view_version());
      orvorpcpb::ListWatchResponse response;
      rpc::Controller cntl;
      orvorpcpb::WatchService_Stub(channel.get()).ListWatch(&cntl, &request, &response, nullptr);
      if (cntl.Failed()) {
        ORVO_LOG(indexclient_logger, error) << "ListWatch failed, key: " << key << ", err: " << cntl.ErrorText()
                                            << ", remote: " << cntl.remote_side()
                                            << ", local: " << cntl.local_side();
        stub_->HandleIOError(error::KC_ERR_BRPC_CNTL_FAIL);
        // A failed call ends the listing at once, unlike a missing channel or a stale view, though
        // the refresh it asked for can help a later call.
        return Error(error::KC_ERR_BRPC_CNTL_FAIL, CallFailureText(cntl));
      }
      const auto& err = response.header().err();
      if (err.code() == 0) {
        // Appends, so cookies that the caller already had in the vector stay, and the size and
        // list logged below include them.
        clients->insert(clients->end(), response.clients().begin(), response.clients().end());
        std::ostringstream joined;
        for (size_t i = 0; i < clients->size(); ++i) joined << (i ? "," : "") << (*clients)[i];
        ORVO_LOG(indexclient_logger, info) << "list watch success, key=" << key
                                           << ", cookie size=" << clients->size() << ", cookie=" << joined.str();
        return {};
      }
      // The helper's two codes, in either sign, are the only server errors worth another attempt;
      // any other goes straight back to the caller.
      if (!CancelMetStaleView(err.code())) return Error(err.code(), err.msg());
      ORVO_LOG(indexclient_logger, warning)
          << "list watch failed because the slot view dismatch, or connect current indexserver failed, key=" << key
          << ", err: " << Error(err.code(), err.msg()) << ", will retry, retry count:" << attempt;
      stub_->HandleIOError(err.code());
    }
    // pause_ms lives outside the loop because Backoff derives each pause from the one before.
    Backoff(&pause_ms, static_cast<int32_t>(stub_->waits().backoff_first.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // Counted after the pause, so the last failed attempt also sleeps before the error is
    // returned, and the retry counts logged above run from 0 to 9.
    if (++attempt == kListWatchAttempts) {
      ORVO_LOG(indexclient_logger, fatal) << "list watch reconnect indexserver reach MAX retry count, key=" << key;
      return Error(-error::KC_ERR_CLIENT_EXCEPTION, "list watch fail");
    }
  }
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
