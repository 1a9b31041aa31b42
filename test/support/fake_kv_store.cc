/*
 * Keeps the records in one ordered map under a single revision counter. Each public method holds
 * the mutex for its whole run, and those that serve requests return the counter as it stands when
 * they finish. Put and DeleteRange advance it at most once per call, however many records they
 * touch; reads leave it alone.
 */
#include "fake_kv_store.h"

namespace dovex::orvo::testing {

int64_t FakeKvStore::Put(const orvorpcpb::KvBatchPutRequest& request, orvorpcpb::KvBatchPutResponse* response) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++revision_;
  for (const auto& in : request.records()) {
    // A new key gets a default record here, so an empty stored key marks a creation. A key put
    // again after a delete therefore restarts at version 1 with a new create revision.
    orvorpcpb::KeyValue& stored = records_[in.key()];
    // Copied before the changes below, since stored refers to the record in the map.
    orvorpcpb::KeyValue previous = stored;
    if (stored.key().empty()) {
      stored.set_key(in.key());
      stored.set_create_revision(revision_);
    }
    stored.set_value(in.value());
    stored.set_mod_revision(revision_);
    stored.set_version(stored.version() + 1);
    if (request.prev_value()) {
      if (previous.key().empty()) previous.set_key(in.key());
      *response->add_records() = previous;
    } else {
      *response->add_records() = stored;
    }
  }
  return revision_;
}

// Takes no lock itself: callers must hold mutex_ for as long as they use the iterators.
std::pair<FakeKvStore::Map::const_iterator, FakeKvStore::Map::const_iterator> FakeKvStore::Range(
    const std::string& key, const std::string& end) const {
  if (end.empty()) {
    auto it = records_.find(key);
    return {it, it == records_.end() ? it : std::next(it)};
  }
  auto first = records_.lower_bound(key);
  if (end == std::string(1, '\0')) return {first, records_.end()};
  // Without this, key "b" with end "a" could give a last before first, and the callers' loops
  // would never meet it.
  if (end <= key) return {first, first};
  return {first, records_.lower_bound(end)};
}

int64_t FakeKvStore::GetRange(const orvorpcpb::KvRangeGetRequest& request, orvorpcpb::KvRangeGetResponse* response) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = Range(request.key(), request.range_end());
  int64_t count = 0;
  for (auto it = first; it != last; ++it) {
    // Counted before the limit applies: with 5 matches and limit 2, kvs holds 2, count is 5 and
    // more is true. A limit of 0 means no limit.
    ++count;
    if (request.count_only()) continue;
    if (request.limit() > 0 && response->kvs_size() >= request.limit()) continue;
    orvorpcpb::KeyValue* kv = response->add_kvs();
    *kv = it->second;
    if (request.keys_only()) kv->clear_value();
  }
  response->set_count(count);
  response->set_more(!request.count_only() && response->kvs_size() < count);
  return revision_;
}

int64_t FakeKvStore::Get(const orvorpcpb::KvBatchGetRequest& request, orvorpcpb::KvBatchGetResponse* response) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& key : request.keys()) {
    auto it = records_.find(key);
    if (it != records_.end()) *response->add_records() = it->second;
  }
  return revision_;
}

int64_t FakeKvStore::DeleteRange(const orvorpcpb::KvRangeDeleteRequest& request,
                                 orvorpcpb::KvRangeDeleteResponse* response) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = Range(request.key_start(), request.key_end());
  // A delete that matches nothing uses up no revision.
  if (first == last) return revision_;
  ++revision_;
  int64_t deleted = 0;
  for (auto it = first; it != last;) {
    if (request.prev_kv()) *response->add_prev_kvs() = it->second;
    it = records_.erase(it);
    ++deleted;
  }
  response->set_deleted(deleted);
  return revision_;
}

std::string FakeKvStore::Value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? std::string() : it->second.value();
}

size_t FakeKvStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

}  // namespace dovex::orvo::testing
