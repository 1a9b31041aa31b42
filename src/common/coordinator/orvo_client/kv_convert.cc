/*
 * Copies fields between the coordination API's records and the service's messages: reply records
 * become KeyValue, get and delete operations become requests. The request functions set neither
 * shard number nor view version, which OrvoKV fills in itself.
 */
#include "common/coordinator/orvo_client/kv_convert.h"

#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

KeyValue ToKeyValue(const orvorpcpb::KeyValue& record) {
  KeyValue kv;
  // Pointer and length are passed together, so a key or value with zero bytes inside keeps its
  // full size.
  kv.key = Slice<unsigned char>(record.key().data(), static_cast<int32_t>(record.key().size()));
  kv.value = Slice<unsigned char>(record.value().data(), static_cast<int32_t>(record.value().size()));
  kv.create_revision = record.create_revision();
  kv.mod_revision = record.mod_revision();
  kv.version = record.version();
  kv.lease = record.lease();
  return kv;
}

void OpToRangeGetRequest(const Op& op, orvorpcpb::KvRangeGetRequest& request) {
  if (!op.IsGet()) return;
  request.set_key(op.Key().string());
  request.set_range_end(op.Range().string());
  request.set_limit(op.Limit());
  request.set_revision(op.Rev());
  // The casts carry the numbers over unchanged, so the API's and the message's sort enums must
  // number their values alike.
  request.set_sort_order(static_cast<orvorpcpb::KvRangeGetRequest::SortOrder>(op.SortOrder()));
  request.set_sort_target(static_cast<orvorpcpb::KvRangeGetRequest::SortTarget>(op.SortTarget()));
  request.set_serializable(op.IsSerializable());
  request.set_keys_only(op.IsKeysOnly());
  request.set_count_only(op.IsCountOnly());
  request.set_min_mod_revision(op.MinModRev());
  request.set_max_mod_revision(op.MaxModRev());
  request.set_min_create_revision(op.MinCreateRev());
  request.set_max_create_revision(op.MaxCreateRev());
}

void OpToRangeDeleteRequest(const Op& op, orvorpcpb::KvRangeDeleteRequest& request) {
  request.set_key_start(op.Key().string());
  request.set_key_end(op.Range().string());
  request.set_prev_kv(op.IsPrevKV());
  request.set_check_watch_kv(op.IsCheckWatchKV());
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
