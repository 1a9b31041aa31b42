#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/config_secrets.h"
#include "store/master/quarnel/console/command_common.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/topology/topology_types.h"
#include "store/master/quarnel/topology/tree_text.h"

namespace boost::property_tree {
template <class Key, class Data, class KeyCompare>
class basic_ptree;
using ptree = basic_ptree<std::string, std::string, std::less<std::string>>;
}  // namespace boost::property_tree

namespace dovex::orvo::store::qn {

class AnswerText;
class BalancePolicy;
class DiskManager;
class LeaderSource;
class PGInfo;
class PGMgt;
class Topology;
class TopologyWrapper;

// The admin commands of the console. ExecuteCommand parses one console request
// and runs the command its words name; every handler answers the call itself
// (through ReplyAndFinish or the component it hands the context to), exactly
// once.
//
// Everything here runs on the update thread, one command at a time. Handlers
// get the help flag, the parameters (valid only during the call: a handler that
// goes on elsewhere copies what it needs) and their own share of the context.
// The dumps take what they read in slices of the update thread, or as a copy
// made in one short task, and write their answers on an answer thread
// (AnswerPool), or in those slices where a copy would take more than the
// answer, so that no dump holds the update thread long.
//
// The commands come in areas, one quarnel_command_<area>.cc each, which holds
// the area's handlers and its table rows (`<Area>CommandRows`, declared at the
// end of this header); quarnel_command.cc joins the areas' rows into the one
// table it dispatches on. Adding a command: declare its handler in its area's
// block below and add its row to the area's rows. Adding an area: its file,
// its block of handlers, its rows function below and one entry in the area
// list of quarnel_command.cc.
class CommandHandle {
 public:
  static CommandHandle& get_instance();

  // `secrets` names the options whose values are masked in answers and log
  // lines; it must outlive the handle. `topology` is the leader's topology
  // (null: the process's, TopologyWrapper::GetInstance()), `disks` its disk
  // manager (null: DiskManager::GetInstance()), `balance` its balance pass
  // (null: BalancePolicy::GetInstance()), `leader` what names the leader
  // (null: QuarnelElection::GetInstance()), `pgs` its PG registry (null:
  // PGMgt::GetInstance(), taken at first use).
  explicit CommandHandle(
      const common::SecretOptions& secrets = common::SecretOptions::Product(),
      TopologyWrapper* topology = nullptr, DiskManager* disks = nullptr,
      BalancePolicy* balance = nullptr, LeaderSource* leader = nullptr, PGMgt* pgs = nullptr);
  CommandHandle(const CommandHandle&) = delete;
  CommandHandle& operator=(const CommandHandle&) = delete;

  // `ctx` holds a console::CommandRequest and a console::CommandResponse.
  // Answers "Invalid parameter format." to words that do not parse and
  // "No matching command was found: " + the command words to an unknown
  // command; a context without request or response is logged and dropped
  // unanswered.
  void ExecuteCommand(std::shared_ptr<RpcContext> ctx);

