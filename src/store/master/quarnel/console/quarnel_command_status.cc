// The console's "status": the cluster on one screen. Health and its
// warnings, disk and pool counts, capacity, PG counts per machine state, the
// masters, and the traffic the storage nodes report. Runs on the update
// thread, between state changes; the answer leaves once the store has
// listed the masters' membership records.
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/byte_size_text.h"
#include "common/configs.h"
#include "store/master/common/master_conf.h"
#include "store/master/common/store_space.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/master/quarnel/topology/topology_info.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

using Tree = boost::property_tree::ptree;
// State name -> number of PGs in that state.
using PGStateCounts = std::map<std::string, int32_t>;

constexpr char kIndent[] = "                        ";  // 24 blanks

// The PG-state groups as printed: label, then the names in printing order.
struct StateGroup {
  const char* label;
  std::vector<const char*> names;
};
const std::array<StateGroup, 4> kStateGroups = {{
    {"         RW_state pgs:  ", {"read_write", "read_only", "rw_uncertain", "reconstructing"}},
    {"    recover_state pgs:  ",
     {"recover_degrade", "recover_sealing", "recover_sealed", "recover_uncertain", "recovering",
      "recover_wait_disk", "recover_backfilling"}},
    {"    migrate_state pgs:  ", {"migration_sealing", "migration_working", "migration_check"}},
    {"     scrube_state pgs:  ", {"scrubbing"}},
}};

// The traffic lines: label and kind; recovery only while it moves data.
struct TrafficLine {
  const char* label;
  Traffic kind;
};
const std::array<TrafficLine, 4> kTrafficLines = {{
    {"               client:  ", kClientTraffic},
    {"              backend:  ", kBackendTraffic},
    {"             veldra:  ", kVeldraTraffic},
    {"              recover:  ", kRecoveryTraffic},
}};

void Add(Tree& tree, const std::string& key, const std::string& value) {
  tree.push_back(std::make_pair(key, Tree(value)));
}

// Each PG adds 1 to at most one name of each machine's group.
void CountPGStates(PGInfo* pg, PGStateCounts& counts) {
  RWPGFsmHandler::GetInstance().RWStatePGCount(counts, pg);
  RecoverPGFsmHandler::GetInstance().RecoverStatePGCount(counts, pg);
  MigrationPGFsmHandler::GetInstance().MigrationStatePGCount(counts, pg);
  ScrubPGFsmHandler::GetInstance().ScrubStatePGCount(counts, pg);
}

// used * 100 / total, truncated, without overflowing at any size; 0 for no
// capacity.
uint64_t UsagePercent(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(used) * 100 / total);
}

std::string RateLine(const TrafficRates& rates) {
  std::ostringstream line;
  line << common::FormatByteSize(rates.write_rate) << "/s wr, " << rates.write_iops
       << " iops/s wr, " << common::FormatByteSize(rates.read_rate) << "/s rd, "
       << rates.read_iops << " iops/s rd";
  return line.str();
}

}  // namespace

void CommandHandle::PrintPGStatus(std::map<std::string, int32_t>& counts, std::ostream& text,
                                  boost::property_tree::ptree& json) {
  for (const StateGroup& group : kStateGroups) {
    bool first = true;
    for (const char* name : group.names) {
      auto count = counts.find(name);
      if (count == counts.end()) continue;
      text << (first ? group.label : kIndent) << count->second << " " << name << "\n";
      Add(json, name, std::to_string(count->second));
      first = false;
    }
  }
}

