// Text forms of the schema enums, as the master prints them and as the admin
// commands and the topology's JSON form read them. Parsers match exactly and
// case-sensitively.
#pragma once

#include <cstdint>
#include <string>

#include "chunk_distribution_map.pb.h"
#include "quarnel.pb.h"

namespace dovex::orvo::store::qn {

// 1 "LevelCapacity", 2 "LevelEfficiency", 3 "LevelPerformance",
// 4 "LevelHighPerformance", 5 "LevelExtreamHighPerformance"; "" otherwise.
std::string TopoSla2Str(::store::PoolSLAType sla);
// The inverse of TopoSla2Str; TYPE_INVALID (0) for any other text.
::store::PoolSLAType Str2TopoSla(const std::string& text);

// 1 "consistent", 2 "performance"; "" otherwise.
std::string WritePolicyToStr(const ::store::WritePolicy& policy);
// 1 "EC", 2 "REP"; "" otherwise.
std::string ProtectPolicyToStr(const ::store::ProtectPolicy& policy);
// 0 "van", 1 "cauchy", 2 "hec"; "invalid" otherwise.
std::string ECTypeToStr(const ::store::ECType& type);

// Each parser stores the value and returns true for one of the texts above;
// any other text (also "", and "invalid") returns false and leaves `*out`
// unchanged.
bool WRPolicyToEnum(const std::string& text, ::store::WritePolicy* out);
bool ProtectPolicyToEnum(const std::string& text, ::store::ProtectPolicy* out);
bool ECTypeToEnum(const std::string& text, ::store::ECType* out);

// Media type text recorded for a disk: 0 "nvme_ssd", 1 "sata_ssd", 2 "zns",
// 3 "hdd", 4 "smr"; "none" for any other value.
std::string DiskTypeToStr(::store::DiskType type);

// Tags of the set bits 0..7 of a chunk's scrub result flags, in bit order,
// joined by "|": "CIC", "DD", "LI", "CI", "EBC", "ELI", "EDI", "PU". Bits 8
// and above are ignored; "" when none of the eight bits is set.
std::string ScrubResultFlagsToString(uint64_t flags);

}  // namespace dovex::orvo::store::qn