  // Configuration (quarnel_command_config.cc; secret options are shown
  // masked).
  void CommandSetConfig(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandGetConfig(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpConfigs(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // Allocator (quarnel_command_heap.cc).
  void CommandHeapStatus(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandHeapRelease(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // Topology (quarnel_command_topology.cc): roots, racks and hosts; dumps,
  // framework and JSON import; placement policies. Each change holds the topology's write lock
  // to its reply, saves the whole tree and undoes itself when the save fails.
  void TopoCmdAddRoot(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdRmRoot(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdAddRack(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdRmRack(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdAddHost(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdRmHost(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdDump(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdDiskAddrDump(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdAddTopoFromJson(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandTopFramework(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdAddPolicy(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdRmPolicy(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdDumpPolicy(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // The service status "disk in", "disk out" and "disk maintain" set.
  enum class StatusChange : int;

  // Disks (quarnel_command_disk.cc): disks in the topology (by bucket id for
  // "disk rm", by disk id for the others) and the disk manager's view. The changes of the tree
  // hold the topology's write lock to their reply and save the whole tree.
  void TopoCmdAddDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdRmDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdInDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdOutDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdMaintainDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdAttachDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdDetachDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdUpdateDisk(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdUpdateDiskAddr(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void TopoCmdInAllDisks(bool help, std::shared_ptr<RpcContext> ctx);
  // The stored disk view, answered by a task queued behind this command.
  void CommandDumpDiskView(std::shared_ptr<RpcContext> ctx);
  void CommandCleanDiskView(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  // The PG registry's count of PGs per vdisk.
  void CommandDiskPgCount(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  // Every disk of a host back on the default dead time-out.
  void CommandSetHostDeadDefault(bool help, CommandParams& params,
                                 std::shared_ptr<RpcContext> ctx);
  // Overwrites a disk's recorded state (its machine does not run, nothing is
  // stored) and has the PG registry analyse the vdisk as after a real event.
  void CommandDebugPGVDiskEvent(bool help, CommandParams& params,
                                std::shared_ptr<RpcContext> ctx);

  // PGs pushed along by hand (quarnel_command_pg.cc), each answered before
  // the handler returns. "debug pg force_up" queues force-up events for the
  // PGs whose recovery is uncertain; "debug pg danger force_up" rewrites
  // the selected PGs' shard sets on the spot and force-seals the uncertain
  // ones; "delete recovery_shard" removes one recovery shard; "pg migrate"
  // starts a migration of one shard.
  void CommandDebugForceUp(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDebugDangerForceUp(bool help, CommandParams& params,
                                 std::shared_ptr<RpcContext> ctx);
  void CommandDeleteRecoveryShard(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx);
  void CommandMigratePG(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // Pools (quarnel_command_pool.cc): the handlers check their keys and
  // numbers and hand the rest to the pool manager, which answers create,
  // modify and delete once the store has the pool list. "cdmap dump" prints
  // a pool's served map.
  void CommandCreatePool(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandModifyPool(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDeletePool(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandListPool(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpPG(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandExpandPoolPG(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandSetPoolidDebug(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandCDMapDump(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // The cluster as a whole (quarnel_command_cluster.cc): who leads (answered
  // once the store has named the leader, never waited for on the update
  // thread), a default tree over the registered disks, and the switches and
  // the pace of the balance pass.
  void CommandInquiryLeader(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandAutoBuild(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandAutoBalance(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandImproveReliability(bool help, CommandParams& params,
                                 std::shared_ptr<RpcContext> ctx);

  // Scrub (quarnel_command_scrub.cc): the scrub scheduler's tasks and the
  // stored chunk scrub results. "scrub task add" and "scrub task delete"
  // answer when the scheduler reports back.
  void CommandScrubResultList(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandScrubResultShow(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandScrubResultDelete(bool help, CommandParams& params,
                                std::shared_ptr<RpcContext> ctx);
  void CommandScrubTaskAdd(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandScrubTaskDelete(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandScrubTaskList(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

  // Statistics (quarnel_command_statistics.cc): the counter and SMART dumps
  // and the bytes of the PGs of a vdisk. After their checks the handlers
  // hand the dump to the statistics pool, which answers the call.
  void CommandDumpPoolCounter(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpTopoCounter(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpDiskCounter(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpConnCounter(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDiskSmartDump(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandVdiskPGInfoStatis(bool help, CommandParams& params,
                                std::shared_ptr<RpcContext> ctx);

  // "status" (quarnel_command_status.cc): health, disks, pools, usage, PG
  // states, masters and traffic, as text or (format=json) JSON. `store_unread`
  // goes to the member listing (QuarnelElection::InquireMembersAsync); the
  // dispatcher passes false. Answers from the listing's completion.
  void CommandStatus(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx,
                     bool store_unread);
  // The PG-state lines of the groups read-write, recovery, migration and
  // scrub, each name that `counts` holds (in the group's order) with its
  // count, into `text`, and as name: count into `json`.
  void PrintPGStatus(std::map<std::string, int32_t>& counts, std::ostream& text,
                     boost::property_tree::ptree& json);

  // The check of the bucket type ("ctype", "ptype", "fault_lvl"), service
  // level ("sla") and address ("addr", "qna_addr", ip:port with a port of 1
  // to 65534) keys, in key order: "" when every one present is valid, else
  // the first failure's text ("unknown child type", "unknown fault level",
  // "unknown parent type", "invalud SLA", "invalid IP Address(format:
  // ip:port)"). Other keys are ignored.
  static std::string CheckTopologyParams(const CommandParams& params);

 private:
  // The shared bodies of the add and remove commands of roots, racks and
  // hosts.
  void AddBucketCommand(BucketType type, bool help, CommandParams& params,
                        const std::shared_ptr<RpcContext>& ctx);
  void RemoveBucketCommand(BucketType type, bool help, CommandParams& params,
                           const std::shared_ptr<RpcContext>& ctx);

  // The dumps of the tree ("topo dump", "disk dump"), read in slices on the
  // update thread and answered through an answer slot of the disk manager's
  // env (busy when none is free). The tree's JSON document: a copy of the
  // tree is taken (TopologyCopy), and dump() writes the answer from it on an
  // answer thread. The tables (TreeText): written in the slices themselves.
  void DumpTree(const std::shared_ptr<RpcContext>& ctx,
                std::function<AnswerText(const Topology& copy)> dump);
  void DumpTree(const std::shared_ptr<RpcContext>& ctx, TreeText::Table table);
  template <class Job>
  void StartTreeDump(std::shared_ptr<Job> job, const std::shared_ptr<RpcContext>& ctx);

  // The shared body of "disk in", "disk out" and "disk maintain".
  void DiskStatusCommand(StatusChange change, bool help, CommandParams& params,
                         const std::shared_ptr<RpcContext>& ctx);

  // Both force-up commands: the PGs of the options, each handed to
  // `force_up`.
  void ForceUpCommand(void (*force_up)(PGInfo&), bool help, CommandParams& params,
                      const std::shared_ptr<RpcContext>& ctx);
  PGMgt& pgs();

  const common::SecretOptions& secrets_;
  TopologyWrapper* topology_;  // not owned
  DiskManager* disks_;         // not owned
  BalancePolicy* balance_;     // not owned
  LeaderSource* leader_;       // not owned
  PGMgt* pgs_;                 // not owned; null: PGMgt::GetInstance()
};

// One row of the command table: the command words, matched exactly and unique
// across all areas, and what they run.
struct CommandRow {
  using Run = void (*)(CommandHandle& handle, bool help, CommandParams& params,
                       const std::shared_ptr<RpcContext>& ctx);
  const char* name;
  Run run;
};

// The run of a handler of the usual shape, for a row:
//   {"config set", RunHandler<&CommandHandle::CommandSetConfig>}
template <void (CommandHandle::*Handler)(bool, CommandParams&, std::shared_ptr<RpcContext>)>
void RunHandler(CommandHandle& handle, bool help, CommandParams& params,
                const std::shared_ptr<RpcContext>& ctx) {
  (handle.*Handler)(help, params, ctx);
}

// The rows of each area, in the product's command order within the area.
std::vector<CommandRow> PoolCommandRows();
std::vector<CommandRow> TopologyCommandRows();
std::vector<CommandRow> DiskCommandRows();
std::vector<CommandRow> ScrubCommandRows();
std::vector<CommandRow> StatisticsCommandRows();
std::vector<CommandRow> StatusCommandRows();
std::vector<CommandRow> ConfigCommandRows();
std::vector<CommandRow> HeapCommandRows();
std::vector<CommandRow> ClusterCommandRows();
std::vector<CommandRow> PGCommandRows();

}  // namespace dovex::orvo::store::qn
