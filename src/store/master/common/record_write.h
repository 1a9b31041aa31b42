// A change the master keeps in several records, written as one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dovex::orvo::store {

// The answer to a change whose write ended without the store's answer: the
// write may still land, or may have landed.
inline constexpr char kStoreDidNotAnswer[] = "The store did not answer: the change may be stored.";

// How a write the caller waited for ended: the store holds it, the store
// does not hold it (refused, or never sent), or no answer told (it may have
// landed or may still land).
enum class StoreOutcome { kStored, kRefused, kUnknown };

// One change kept in several records: every (key, value) of `records` put
// and every key of `deletions` deleted, in one transaction, so that all are
// stored or none is. With a guard key, only while that key was last written
// at `guard_revision` (0: it does not exist): a write that reaches the store
// late, after a later one, then changes nothing.
struct RecordWrite {
  std::vector<std::pair<std::string, std::string>> records;
  std::string guard_key{};  // empty: no guard
  int64_t guard_revision = 0;
  std::vector<std::string> deletions{};

  // The value this write puts under its guard key; null when it puts none.
  const std::string* GuardValue() const {
    for (const auto& [key, value] : records) {
      if (key == guard_key) return &value;
    }
    return nullptr;
  }
};

// What a RecordWrite came to, one of:
//   - stored (at `revision`);
//   - refused by its guard: the guard key was last written at `revision` (0:
//     it does not exist) and holds `guard_value` (when `guard_present`);
//     `superseded` when a later write of the same writer is stored there
//     (guarded_record.h);
//   - unanswered (`unknown`): the store did not answer, so the write may
//     still land or may have landed;
//   - refused by the store or before it was sent (`error`).
// `error`, the store's text, is non-empty in every case but stored.
struct RecordWriteResult {
  bool stored = false;
  bool guard_failed = false;
  bool superseded = false;
  bool unknown = false;
  int64_t revision = 0;
  int code = 0;  // the store's error code when failed
  std::string error;
  bool guard_present = false;
  std::string guard_value;
};
using RecordWriteDone = std::function<void(const RecordWriteResult& result)>;

}  // namespace dovex::orvo::store
