// A batch cut into one request per slot: its keys grouped by slot, and the
// join that completes the batch's future once every slot has answered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/coordinator/future.h"

namespace dovex::orvo::common::coordinator::orvoclient {

// Positions of the keys of one slot, in input order.
struct SlotGroup {
  int32_t slot;
  std::vector<size_t> positions;
};

// The keys' positions grouped by slot_of(key), groups in the order of their
// first key.
template <typename Keys, typename SlotOf>
std::vector<SlotGroup> GroupBySlot(const Keys& keys, SlotOf slot_of) {
  std::vector<SlotGroup> groups;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int32_t slot = slot_of(keys[i]);
    auto it = std::find_if(groups.begin(), groups.end(), [slot](const SlotGroup& g) { return g.slot == slot; });
    if (it == groups.end()) it = groups.insert(groups.end(), SlotGroup{slot, {}});
    it->positions.push_back(i);
  }
  return groups;
}

// Result is a record with `error`, `revision` and `kvs`. The batch's result
// holds the parts' records in part order and the highest revision; when a
// part failed, only the error of the first failed part.
template <typename Result>
class BatchJoin {
 public:
  explicit BatchJoin(size_t parts) : parts_(parts), left_(parts) {}

  future::Future<Result> GetFuture() const { return promise_.GetFuture(); }

  // Records part i; the last part to arrive completes the future on its thread.
  void Complete(size_t i, Result part) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parts_[i] = std::move(part);
      if (--left_ != 0) return;
    }
    Result all;
    for (Result& part : parts_) {
      if (part.error.HasError()) {
        all.error = part.error;
        all.kvs.clear();
        break;
      }
      all.revision = std::max(all.revision, part.revision);
      for (auto& kv : part.kvs) all.kvs.push_back(std::move(kv));
    }
    promise_.SetResult(std::move(all));
  }

 private:
  std::mutex mutex_;
  std::vector<Result> parts_;
  size_t left_;
  future::Promise<Result> promise_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
