// The rules a protection strategy given by an operator must satisfy, and the
// conversions between a strategy and the console's key/value form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "store/master/quarnel/topology/strategy_info.h"

namespace dovex::orvo::store::qn {

// Option key -> value, as the policy commands pass them.
using TopologyArgs = std::map<std::string, std::string>;

// Bytes of a stripe-unit text: "4K"/"4k" (x 1024), "1M"/"1m" (x 1048576) or
// plain digits; 0 for an empty or unparsable text (which the rules accept as
// "no stripe unit").
uint32_t ParseStripeUnitSize(const std::string& text);

// The decimal value of args[key] as a signed 32-bit number; nothing when the
// key is absent (read as "") or the text is not a whole number in range.
std::optional<int32_t> ArgAsInt(const TopologyArgs& args, const std::string& key);
// The bucket id args[key] gives (BucketIdAllocator::IdOfText); nothing when
// the key is absent or the text is no id.
std::optional<uint32_t> ArgAsId(const TopologyArgs& args, const std::string& key);

// Checks the strategy keys of `args` (level, fault_domain, protect_policy,
// wr_policy, data_num, crc_num, EC_type, degrade_size, stripe_unit_size,
// auto_folding) for a root whose framework is `framework`, in the rule
// order, and builds the level-1 strategy. False with the first broken rule's
// text in *message (e.g. "EC_type=van, crc_num=4, data_num must config: <=
// 21", "framework=x86, nonsupport hec").
bool BuildStrategyFromArgs(const TopologyArgs& args, const std::string& framework,
                           StrategyInfo* out, std::string* message);

// Writes the strategy's settings into `args` in the forms
// BuildStrategyFromArgs reads, so that it re-creates the same strategy.
void WriteStrategyToArgs(const StrategyInfo& info, TopologyArgs* args);

}  // namespace dovex::orvo::store::qn
