// The console's commands on the cluster as a whole: "leader inquiry",
// "autobuild", "auto balance" and "reliability improve". Numbers are read
// whole: a value with other characters, beyond its range or beyond 32 bits
// is refused with the command's error text, never cut down.
#include <limits>
#include <string>

#include "common/text_list.h"
#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pool/pool_text.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

// Handles four cluster-wide console commands and supplies the table rows that lead to them. A
// handler answers a help request first, then checks its parameters and calls the topology, the
// leader source or the balance pass. Every early return carries its own reply, which keeps the
// call answered exactly once. The leader inquiry finishes later, from a callback; the other three
// reply before they return. The small helpers above the handlers read on/off values and lay out
// the leader answer as text or JSON.
constexpr char kLeaderInquiryHelp[] = "cmd: leader inquiry {--format=json}";
constexpr char kAutoBuildHelp[] = "cmd: autobuild <--root_num=int(>=1)> <--rack_num=int>";
constexpr char kAutoBalanceHelp[] =
    "cmd: auto balance {--switch=on|off} {--expand_pg=true|false} "
    "{--single_migration_pg_num=int}";
constexpr char kImproveReliabilityHelp[] = "cmd: reliability improve <--switch=on|off>";
constexpr char kLeaderUnknown[] = "Failed to inquiry Quarnel Leader.";
constexpr char kAutoBuildInvalid[] = "parameters values are invalid. please check.";

// "on" or "off" into *on; false for any other text.
bool OnOffText(const std::string& value, bool* on) {
  // The match is exact and case-sensitive, so "ON" or "1" is refused; on refusal *on keeps the
  // value the caller gave it.
  if (value != "on" && value != "off") return false;
  *on = value == "on";
  return true;
}

// `text` as the inside of a JSON string.
std::string JsonEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // Quotes and backslashes get a backslash in front, since either one bare would end or distort
    // the JSON string.
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      escaped += "\\u00";
      escaped += kHex[(c >> 4) & 0xF];
      escaped += kHex[c & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// What the leader answer shows. All but `leader` is filled before the inquiry starts; `leader`
// arrives with the callback.
struct LeaderFacts {
  std::string leader;
  std::string wwn;
  uint32_t max_bucket_id = 0;
  uint32_t max_disk_id = 0;
};

std::string LeaderText(const LeaderFacts& facts) {
  return "Current Quarnel Leader: \t" + facts.leader + "\nQuarnel WWN:\t\t" + facts.wwn +
         "\nQuarnel Max Allocated Bucket ID:\t\t" + std::to_string(facts.max_bucket_id) +
         "\nQuarnel Max Allocated Disk ID:\t\t" + std::to_string(facts.max_disk_id);
}

std::string LeaderJson(const LeaderFacts& facts) {
  // Every value is a string, the two ids included, so a reader of the JSON gets "12" rather than
  // 12. The array fixes the order of the members.
  const std::pair<const char*, std::string> members[] = {
      {"Current Quarnel Leader", facts.leader},
      {"Quarnel WWN:", facts.wwn},
      {"Quarnel Max Allocated Bucket ID:", std::to_string(facts.max_bucket_id)},
      {"Quarnel Max Allocated Disk ID:", std::to_string(facts.max_disk_id)},
  };
  std::string json = "{\n";
  for (size_t i = 0; i < std::size(members); ++i) {
    // Each member but the last is followed by a comma, because JSON allows no trailing one: with
    // four members, i = 3 adds none.
    json += "\t\"" + std::string(members[i].first) + "\": \"" + JsonEscaped(members[i].second) +
            "\"" + (i + 1 < std::size(members) ? "," : "") + "\n";
  }
  return json + "}\n";
}

}  // namespace

void CommandHandle::CommandInquiryLeader(bool help, CommandParams& params,
                                         std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kLeaderInquiryHelp);
  const auto format = params.find("format");
  // Decided here because `params` is valid only during the call, while the callback may run after
  // it. Any format other than "json" gives the text answer.
  const bool json = format != params.end() && format->second == "json";
  LeaderFacts facts;
  // The ids and the WWN are read on the update thread, before the inquiry, so the callback needs
  // only its own copies and touches neither the topology nor this handle.
  const BucketIdAllocator& ids = topology_->GetTopo()->allocator();
  facts.max_bucket_id = ids.GetMaxBucketId();
  facts.max_disk_id = ids.GetMaxDiskId();
  facts.wwn = leader_->ClusterWwn();
  // The answer leaves from the store's completion: the update thread goes
  // on with its next task meanwhile.
  leader_->InquireLeaderAsync([ctx, json, facts](std::string leader) mutable {
    // An empty name is the sign that no leader could be named; the ids and WWN already gathered
    // are then not shown.
    if (leader.empty()) return ReplyAndFinish(ctx, kLeaderUnknown);
    facts.leader = std::move(leader);
    ReplyAndFinish(ctx, json ? LeaderJson(facts) : LeaderText(facts));
  });
}