void CommandHandle::CommandStatus(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx,
                                  bool store_unread) {
  if (help) return ReplyAndFinish(ctx, "cmd: status {--format=json}\n");
  for (const auto& [key, value] : params) {
    if (key != "format") return ReplyAndFinish(ctx, "parameter: " + key + " is not exist");
  }

  const TopologyInfo info = topology_->GetTopologyInfoSafe();
  const uint64_t total = info.capacity << 20;
  const uint64_t avail = info.available << 20;
  // Available beyond capacity (figures reported at different moments) is no
  // negative use.
  const uint64_t used = total > avail ? total - avail : 0;
  const uint64_t threshold = MasterConfig::GetInstance().Get(&common::Configs::qn_cluster_used_threshold);
  const uint64_t usage = UsagePercent(used, total);
  uint32_t up = 0, down = 0, dead = 0;
  disks_->CountDiskStatus(info.disk_ids, &up, &down, &dead);

  uint64_t pools = 0, pgs = 0;
  PGStateCounts counts;
  PGMgt& registry = PGMgt::GetInstance();
  for (uint32_t pool_id = 1; pool_id <= 255; ++pool_id) {
    const PGMgt::PGMap& pool = registry.GetAllPGsByPoolId(static_cast<uint8_t>(pool_id));
    if (pool.empty()) continue;
    ++pools;
    pgs += pool.size();
    for (const auto& [pg_id, pg] : pool) CountPGStates(pg.get(), counts);
  }

  // Looking read_write up enters it with 0, so its line always shows.
  const uint64_t read_write = static_cast<uint64_t>(counts["read_write"]);
  std::vector<std::string> warnings;
  if (info.in_disk_count != up) warnings.push_back("UP disks is not equal to IN disks");
  if (read_write != pgs) warnings.push_back(std::to_string(pgs - read_write) + " pgs is not RWStatus");
  if (usage >= threshold) {
    warnings.push_back("The cluster capacity usage exceeds threshold " + std::to_string(threshold) +
                       "%");
  }
  const std::string store_shortage = StoreSpace::GetInstance().Shortage();
  if (!store_shortage.empty()) warnings.push_back(store_shortage);

  std::ostringstream text;
  Tree json;
  const char* health = warnings.empty() ? "HEALTH_OK" : "HEALTH_WARN";
  text << "               health:  " << health << "\n";
  Add(json, "health", health);
  for (size_t i = 0; i < warnings.size(); ++i) {
    text << kIndent << warnings[i] << "\n";
    Add(json, "warn_" + std::to_string(i + 1), warnings[i]);
  }

  std::ostringstream disks;
  disks << info.in_disk_count << " in, " << up << " up, " << down << " down, " << dead << " dead";
  if (info.maintain_disk_count != 0) disks << ", " << info.maintain_disk_count << " maintain";
  text << "                 disk:  " << info.disk_count << " disks, " << disks.str() << "\n";
  Add(json, "disk", std::to_string(info.disk_count) + " disk, " + disks.str());

  const std::string pool_line = std::to_string(pools) + " pools, " + std::to_string(pgs) + " pgs";
  text << "                 pool:  " << pool_line << "\n";
  Add(json, "pool", pool_line);

  const std::string used_text = common::FormatByteSize(used);
  const std::string avail_text = common::FormatByteSize(avail);
  const std::string total_text = common::FormatByteSize(total);
  text << "                usage:  " << used_text << " used, " << avail_text << " / " << total_text
       << " avail\n";
  Add(json, "usage", used_text + " used, " + avail_text + " avail, " + total_text + " total");

  PrintPGStatus(counts, text, json);

  // The traffic lines follow the masters' list; they are read here, on the
  // update thread, like everything above.
  std::ostringstream traffic;
  const QuarnelCounter& counter = QuarnelCounter::GetInstance();
  for (const TrafficLine& line : kTrafficLines) {
    const TrafficRates rates = counter.GetTrafficRates(line.kind);
    if (line.kind == kRecoveryTraffic && rates.write_rate == 0 && rates.read_rate == 0) continue;
    traffic << line.label << RateLine(rates) << "\n";
  }

  auto format = params.find("format");
  const bool as_json = format != params.end() && format->second == "json";
  // The answer leaves from the store's completion with the members' records:
  // the update thread goes on with its next task meanwhile.
  QuarnelElection::GetInstance().InquireMembersAsync(
      store_unread, [ctx, as_json, head = text.str(), tail = traffic.str(),
                     json = std::move(json)](std::vector<QuarnelMemberInfo> members) mutable {
        std::ostringstream text;
        text << head << "    quarnel_list:  ";
        if (members.empty()) text << "\n";
        for (size_t i = 0; i < members.size(); ++i) {
          const std::string member =
              members[i].name + ", " + members[i].role + ", " + members[i].state;
          text << (i == 0 ? "" : kIndent) << member << "\n";
          Add(json, "qn_" + std::to_string(i), member);
        }
        text << tail;
        if (!as_json) return ReplyAndFinish(ctx, text.str());
        std::ostringstream out;
        boost::property_tree::write_json(out, json, true);
        ReplyAndFinish(ctx, out.str());
      });
}

std::vector<CommandRow> StatusCommandRows() {
  return {{"status", [](CommandHandle& handle, bool help, CommandParams& params,
                        const std::shared_ptr<RpcContext>& ctx) {
             handle.CommandStatus(help, params, ctx, false);
           }}};
}

}  // namespace dovex::orvo::store::qn
