// The key watches one client keeps registered.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovex::orvo::common::coordinator::orvoclient {

// Entry key: the watched key, "|" and the client cookie. An entry means the
// client still wants the watch; a cancel removes it. Each entry belongs to
// the one watch (its context, the owner) that WatchKey made for it, and
// holds the id of that watch's current stream, kNoStream while it has none
// (closed, not yet registered again). A stream's id is recorded as soon as
// the stream exists, before anything can close it, so that its close always
// finds it; streams, retries and registrations of an earlier watch of the
// same key and cookie find the entry another's and leave it alone. Safe for
// concurrent use; never held across a call.
class WatchTable {
 public:
  static constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();
  using Owner = const void*;

  static std::string EntryKey(const std::string& key, const std::string& cookie) { return key + "|" + cookie; }

  // Creates owner's entry, with no stream yet, unless the key and cookie are
  // watched already; the existing entry's stream id when they are.
  std::optional<uint64_t> InsertIfAbsent(const std::string& entry, Owner owner) {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    auto [it, inserted] = entries_.emplace(entry, Watch{kNoStream, owner});
    if (inserted) return std::nullopt;
    return it->second.stream_id;
  }
  // Whether the entry is there and owner's.
  bool Owns(const std::string& entry, Owner owner) const {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    auto it = entries_.find(entry);
    return it != entries_.end() && it->second.owner == owner;
  }
  // Records stream_id as owner's current stream; false when the entry is
  // gone or another's (the watch was cancelled).
  bool SetStream(const std::string& entry, Owner owner, uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    auto it = entries_.find(entry);
    if (it == entries_.end() || it->second.owner != owner) return false;
    it->second.stream_id = stream_id;
    return true;
  }
  // Marks owner's entry as having no stream when stream_id is its current
  // stream; false when it is gone, another's or holds another stream.
  bool MarkClosed(const std::string& entry, Owner owner, uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    auto it = entries_.find(entry);
    if (it == entries_.end() || it->second.owner != owner || it->second.stream_id != stream_id) return false;
    it->second.stream_id = kNoStream;
    return true;
  }
  // Removes the entry when it is owner's; returns whether it was.
  bool EraseOwned(const std::string& entry, Owner owner) {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    auto it = entries_.find(entry);
    if (it == entries_.end() || it->second.owner != owner) return false;
    entries_.erase(it);
    return true;
  }
  // Removes the entry whoever owns it (a cancel); returns whether it existed.
  bool Erase(const std::string& entry) {
    std::lock_guard<std::mutex> lock(watch_table_lock);
    return entries_.erase(entry) != 0;
  }
  // Empties the table and returns the stream ids it held.
  std::vector<uint64_t> TakeAll() {
    std::unordered_map<std::string, Watch> taken;
    {
      std::lock_guard<std::mutex> lock(watch_table_lock);
      taken.swap(entries_);
    }
    std::vector<uint64_t> ids;
    for (const auto& entry : taken) ids.push_back(entry.second.stream_id);
    return ids;
  }

 private:
  struct Watch {
    uint64_t stream_id;
    Owner owner;
  };

  mutable std::mutex watch_table_lock;
  std::unordered_map<std::string, Watch> entries_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
