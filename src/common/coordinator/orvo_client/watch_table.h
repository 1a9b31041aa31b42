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

// Entry key: the watched key, "|" and the client cookie. Value: the id of the
// watch's current stream, kNoStream while it has none (closed, not yet
// registered again). An entry means the client still wants the watch; a
// cancel removes it. Safe for concurrent use; never held across a call.
class WatchTable {
 public:
  static constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();

  static std::string EntryKey(const std::string& key, const std::string& cookie) { return key + "|" + cookie; }

  std::optional<uint64_t> Find(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Creates the entry with stream_id unless it exists; the existing entry's
  // stream id when it does.
  std::optional<uint64_t> InsertIfAbsent(const std::string& entry, uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = entries_.emplace(entry, stream_id);
    if (inserted) return std::nullopt;
    return it->second;
  }
  // Marks the entry as having no stream when it holds stream_id or no stream
  // already; false when it is gone or holds another stream.
  bool MarkClosed(const std::string& entry, uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end() || (it->second != stream_id && it->second != kNoStream)) return false;
    it->second = kNoStream;
    return true;
  }
  // Overwrites the entry only when it exists; returns whether it does.
  bool SetIfPresent(const std::string& entry, uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return false;
    it->second = stream_id;
    return true;
  }
  // Returns whether the entry existed.
  bool Erase(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase(entry) != 0;
  }
  // Empties the table and returns the stream ids it held.
  std::vector<uint64_t> TakeAll() {
    std::unordered_map<std::string, uint64_t> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(entries_);
    }
    std::vector<uint64_t> ids;
    for (const auto& entry : taken) ids.push_back(entry.second);
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> entries_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
