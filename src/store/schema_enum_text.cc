/*
 * Translates schema enums to text and back through one constant table per enum. TextOf scans a
 * table by value and ValueOf by text, and the public functions merely pick the table and the
 * answer for a miss. Where an enum has a parser, both directions share the table, so they cannot
 * drift apart. Scrub flags are a bit set and are joined from their own tag list.
 */
#include "store/schema_enum_text.h"

#include <iterator>

namespace dovex::orvo::store::qn {
namespace {

struct EnumText {
  int value;
  const char* text;
};

// Changing a text here changes what Str2TopoSla accepts as well as what TopoSla2Str prints, so
// text written earlier would no longer parse.
constexpr EnumText kSlaTexts[] = {
    {::store::TYPE_CAPACITY, "LevelCapacity"},
    {::store::TYPE_EFFICIENCY, "LevelEfficiency"},
    {::store::TYPE_PERFORM, "LevelPerformance"},
    {::store::TYPE_HIGHPERFORM, "LevelHighPerformance"},
    {::store::TYPE_EXTREME_HIGHPERFORM, "LevelExtreamHighPerformance"},
};

constexpr EnumText kWritePolicyTexts[] = {
    {::store::WRITE_POLICY_CONSISTENT_FIRST, "consistent"},
    {::store::WRITE_POLICY_PERFORMANCE_FIRST, "performance"},
};

constexpr EnumText kProtectPolicyTexts[] = {
    {::store::PROTECT_POLICY_EC, "EC"},
    {::store::PROTECT_POLICY_REP, "REP"},
};

constexpr EnumText kECTypeTexts[] = {
    {::store::EC_REED_SOL_VAN, "van"},
    {::store::EC_CAUCHY, "cauchy"},
    {::store::EC_HEC, "hec"},
};

constexpr EnumText kDiskTypeTexts[] = {
    {::store::TYPE_NVME_SSD, "nvme_ssd"}, {::store::TYPE_SATA_SSD, "sata_ssd"},
    {::store::TYPE_ZNS, "zns"},           {::store::TYPE_HDD, "hdd"},
    {::store::TYPE_SMR, "smr"},
};

// Tag of bit i of the scrub result flags.
constexpr const char* kScrubFlagTags[] = {"CIC", "DD", "LI", "CI", "EBC", "ELI", "EDI", "PU"};

// N is deduced from the array, so a new table row is scanned without any count to update.
// `otherwise` must not be null, since a std::string is built from it.
template <size_t N>
std::string TextOf(const EnumText (&table)[N], int value, const char* otherwise) {
  for (const EnumText& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return otherwise;
}

// Enum is deduced from `out`, which lets one body serve each parser. `*out` is written only on a
// match, so a caller's preset default survives a miss.
template <size_t N, typename Enum>
bool ValueOf(const EnumText (&table)[N], const std::string& text, Enum* out) {
  for (const EnumText& entry : table) {
    if (text == entry.text) {
      *out = static_cast<Enum>(entry.value);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TopoSla2Str(::store::PoolSLAType sla) { return TextOf(kSlaTexts, sla, ""); }

::store::PoolSLAType Str2TopoSla(const std::string& text) {
  ::store::PoolSLAType sla = ::store::TYPE_INVALID;
  // The returned bool can be dropped: on a miss `sla` still holds TYPE_INVALID.
  ValueOf(kSlaTexts, text, &sla);
  return sla;
}

std::string WritePolicyToStr(const ::store::WritePolicy& policy) {
  return TextOf(kWritePolicyTexts, policy, "");
}

std::string ProtectPolicyToStr(const ::store::ProtectPolicy& policy) {
  return TextOf(kProtectPolicyTexts, policy, "");
}

std::string ECTypeToStr(const ::store::ECType& type) {
  // "invalid" is no row of the table, so ECTypeToEnum refuses it and the fallback never reads back
  // as a type.
  return TextOf(kECTypeTexts, type, "invalid");
}

bool WRPolicyToEnum(const std::string& text, ::store::WritePolicy* out) {
  return ValueOf(kWritePolicyTexts, text, out);
}

bool ProtectPolicyToEnum(const std::string& text, ::store::ProtectPolicy* out) {
  return ValueOf(kProtectPolicyTexts, text, out);
}

bool ECTypeToEnum(const std::string& text, ::store::ECType* out) {
  return ValueOf(kECTypeTexts, text, out);
}

std::string DiskTypeToStr(::store::DiskType type) { return TextOf(kDiskTypeTexts, type, "none"); }

std::string ScrubResultFlagsToString(uint64_t flags) {
  std::string text;
  for (size_t bit = 0; bit < std::size(kScrubFlagTags); ++bit) {
    // Bit i selects tag i, so the order of kScrubFlagTags is part of the format. Flags 0x05 have
    // bits 0 and 2 set and give "CIC|LI".
    if ((flags & (uint64_t{1} << bit)) == 0) continue;
    if (!text.empty()) text += '|';
    text += kScrubFlagTags[bit];
  }
  return text;
}

}  // namespace dovex::orvo::store::qn
