/*
 * Turns an operator's key/value options into a checked level-1 strategy, and writes a strategy
 * back out as options. BuildStrategyFromArgs reads the keys one after another and stops at the
 * first one refused, leaving the reason in the message. It hands the data and parity counts to a
 * helper, which for erasure coding runs them through a table of limits per code. The output
 * strategy is assigned after the last check, so a refusal leaves it untouched. No state is kept
 * between calls.
 */
#include "store/master/quarnel/topology/strategy_rules.h"

#include <charconv>
#include <cstdint>
#include <functional>

#include "chunk_distribution_map.pb.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// Both bounds are in bytes and apply to a nonzero stripe unit; 0 skips them.
constexpr uint32_t kMaxStripeUnit = 1048576;
constexpr uint32_t kStripeUnitAlign = 4096;

// An absent key and a key with an empty value look the same to callers; where the difference
// matters, args.count is asked first, as for EC_type.
std::string ArgText(const TopologyArgs& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// One limit of an erasure code: refused when `broken(data, crc)` holds.
struct EcLimit {
  ::store::ECType type;
  // Returns true when the limit is violated, not when it is met. All rows share this signature so
  // that they fit in one table, even if a row ignores some of the arguments.
  std::function<bool(int32_t data, int32_t crc, const std::string& framework)> broken;
  const char* text;
};

// Rows are tried in this order and the first violated one supplies the message, so a row with a
// narrower condition can rely on those above it. For example, van with crc 4 and data 22 passes
// the first row (4 is not above 4) and is refused by the second, since 22 > 21.
const EcLimit kEcLimits[] = {
    {::store::EC_REED_SOL_VAN, [](int32_t, int32_t crc, const std::string&) { return crc > 4; },
     "EC_type=van, crc_num must config: <= 4"},
    {::store::EC_REED_SOL_VAN,
     [](int32_t data, int32_t crc, const std::string&) { return crc == 4 && data > 21; },
     "EC_type=van, crc_num=4, data_num must config: <= 21"},
    {::store::EC_REED_SOL_VAN,
     [](int32_t data, int32_t crc, const std::string&) { return crc < 4 && data > 24; },
     "EC_type=van, crc_num<4, data_num must config: <= 24"},
    {::store::EC_CAUCHY, [](int32_t data, int32_t, const std::string&) { return data > 24; },
     "EC_type=cauchy, data_num must config: <= 24"},
    {::store::EC_CAUCHY, [](int32_t, int32_t crc, const std::string&) { return crc > 5; },
     "EC_type=cauchy, crc_num must config: <= 5"},
    {::store::EC_HEC, [](int32_t, int32_t, const std::string& fw) { return fw == "x86"; },
     "framework=x86, nonsupport hec"},
    {::store::EC_HEC,
     [](int32_t data, int32_t crc, const std::string&) { return crc == 1 && data > 25; },
     "EC_type=hec, crc_num=1, data_num must config: <= 25"},
    {::store::EC_HEC,
     [](int32_t data, int32_t crc, const std::string&) {
       // A list of permitted values rather than a range: data 6 passes, while 5 and 7 are refused
       // although they lie between permitted values.
       return crc == 2 && data != 2 && data != 4 && data != 6 && data != 8;
     },
     "EC_type=hec, crc_num=2, data_num must config: 2 or 4 or 6 or 8"},
    {::store::EC_HEC,
     [](int32_t data, int32_t crc, const std::string&) {
       return crc == 3 && data != 8 && data != 12 && data != 20;
     },
     "EC_type=hec, crc_num=3, data_num must config: 8 or 12 or 20"},
    {::store::EC_HEC,
     [](int32_t data, int32_t crc, const std::string&) { return crc == 4 && data != 25; },
     "EC_type=hec, crc_num=4, data_num must config: 25"},
    {::store::EC_HEC, [](int32_t, int32_t crc, const std::string&) { return crc < 1 || crc > 4; },
     "EC_type=hec, crc_num must config: <= 4"},
};

// Returning false lets a caller record the reason and leave in a single return statement.
bool Refuse(std::string* message, const std::string& text) {
  *message = text;
  return false;
}

// The data and parity counts of a REP or EC strategy; sets *ec_type for EC.
bool CheckShardCounts(const TopologyArgs& args, ::store::ProtectPolicy policy,
                      const std::string& framework, int32_t data, int32_t crc,
                      ::store::ECType* ec_type, std::string* message) {
  // Replication does not read the EC_type key. It still gets a fixed code, so the strategy's
  // EC_type field holds a defined value. Here data must be 1 and crc runs from 0 to 5.
  if (policy == ::store::PROTECT_POLICY_REP) {
    if (data != 1) return Refuse(message, "ProtectPolicy=REP, data_num must config: = 1");
    if (crc < 0 || crc > 5) return Refuse(message, "ProtectPolicy=REP, crc_num must config: <= 5");
    *ec_type = ::store::EC_REED_SOL_VAN;
    return true;
  }
  if (data <= 0 || crc <= 0) {
    return Refuse(message, "ProtectPolicy=EC, data_num and crc_num must config: > 0");
  }
  // Asked separately from the conversion below so that a missing key and an unknown code give
  // different messages.
  if (args.count("EC_type") == 0) {
    return Refuse(message, "ProtectPolicy=EC, must config EC_type=van|cauchy|hec");
  }
  if (!ECTypeToEnum(ArgText(args, "EC_type"), ec_type)) {
    return Refuse(message, "EC_type is not exist, must config EC_type=van|cauchy|hec");
  }
  // The type test comes first, so a predicate is run just for the code that was chosen.
  for (const EcLimit& limit : kEcLimits) {
    if (limit.type == *ec_type && limit.broken(data, crc, framework)) {
      return Refuse(message, limit.text);
    }
  }
  return true;
}

}  // namespace

