// The watch component of a coordination client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/op.h"
#include "common/coordinator/result.h"

namespace dovex::orvo::common::coordinator {

// One change of one key.
struct Event {
  enum EventType : int32_t { kNone = 0, kPut = 1, kDelete = 2 };
  EventType type = kNone;
  KeyValue kv;
  KeyValue prev_kv;  // filled when the watch asked for it
};

// What one watch response becomes.
struct WatchResult {
  Error error;
  int64_t revision = 0;
  std::vector<Event> events;
  int64_t compact_revision = 0;  // non-zero: the start revision was compacted away
  bool canceled = false;
  bool created = false;
  Error aux_error;
  std::string cancel_reason;
};

// Event of the key-service watch operations (WatchKey and the rest), which only
// the key-service backend serves.
struct WatchEvent {
  enum EventType : int32_t { kNone = 0, kPut = 1, kDelete = 2 };
  EventType type = kNone;
  std::string key;
  std::string value;
  std::string prev_value;
};

// One watcher's answer to a notification: its client cookie and the code its
// watch callback set.
struct NotifyResult {
  std::string client_cookie;
  int32_t result = 0;
};

using WatchKeyCallback = void (*)(void* context, int code, std::string key, std::string cookie,
                                  const WatchEvent& event, int* callback_code);
using NotifyCallback = void (*)(void* context, int code, std::vector<NotifyResult> results,
                                int count);

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Watches key (a range or prefix through the options); callback receives
  // every response that carries events, one at a time. Returns the watch id
  // (positive) once the store has confirmed the watch, or -1.
  virtual int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                        std::vector<OpOption> opts) = 0;
  virtual Error Close(int64_t watch_id) = 0;
  // Cancels every watch.
  virtual Error Close() = 0;

  virtual Error WatchKey(const std::string& key, const std::string& cookie,
                         WatchKeyCallback callback, void* context) = 0;
  virtual Error CancelWatch(const std::string& key, const std::string& cookie) = 0;
  virtual Error ListWatch(const std::string& key, std::vector<std::string>* clients) = 0;
  virtual Error NotifyKeyWatcher(const std::string& key, const void* data, int length,
                                 WatchEvent::EventType type, NotifyCallback callback,
                                 void* context) = 0;
};

}  // namespace dovex::orvo::common::coordinator
