// The JSON form of the tree: every value a JSON string (bare numbers,
// booleans and null are read as their literals), a list without members
// written as "", four-space indentation. It carries the id maxima, the
// buckets of every non-empty level (roots, racks, hosts, attached disks) and
// their children; no version and no strategies.
#pragma once

#include <string>
#include <string_view>

#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;
struct TopologyRecordHeader;
struct TopologyStaging;

// The document of `topology` (topology_json_writer.cc). The caller holds the
// lock (shared is enough).
AnswerText TopologyToJson(const Topology& topology);

// Reads a document into *maxima (its MaxBucketId and MaxDiskId) and *staged
// (emptied first): 0, or 15 with the reason in *why (and *staged empty) when
// the text is no JSON, a member is missing, BucketTypes names no level of the
// tree or a value does not convert whole or is one the tree refuses (ids must
// fit 32 bits, disk_status must be 0, 1 or 2, the levels, a root's framework
// (x86 when the member is absent) and capacity figures as bucket_values.h
// checks them). The text is read as it is parsed,
// without a tree of it: what is kept is the buckets.
TopoErr TopologyFromJson(std::string_view text, TopologyRecordHeader* maxima,
                         TopologyStaging* staged, std::string* why);

}  // namespace dovex::orvo::store::qn