// Splits off the last character as a possible unit, checks the characters before it, then converts
// and scales. "64K" gives 64 * 1024 = 65536, and "4096" has no unit and is taken as bytes.
uint32_t ParseStripeUnitSize(const std::string& text) {
  if (text.empty()) return 0;
  const std::string digits = text.substr(0, text.size() - 1);
  // This covers all characters but the last, which the switch judges. A sign, blank or decimal
  // point here makes the text unparsable.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t multiplier = 1;
  std::string number = digits;
  switch (text.back()) {
    case 'K':
    case 'k':
      multiplier = 1024;
      break;
    case 'M':
    case 'm':
      multiplier = 1048576;
      break;
    default:
      if (text.back() < '0' || text.back() > '9') return 0;
      // The last character is a digit, so it belongs to the number and goes back in.
      number = text;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A unit with no digits, such as "K", leaves an empty number, which from_chars reports as an
  // error, so the result is 0.
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  // Anything beyond 32 bits is no valid unit: keep it large enough to refuse.
  if (value > UINT32_MAX || value * multiplier > UINT32_MAX) return UINT32_MAX;
  // The value is at most 32 bits wide by now and the largest multiplier is 1048576, so the 64-bit
  // product cannot wrap. "4096M" comes to 4294967296, one above the 32-bit maximum, and has
  // already been returned as UINT32_MAX, which BuildStrategyFromArgs refuses as too large.
  return static_cast<uint32_t>(value * multiplier);
}

std::optional<int32_t> ArgAsInt(const TopologyArgs& args, const std::string& key) {
  const std::string text = ArgText(args, key);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters such as "3x". from_chars takes a leading minus but
  // neither a plus nor blanks, so "-3" is a number while "+3" and " 3" are not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> ArgAsId(const TopologyArgs& args, const std::string& key) {
  return BucketIdAllocator::IdOfText(ArgText(args, key));
}

bool BuildStrategyFromArgs(const TopologyArgs& args, const std::string& framework,
                           StrategyInfo* out, std::string* message) {
  const std::optional<int32_t> level = ArgAsInt(args, "level");
  if (!level || *level != 1) return Refuse(message, "level config error, expect level=1");
  const BucketType fault_domain = Str2BucketType(ArgText(args, "fault_domain"));
  if (fault_domain == kBucketUnknown) return Refuse(message, "fault_domain config error");
  ::store::ProtectPolicy policy;
  if (!ProtectPolicyToEnum(ArgText(args, "protect_policy"), &policy)) {
    return Refuse(message, "protect_policy config error, must congig: REP or EC");
  }
  ::store::WritePolicy wr_policy;
  if (!WRPolicyToEnum(ArgText(args, "wr_policy"), &wr_policy)) {
    return Refuse(message, "wr_policy config error, must config: consistent or performance");
  }
  const std::optional<int32_t> data = ArgAsInt(args, "data_num");
  if (!data) return Refuse(message, "parameter: data_num is error");
  const std::optional<int32_t> crc = ArgAsInt(args, "crc_num");
  if (!crc) return Refuse(message, "parameter: crc_num is error");
  ::store::ECType ec_type = ::store::EC_REED_SOL_VAN;
  // The counts must be accepted before degrade_size is read, because its range is computed from
  // them.
  if (!CheckShardCounts(args, policy, framework, *data, *crc, &ec_type, message)) return false;

  const std::optional<int32_t> degrade = ArgAsInt(args, "degrade_size");
  // With data 4 and crc 2 the accepted values are 4, 5 and 6.
  if (!degrade || *degrade < *data || *degrade > *data + *crc) {
    return Refuse(message,
                  "degrade_size config error, must config:(data_num <= degrade_size <= data_num + "
                  "crc_num)");
  }
  const uint32_t stripe_unit = ParseStripeUnitSize(ArgText(args, "stripe_unit_size"));
  // "6K" is 6144 and leaves a remainder of 2048, so it is refused; "2M" is a multiple but exceeds
  // the maximum.
  if (stripe_unit != 0 && (stripe_unit > kMaxStripeUnit || stripe_unit % kStripeUnitAlign != 0)) {
    return Refuse(message,
                  "stripe_unit_size config error, must config: Integer multiples of 4K and <= 1M");
  }
  // The comparison is exact: an absent key, "ON" or "1" all mean off.
  const bool folding = ArgText(args, "auto_folding") == "on";
  if (folding && fault_domain == kBucketDisk) {
    return Refuse(message, "disk fault domain don't support auto folding.");
  }

  StrategyInfo info;
  info.fault_domain = fault_domain;
  info.protect_policy = policy;
  info.EC_type = ec_type;
  info.wr_policy = wr_policy;
  info.level = 1;
  // The narrowing here and below loses nothing for replication or the codes listed in kEcLimits:
  // data is at most 25, crc at most 5, and degrade_size at most their sum.
  info.data_num = static_cast<uint8_t>(*data);
  info.crc_num = static_cast<uint8_t>(*crc);
  if (policy == ::store::PROTECT_POLICY_EC) {
    info.min_authority_size = static_cast<uint8_t>(*data);
  } else {
    // An erasure code takes its data count here. Replication takes 1 when consistency comes first
    // and 2 under the other write policy.
    info.min_authority_size = wr_policy == ::store::WRITE_POLICY_CONSISTENT_FIRST ? 1 : 2;
  }
  info.degrade_size = static_cast<uint8_t>(*degrade);
  info.folding_size = folding ? 1 : 0;
  info.stripe_unit_size = stripe_unit;
  *out = info;
  return true;
}

void WriteStrategyToArgs(const StrategyInfo& info, TopologyArgs* args) {
  (*args)["fault_domain"] = BucketType2Str(info.fault_domain);
  (*args)["protect_policy"] = ProtectPolicyToStr(info.protect_policy);
  (*args)["EC_type"] = ECTypeToStr(info.EC_type);
  (*args)["wr_policy"] = WritePolicyToStr(info.wr_policy);
  (*args)["data_num"] = std::to_string(info.data_num);
  (*args)["crc_num"] = std::to_string(info.crc_num);
  (*args)["stripe_unit_size"] = std::to_string(info.stripe_unit_size);
  (*args)["degrade_size"] = std::to_string(info.degrade_size);
  // The key is written just for folding that is on, because BuildStrategyFromArgs reads an absent
  // key as off.
  if (info.folding_size == 1) (*args)["auto_folding"] = "on";
}

}  // namespace dovex::orvo::store::qn
