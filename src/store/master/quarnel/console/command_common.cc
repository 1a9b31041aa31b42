/*
 * Parses and checks the option map of a console command before a handler acts on it. The number
 * readers return nothing for bad text, so a handler can't mistake it for a value; the key checks
 * produce the answer text themselves. Because the map is ordered by key, the first error reported
 * depends on the key order and not on the order in which the operator typed the options.
 */
#include "store/master/quarnel/console/command_common.h"

#include <charconv>
#include <ostream>

#include "common/byte_size_text.h"
#include "common/text_list.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/bucket_values.h"
#include "store/master/quarnel/topology/topology_types.h"
#include "store/master/quarnel/topology/vdisk_texts.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {

// Parsed as signed, so the upper bound is 2147483647: "2147483647" is returned, while "2147483648"
// makes from_chars report out of range and gives nothing. Ids above that bound need IdParam.
std::optional<uint32_t> DecimalValue(const std::string& text) {
  if (!common::IsPlainDecimal(text)) return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> DecimalParam(const CommandParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return DecimalValue(it->second);
}

// An absent key and a bad id both give nothing; a handler that must tell them apart has to test
// for the key first.
std::optional<uint32_t> IdParam(const CommandParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return BucketIdAllocator::IdOfText(it->second);
}

std::string UnknownKeyAnswer(const CommandParams& params,
                             std::initializer_list<const char*> accepted) {
  for (const auto& [key, value] : params) {
    bool known = false;
    // key is a std::string, so this compares the text and not the pointers.
    for (const char* name : accepted) known |= key == name;
    if (!known) return "parameter: " + key + " is not exist";
  }
  return "";
}

bool CheckMandatoryParam(const CommandParams& params, const std::string& key,
                         std::string* reply) {
  if (params.count(key) != 0) return true;
  *reply = "Error: parameter(" + key + ") is mandatory, please see help.";
  return false;
}

bool CheckParamKeys(const CommandParams& params, const std::set<std::string>& accepted,
                    std::ostream& os) {
  bool all_accepted = true;
  for (const auto& entry : params) {
    if (accepted.count(entry.first) != 0) continue;
    // The heading is written once, before the first refused key. With "a" and "b" refused the
    // output is "Invalid argument(s): a b ", and with none refused os stays untouched.
    if (all_accepted) os << "Invalid argument(s): ";
    os << entry.first << ' ';
    all_accepted = false;
  }
  return all_accepted;
}

bool IsJsonFormat(const CommandParams& params) {
  const auto it = params.find("format");
  if (it == params.end()) return false;
  return it->second == "json" || it->second == "Json" || it->second == "JSON";
}

void ParseBoolParam(const std::string& value, bool* flag) {
  *flag = value == "true" || value == "True" || value == "TRUE";
}

std::ostream& PrintByteSize(std::ostream& os, uint64_t bytes) {
  return os << common::FormatByteSize(bytes);
}

// Checks only the values of options that are present; a missing or unknown key passes here and
// needs the other checks. An empty answer means no objection, and the first bad value ends the
// loop.
std::string CommandHandle::CheckTopologyParams(const CommandParams& params) {
  for (const auto& [key, value] : params) {
    if (key == "ctype" && !IsChildLevel(Str2BucketType(value))) return "unknown child type";
    if (key == "fault_lvl" && !IsFaultLevel(Str2BucketType(value))) return "unknown fault level";
    if (key == "ptype" && Str2BucketType(value) == kBucketUnknown) return "unknown parent type";
    if (key == "sla" && !IsServiceLevel(Str2TopoSla(value))) return "invalud SLA";
    if ((key == "addr" || key == "qna_addr") && !IsEndpointText(value)) {
      return kInvalidAddress;
    }
  }
  return "";
}

}  // namespace dovex::orvo::store::qn
