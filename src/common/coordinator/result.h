// Records that key-value operations and transactions complete with. Each
// begins with the operation's error and the store revision of the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator {

// One key with its value and etcd's bookkeeping. Copies share the buffers.
struct KeyValue {
  Slice<unsigned char> key;
  Slice<unsigned char> value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;  // 0: bound to no lease
};

struct RangeResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;  // in the store's order
  bool more = false;          // the range holds more keys than were returned
  int32_t count = 0;          // keys in the range, cut to the low 32 bits
};

struct PutResult {
  Error error;
  int64_t revision = 0;
  KeyValue prev_kv;  // filled only when asked for
};

struct DeleteRangeResult {
  Error error;
  int64_t revision = 0;
  int32_t deleted = 0;
  std::vector<KeyValue> prev_kvs;
};

class OpResult;

struct TxnResult {
  Error error;
  int64_t revision = 0;
  bool succeeded = false;  // true: the compares held and the then-operations ran
  std::vector<OpResult> responses;
};

struct CompactResult {
  Error error;
  int64_t revision = 0;
};

struct BatchPutResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;
};

struct BatchGetResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;
};

// The result of one operation inside a transaction's answer. Copies share the
// record read-only through an atomic holder count; the last holder deletes it.
class OpResult {
 public:
  enum ResultCase : int32_t { kNone = 0, kRange = 1, kPut = 2, kDeleteRange = 3, kTxn = 4 };

  OpResult() = default;
  // Takes ownership of the record.
  explicit OpResult(RangeResult* r) { Own(kRange, r); }
  explicit OpResult(PutResult* r) { Own(kPut, r); }
  explicit OpResult(DeleteRangeResult* r) { Own(kDeleteRange, r); }
  explicit OpResult(TxnResult* r) { Own(kTxn, r); }

  OpResult(const OpResult& other) { CopyFrom(other); }
  OpResult& operator=(const OpResult& other);
  OpResult(OpResult&& other) noexcept;
  OpResult& operator=(OpResult&& other) noexcept;
  ~OpResult() { Release(); }

  // Shares other's record; meant for an empty target.
  void CopyFrom(const OpResult& other);
  // Drops this holder's reference; the value is empty afterwards.
  void Release();

  int32_t GetResultCase() const { return case_; }
  bool HasRangeResult() const { return case_ == kRange && record_ != nullptr; }
  bool HasPutResult() const { return case_ == kPut && record_ != nullptr; }
  bool HasDeleteRangeResult() const { return case_ == kDeleteRange && record_ != nullptr; }
  bool HasTxnResult() const { return case_ == kTxn && record_ != nullptr; }

  // The held record, or a shared default record when the case differs.
  const RangeResult& GetRangeResult() const;
  const PutResult& GetPutResult() const;
  const DeleteRangeResult& GetDeleteRangeResult() const;
  const TxnResult& GetTxnResult() const;

  // Hand the record to the caller, who owns it afterwards; null when the case
  // differs. Only a value that no copy shares may hand its record out.
  RangeResult* ReleaseRangeResult() { return static_cast<RangeResult*>(Detach(kRange)); }
  PutResult* ReleasePutResult() { return static_cast<PutResult*>(Detach(kPut)); }
  DeleteRangeResult* ReleaseDeleteRangeResult() {
    return static_cast<DeleteRangeResult*>(Detach(kDeleteRange));
  }
  TxnResult* ReleaseTxnResult() { return static_cast<TxnResult*>(Detach(kTxn)); }

 private:
  void Own(int32_t result_case, void* record);
  void* Detach(int32_t result_case);
  void DeleteRecord();

  int32_t case_ = kNone;
  void* record_ = nullptr;
  std::atomic<int32_t>* count_ = nullptr;
};

}  // namespace dovex::orvo::common::coordinator
