// A change the master keeps in several records, written as one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dovex::orvo::store {

// One change kept in several records: every (key, value) of `records`, put
// in one transaction, so that all are stored or none is. With a guard key,
// only while that key was last written at `guard_revision` (0: it does not
// exist): a write that reaches the store late, after a later one, then
// changes nothing.
struct RecordWrite {
  std::vector<std::pair<std::string, std::string>> records;
  std::string guard_key;  // empty: no guard
  int64_t guard_revision = 0;
};

// What a RecordWrite came to: stored (at `revision`), refused by its guard
// (the guard key was last written at `revision`), or failed (`error`, the
// store's text, non-empty in both failures).
struct RecordWriteResult {
  bool stored = false;
  bool guard_failed = false;
  int64_t revision = 0;
  int code = 0;  // the store's error code when failed
  std::string error;
};
using RecordWriteDone = std::function<void(const RecordWriteResult& result)>;

}  // namespace dovex::orvo::store
