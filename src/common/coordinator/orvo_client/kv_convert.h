// Conversions between the coordination API's records and the key-value
// service's messages.
#pragma once

#include "common/coordinator/op.h"
#include "common/coordinator/result.h"

namespace orvorpcpb {
class KeyValue;
class KvRangeGetRequest;
class KvRangeDeleteRequest;
}  // namespace orvorpcpb

namespace dovex::orvo::common::coordinator::orvoclient {

// Key, value, revisions and lease of a reply record (its result code is not
// read).
KeyValue ToKeyValue(const orvorpcpb::KeyValue& record);

// Fills key, range end, limit, revision, sort, the three flags and the four
// revision bounds from a get operation; leaves the request alone for any
// other operation.
void OpToRangeGetRequest(const Op& op, orvorpcpb::KvRangeGetRequest& request);

// Fills key, range end and the prev_kv and check_watch_kv flags.
void OpToRangeDeleteRequest(const Op& op, orvorpcpb::KvRangeDeleteRequest& request);

}  // namespace dovex::orvo::common::coordinator::orvoclient
