// The watch component of the key-value service backend: key watches of one
// client cookie each, their listing and cancelling, and notifications of a
// key's watchers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/watcher.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class OrvoServiceStub;
class WatchRegistry;

// Callbacks (of watches and notifications) run only on threads that call the
// client's Completion. Errors carry the product's codes: negative for
// registration and notification (as common::Error keeps them), and as the
// index server or the watch table gives them for cancel and list.
class OrvoWatch : public Watcher {
 public:
  explicit OrvoWatch(std::shared_ptr<OrvoServiceStub> stub);
  // Closes the streams of every watch; none is registered again.
  ~OrvoWatch() override;

  // Range watches are not offered here: -1.
  int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                std::vector<OpOption> opts) override;
  // Not offered here: -11003 "Not Support".
  Error Close(int64_t watch_id) override;
  Error Close() override;

  // Registers a watch of key for this client's cookie and waits for the
  // index server's answer: 0 once registered. The callback gets each change
  // of key (code 0; the code it sets in *callback_code goes back to the
  // server), and, when the watch's stream was lost and could not be
  // registered again for watch_give_up, the code that ended it (-13327 for a
  // closed stream) with an empty event; the watch is gone then. Errors:
  // -13602 when no index server serves the key's slot, -13326 when this
  // client watches key and cookie already, -13335 when no stream could be
  // made, -13336 when the call failed, -13327 when a CancelWatch of key and
  // cookie came while it was registered (the watch is not in place), else
  // the server's code, negative.
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* context) override;
  // Removes the watch from this client (so it is never registered again) and
  // tells the index server: 0 once the server confirmed; 11002 when this
  // client has no such watch (nothing is sent); 13602 "shard View need update"
  // when no index server serves the key's slot (the watch stays); 13336 when
  // the call failed; else the server's code and message.
  Error CancelWatch(const std::string& key, const std::string& cookie) override;
  // Appends the cookies of the key's watchers to *clients. Retries, with
  // pauses, while no index server serves the key's slot or the server answers
  // that the slot view is stale (-13602, -13331), each attempt routed by the
  // current view: -13310 "list watch fail" after ten attempts. 13336 when a
  // call failed; else the server's code and message.
  Error ListWatch(const std::string& key, std::vector<std::string>* clients) override;
  // Tells the key's watchers and waits until they have answered or the
  // server stops waiting for them: 0 once callback is queued, to be called
  // by Completion with (context, 0, the answers, their count), or with
  // -13337 and the last answers when the watchers did not all answer. Sends
  // up to 3 times, and polls up to 401 times, while the view is stale or the
  // server unreachable (-13602, -13336, -13331, -112), each attempt routed by
  // the current view. A failure is returned and callback is not called.
  Error NotifyKeyWatcher(const std::string& key, const void* data, int length, WatchEvent::EventType type,
                         NotifyCallback callback, void* context) override;

  // The pause after the pause *delay_ms: first_ms after none, then doubled
  // once (values below 2 * first_ms are doubled), then unchanged.
  static void Backoff(int32_t* delay_ms, int32_t first_ms = 1500);

 private:
  std::shared_ptr<OrvoServiceStub> stub_;
  std::shared_ptr<WatchRegistry> registry_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
