/*
 * Implements the shared ownership behind OpResult: case_ tells which type the untyped record
 * pointer has, and a heap-allocated count tells how many values hold it. Copies raise the count,
 * moves pass it on unchanged, and the last Release deletes both. References from the getters point
 * into the record, so they last only as long as a holder does.
 */
#include "common/coordinator/result.h"

#include <utility>

namespace dovex::orvo::common::coordinator {

OpResult& OpResult::operator=(const OpResult& other) {
  // Without this test a sole holder would delete the record before copying it.
  if (this != &other) {
    Release();
    CopyFrom(other);
  }
  return *this;
}

OpResult::OpResult(OpResult&& other) noexcept
    : case_(other.case_), record_(other.record_), count_(other.count_) {
  other.case_ = kNone;
  other.record_ = nullptr;
  other.count_ = nullptr;
}

OpResult& OpResult::operator=(OpResult&& other) noexcept {
  if (this != &other) {
    Release();
    // Release has emptied this value, so the swap leaves other empty.
    std::swap(case_, other.case_);
    std::swap(record_, other.record_);
    std::swap(count_, other.count_);
  }
  return *this;
}

void OpResult::CopyFrom(const OpResult& other) {
  if (other.case_ == kNone) return;
  case_ = other.case_;
  record_ = other.record_;
  count_ = other.count_;
  // Relaxed order is enough: other's own reference keeps the count above zero.
  if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
}

void OpResult::Own(int32_t result_case, void* record) {
  case_ = result_case;
  record_ = record;
  count_ = new std::atomic<int32_t>(1);
}

void OpResult::Release() {
  if (case_ == kNone) return;
  // With two holders the first fetch_sub returns 2 and keeps the record; the second returns 1 and
  // deletes it.
  if (count_ == nullptr || count_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete count_;
    // Needs case_ to pick the type, so the fields are reset afterwards.
    DeleteRecord();
  }
  case_ = kNone;
  record_ = nullptr;
  count_ = nullptr;
}

void OpResult::DeleteRecord() {
  switch (case_) {
    case kRange: delete static_cast<RangeResult*>(record_); break;
    case kPut: delete static_cast<PutResult*>(record_); break;
    case kDeleteRange: delete static_cast<DeleteRangeResult*>(record_); break;
    case kTxn: delete static_cast<TxnResult*>(record_); break;
    default: break;
  }
}

void* OpResult::Detach(int32_t result_case) {
  if (case_ != result_case || record_ == nullptr) return nullptr;
  void* record = record_;
  // Only the count is freed; the record passes to the caller.
  delete count_;
  case_ = kNone;
  record_ = nullptr;
  count_ = nullptr;
  return record;
}

const RangeResult& OpResult::GetRangeResult() const {
  static const RangeResult kDefault;
  return HasRangeResult() ? *static_cast<const RangeResult*>(record_) : kDefault;
}

const PutResult& OpResult::GetPutResult() const {
  static const PutResult kDefault;
  return HasPutResult() ? *static_cast<const PutResult*>(record_) : kDefault;
}

const DeleteRangeResult& OpResult::GetDeleteRangeResult() const {
  static const DeleteRangeResult kDefault;
  return HasDeleteRangeResult() ? *static_cast<const DeleteRangeResult*>(record_) : kDefault;
}

const TxnResult& OpResult::GetTxnResult() const {
  static const TxnResult kDefault;
  return HasTxnResult() ? *static_cast<const TxnResult*>(record_) : kDefault;
}

}  // namespace dovex::orvo::common::coordinator
