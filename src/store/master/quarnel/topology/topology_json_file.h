// Reading a topology JSON file that an operator names on the console. The
// file is checked before it is parsed: only a regular file (never a
// directory, a FIFO or a device, which could block or fail mid-read), no
// larger than a topology ever needs, nested no deeper than the document's own
// shape and with no more values than its bucket bound allows, so that the
// recursive parser can neither overflow the stack nor grow without bound.
// Touches no tree: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/master/quarnel/topology/topology_record.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

// A parsed document: its MaxBucketId and MaxDiskId (in max_bucket_id and
// max_disk_id) and its buckets.
struct TopologyJsonDocument {
  TopologyRecordHeader maxima;
  TopologyStaging staged;
};

// The deepest nesting of a topology document: the document, a level's
// array, a bucket, its "children" array and one child's object.
inline constexpr int kTopologyJsonDepth = 5;
// The dump writes about 600 bytes per bucket (a disk with a uuid name, the
// longest IPv4 addresses and a state, and its entry in its host's
// "children"); 1 KiB per bucket leaves room for names and addresses 400
// bytes longer: 256 MiB for kMaxBucketsPerChange buckets.
inline constexpr size_t kTopologyJsonBytesPerBucket = 1024;
inline constexpr size_t kMaxTopologyJsonBytes =
    size_t{kMaxBucketsPerChange} * kTopologyJsonBytesPerBucket;
// Values (and separators) one bucket takes at most: a disk's thirteen
// members, and its entry in its parent's "children".
inline constexpr size_t kTopologyJsonItemsPerBucket = 16;

// Reads and parses the file `path` into *doc: 0, or 15 with the reason in
// *why (the file is no regular file, too large or unreadable, the text is
// no JSON, nested too deep or too long, a member is missing, a value does
// not convert, an id is 0 or above 4294967294, or the document holds more
// than kMaxBucketsPerChange buckets). Never throws.
TopoErr ReadTopologyJsonFile(const std::string& path, TopologyJsonDocument* doc,
                             std::string* why);

// The shape check alone, on a document's text: true when it nests no deeper
// than kTopologyJsonDepth and holds no more values than the bucket bound
// allows; false with the reason in *why.
bool CheckTopologyJsonShape(const std::string& text, std::string* why);

}  // namespace dovex::orvo::store::qn
