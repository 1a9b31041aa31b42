// The in-memory key space of the fake key-value cluster, shared by all of
// its index servers, with etcd's revision bookkeeping.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvo_kv.pb.h"

namespace dovex::orvo::testing {

// Range ends as etcd has them: empty, the key alone; "\0", every key from the
// key on; otherwise [key, end). Thread-safe.
class FakeKvStore {
 public:
  // Stores each record; answers per record the stored record, or, with
  // prev_value, the record it replaced (the key alone when there was none).
  int64_t Put(const orvorpcpb::KvBatchPutRequest& request, orvorpcpb::KvBatchPutResponse* response);
  int64_t GetRange(const orvorpcpb::KvRangeGetRequest& request, orvorpcpb::KvRangeGetResponse* response);
  // The records of the keys that exist, in request order.
  int64_t Get(const orvorpcpb::KvBatchGetRequest& request, orvorpcpb::KvBatchGetResponse* response);
  int64_t DeleteRange(const orvorpcpb::KvRangeDeleteRequest& request, orvorpcpb::KvRangeDeleteResponse* response);

  // The value of key, or empty.
  std::string Value(const std::string& key) const;
  size_t size() const;

 private:
  using Map = std::map<std::string, orvorpcpb::KeyValue>;
  // [first, last) of the keys from key to end.
  std::pair<Map::const_iterator, Map::const_iterator> Range(const std::string& key, const std::string& end) const;

  mutable std::mutex mutex_;
  int64_t revision_ = 1;
  Map records_;
};

}  // namespace dovex::orvo::testing