// Checks run from unknown keys to missing ones, then to number format and a zero root count, and
// the first failure decides the answer. The tree is touched only once all have passed.
void CommandHandle::CommandAutoBuild(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kAutoBuildHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"root_num", "rack_num"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  if (!HasParam(params, "root_num") || !HasParam(params, "rack_num")) {
    return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  // Digits only, within the signed 32-bit range.
  const std::optional<uint32_t> roots = DecimalParam(params, "root_num");
  const std::optional<uint32_t> racks = DecimalParam(params, "rack_num");
  if (!roots || !racks) return ReplyAndFinish(ctx, kAutoBuildInvalid);
  // Zero is a well-formed number, so it passes the parse and needs its own test. A rack_num of 0
  // is not refused here and goes on to the topology.
  if (*roots == 0) return ReplyAndFinish(ctx, "Please specify number of Root Number.");
  std::string why;
  const TopoErr result = topology_->AutoBuildTopoSafe(*roots, *racks, &why);
  // The specific reason, when the topology gives one, takes precedence over the general text of
  // the error code.
  if (result != kTopoOk && !why.empty()) return ReplyAndFinish(ctx, why);
  ReplyAndFinish(ctx, result == kTopoOk ? "Success" : TopoErr2Str(result));
}

void CommandHandle::CommandAutoBalance(bool help, CommandParams& params,
                                       std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kAutoBalanceHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"expand_pg", "single_migration_pg_num", "switch"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  // Each key takes effect at once: a later refusal keeps the earlier changes.
  if (const auto it = params.find("expand_pg"); it != params.end()) {
    if (it->second != "true" && it->second != "false") {
      return ReplyAndFinish(ctx, "parameter: expand_pg is error");
    }
    balance_->set_is_expand(it->second == "true");
  }
  if (const auto it = params.find("single_migration_pg_num"); it != params.end()) {
    uint64_t count = 0;
    // The bound makes the cast below lossless: 4294967296 is refused rather than wrapping to 0.
    if (!common::IsPlainDecimal(it->second) ||
        !ParseUnsignedText(it->second, std::numeric_limits<uint32_t>::max(), &count)) {
      return ReplyAndFinish(ctx, "parameter: single_migration_pg_num is error");
    }
    balance_->set_max_migration_pg(static_cast<uint32_t>(count));
  }
  // Handled last, so the switch changes only when the other values given were accepted. With
  // expand_pg=true and switch=maybe, the expand setting stays changed and the reply is the switch
  // error.
  if (const auto it = params.find("switch"); it != params.end()) {
    bool on = false;
    if (!OnOffText(it->second, &on)) return ReplyAndFinish(ctx, "parameter: switch is error");
    balance_->set_balance_switch(on);
  }
  // Also reached when no key was given; nothing has changed then.
  ReplyAndFinish(ctx, "set success");
}

void CommandHandle::CommandImproveReliability(bool help, CommandParams& params,
                                              std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kImproveReliabilityHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"switch"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  const auto it = params.find("switch");
  // Unlike in "auto balance", the switch is required here, since it is all the command sets.
  if (it == params.end()) return ReplyAndFinish(ctx, "need fill parameter: switch");
  bool on = false;
  if (!OnOffText(it->second, &on)) return ReplyAndFinish(ctx, "parameter: switch is error");
  balance_->SetImproveReliSwitch(on);
  ReplyAndFinish(ctx, "set success");
}

std::vector<CommandRow> ClusterCommandRows() {
  return {
      {"leader inquiry", RunHandler<&CommandHandle::CommandInquiryLeader>},
      {"autobuild", RunHandler<&CommandHandle::CommandAutoBuild>},
      {"auto balance", RunHandler<&CommandHandle::CommandAutoBalance>},
      {"reliability improve", RunHandler<&CommandHandle::CommandImproveReliability>},
  };
}

}  // namespace dovex::orvo::store::qn
