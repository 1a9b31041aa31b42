#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/console_request.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/topology/vdisk_texts.h"  // IsValidBucketName, IsEndpointText

// What every admin command handler shares: its parameters, how it answers, and
// the checks and printers several handlers use.
namespace dovex::orvo::store::qn {

// Option key -> value of one console command, keys in byte order.
using CommandParams = common::console::CommandParams;

// The reply of the topology and disk commands to a missing key, a number
// that is not decimal or an id outside the id space.
inline constexpr char kParamsIncomplete[] = "parameters are not complete, please see help.";
// The reply to a disk or host address that is not ip:port (IsEndpointText).
inline constexpr char kInvalidAddress[] = "invalid IP Address(format: ip:port)";
// Ids are never reused: once the highest id is handed out, nothing more is added.
inline constexpr char kNoFreeId[] = "no free id: every id up to 4294967294 has been handed out";

// The value of `text` when it is a plain decimal (common::IsPlainDecimal:
// digits only, no leading zero) and fits a signed 32-bit integer; nothing
// when it does not.
std::optional<uint32_t> DecimalValue(const std::string& text);
// The same for the value of `key`; nothing when it is absent.
std::optional<uint32_t> DecimalParam(const CommandParams& params, const std::string& key);
// The bucket or disk id the value of `key` gives: a plain decimal up to
// 4294967294, the highest id (BucketIdAllocator::IdOfText); nothing when it
// is absent or outside the id space.
std::optional<uint32_t> IdParam(const CommandParams& params, const std::string& key);

// True when the parameters hold `key`.
inline bool HasParam(const CommandParams& params, const std::string& key) {
  return params.count(key) != 0;
}

// "parameter: <key> is not exist" for the first key (in key order) outside
// `accepted`; "" when every key is accepted.
std::string UnknownKeyAnswer(const CommandParams& params,
                             std::initializer_list<const char*> accepted);

// True when `key` is present; else *reply = "Error: parameter(<key>) is
// mandatory, please see help." and false.
bool CheckMandatoryParam(const CommandParams& params, const std::string& key,
                         std::string* reply);

// True when every key is accepted (an empty map is); else writes
// "Invalid argument(s): " and each refused key followed by a blank, in key
// order, to `os` and returns false.
bool CheckParamKeys(const CommandParams& params, const std::set<std::string>& accepted,
                    std::ostream& os);

// "format" present with the value json, Json or JSON.
bool IsJsonFormat(const CommandParams& params);

// *flag = value is exactly true, True or TRUE; always written.
void ParseBoolParam(const std::string& value, bool* flag);

// A human-readable size: "1023 B", "1 KiB", "1.50 KiB", "1024.0 KiB",
// "931.32 GiB", "16.00 EiB": a whole number for an exact multiple of the unit,
// else at most 2 decimals and at most 10 characters.
std::ostream& PrintByteSize(std::ostream& os, uint64_t bytes);

}  // namespace dovex::orvo::store::qn
