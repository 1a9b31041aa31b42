// The key-value component of a coordination client.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "common/coordinator/future.h"
#include "common/coordinator/op.h"
#include "common/coordinator/result.h"

namespace dovex::orvo::common::coordinator {

class Txn;

// Option type of Compact; none is defined.
struct CompactOption {};

// Every operation returns at once; its future completes when the store has
// answered, with every store failure inside the result's error. Safe for
// concurrent calls from any thread.
class KV {
 public:
  virtual ~KV() = default;

  virtual future::Future<PutResult> Put(const Slice<unsigned char>& key,
                                        const Slice<unsigned char>& value,
                                        std::initializer_list<OpOption> opts = {}) = 0;
  // Not offered by default: completes at once with code 11834.
  virtual future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                                  std::initializer_list<OpOption> opts = {});
  virtual future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                          std::initializer_list<OpOption> opts = {}) = 0;
  // Up to limit versions of one key, newest first; blocks the caller for each
  // read, so it must not run on a completion thread of the same client.
  virtual future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                                      std::initializer_list<OpOption> opts = {}) = 0;
  // Not offered by default: completes at once with code 11834.
  virtual future::Future<BatchGetResult> BatchGet(const std::vector<Slice<unsigned char>>& keys,
                                                  std::initializer_list<OpOption> opts = {});
  virtual future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                                   std::initializer_list<OpOption> opts = {}) = 0;
  virtual future::Future<CompactResult> Compact(int revision,
                                                std::initializer_list<CompactOption> opts = {}) = 0;
  // op must be a transaction operation (Op::OpTxn).
  virtual future::Future<OpResult> Do(const Op& op) = 0;
  virtual std::unique_ptr<Txn> BeginTxn() = 0;
};

}  // namespace dovex::orvo::common::coordinator
