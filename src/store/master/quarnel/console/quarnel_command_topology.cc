// The console's topology commands: roots, racks and hosts; the dumps, the
// framework and the JSON import; the placement policies of roots.
#include <gperftools/malloc_extension.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/console/heap_stats.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/topology/bucket_values.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_copy.h"
#include "store/master/quarnel/topology/topology_json.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/master/quarnel/topology/tree_change.h"
#include "store/master/quarnel/topology/tree_text.h"
#include "store/master/common/record_write.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// What the add and remove commands of one level differ in.
struct BucketCommand {
  BucketType type;
  const char* kind;  // in log lines: "a root", ...
  const char* add_help;
  const char* rm_help;
  std::vector<const char*> add_keys;  // mandatory for add
};

const BucketCommand kBucketCommands[] = {
    {kBucketRoot, "root",
     "cmd: root add <--name=root_name> "
     "<--ctype=Rack|Host|Disk><--sla=LevelCapacity|LevelEfficiency|LevelPerformance|"
     "LevelHighPerformance>",
     "cmd: root rm <--id=rootID>", {"name", "ctype", "sla"}},
    {kBucketRack, "rack",
     "cmd: rack add <--name=rackname> <--ptype=Root> <--pid=parentID> <--ctype=Host|Disk>",
     "cmd: rack rm <--id=rackID>", {"name", "ctype", "ptype", "pid"}},
    {kBucketHost, "host",
     "cmd: host add <--name=hostname> <--ptype=Root|Rack><--pid=parentID> <--ctype=Disk> "
     "<--addr=IP:port>",
     "cmd: host rm <--id=hostID>", {"name", "ctype", "ptype", "pid", "addr"}},
};

const BucketCommand& CommandOf(BucketType type) {
  for (const BucketCommand& command : kBucketCommands) {
    if (command.type == type) return command;
  }
  return kBucketCommands[0];
}

// Whether the policy commands' number `key` reads: "topoid" as a root's id,
// the others as signed 32-bit decimals.
bool ReadsAsNumber(const CommandParams& params, const char* key) {
  return std::string(key) == "topoid" ? IdParam(params, key).has_value()
                                      : DecimalParam(params, key).has_value();
}

// The policy commands answer a refused save "write db failed".
std::string PolicySaveAnswer(TopoErr saved) {
  return SaveLeftStoreAsItWas(saved) ? "write db failed" : SaveAnswer(saved);
}

// A dump that starts again this often (the tree keeps changing under it)
// answers busy instead.
constexpr int kMaxDumpRestarts = 8;

// The JSON of a dump written from a copy of the tree.
using TreeDump = std::function<AnswerText(const Topology& copy)>;

// The JSON document of the tree: a copy taken in slices on the update
// thread, the document written from it on an answer thread (the copy takes
// less than the document, which costs several times as much to write).
struct TreeCopyJob {
  TreeCopyJob(std::shared_ptr<Topology> tree, TreeDump write)
      : source(std::move(tree)), copy(*source), dump(std::move(write)) {}
  bool Slice() { return copy.CopySlice(); }
  int restarts() const { return copy.restarts(); }
  // On the answer thread; the copy goes with the writing, before the answer
  // leaves.
  AnswerText Answer() { return dump(copy.tree()); }

  std::shared_ptr<Topology> source;  // kept while the slices read it
  TopologyCopy copy;
  TreeDump dump;
  AnswerPool::Slot slot;
  std::shared_ptr<RpcContext> ctx;
};

// A table of the tree, written in slices on the update thread (a copy would
// take more than the table).
struct TreeTextJob {
  TreeTextJob(std::shared_ptr<Topology> tree, TreeText::Table table)
      : source(std::move(tree)), text(*source, table) {}
  bool Slice() { return text.WriteSlice(); }
  int restarts() const { return text.restarts(); }
  AnswerText Answer() { return text.Take(); }

  std::shared_ptr<Topology> source;
  TreeText text;
  AnswerPool::Slot slot;
  std::shared_ptr<RpcContext> ctx;
};

// Reads the next slice of the job's dump under the tree's shared lock and
// goes on later, or answers once it is whole.
template <class Job>
void ReadTreeSlice(const std::shared_ptr<Job>& job, QuarnelUpdate& update) {
  bool whole = false;
  {
    std::shared_lock<std::shared_mutex> lock(job->source->rwlock());
    whole = job->Slice();
  }
  if (job->restarts() > kMaxDumpRestarts) {
    return AnswerRefusedCommand(job->ctx, QuarnelUpdate::Refusal::kBusy);
  }
  if (!whole) {
    update.ContinueOutside([job, &update] { ReadTreeSlice(job, update); },
                           [job](QuarnelUpdate::Refusal why) { AnswerRefusedCommand(job->ctx, why); });
    return;
  }
  job->source.reset();  // the dump reads the tree no more
  job->slot.Answer(job->ctx, [job] { return job->Answer(); });
}

}  // namespace

// ---- roots, racks and hosts ----

void CommandHandle::AddBucketCommand(BucketType type, bool help, CommandParams& params,
                                     const std::shared_ptr<RpcContext>& ctx) {
  const BucketCommand& command = CommandOf(type);
  if (help) return ReplyAndFinish(ctx, command.add_help);
  for (const char* key : command.add_keys) {
    if (!HasParam(params, key)) return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  std::optional<uint32_t> parent_id;
  if (type != kBucketRoot) {
    parent_id = IdParam(params, "pid");
    if (!parent_id) return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  const std::string checked = CheckTopologyParams(params);
  if (!checked.empty()) return ReplyAndFinish(ctx, checked);
  const std::string& name = params["name"];
  if (!IsValidBucketName(name)) return ReplyAndFinish(ctx, "invalid bucket name.");
  if (topology_->CheckNameExistsSafe(name)) return ReplyAndFinish(ctx, "duplicated bucket name.");

  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const uint32_t id = topo.AllocateBucketId();
  if (id == 0) return ReplyAndFinish(ctx, kNoFreeId);
  const BucketType child_type = Str2BucketType(params["ctype"]);
  TreeChange change(topo);
  TopoErr added;
  if (type == kBucketRoot) {
    Root root(name, id, child_type);
    root.topo_sla = Str2TopoSla(params["sla"]);
    root.fault_lvl = kBucketRack;
    root.framework = "x86";
    added = topo.AddRoot(root);
  } else if (type == kBucketRack) {
    Rack rack(name, id);
    rack.child_type = child_type;
    added = topo.AddRack(*parent_id, Str2BucketType(params["ptype"]), rack);
  } else {
    Host host(name, id);
    host.child_type = child_type;
    host.ip_addr = params["addr"];
    added = topo.AddHost(*parent_id, Str2BucketType(params["ptype"]), host);
  }
  if (added != kTopoOk) {
    QN_LOG(error) << "Failed to add a " << command.kind << " with name: " << name
                  << (type == kBucketRoot ? " " : "") << TopoErr2Str(added);
    return ReplyAndFinish(ctx, TopoErr2Str(added));
  }
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, type, id] {
    if (type == kBucketRoot) {
      topo.RemoveRoot(id);
    } else if (type == kBucketRack) {
      topo.RemoveRack(id);
    } else {
      topo.RemoveHost(id);
    }
  });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

void CommandHandle::RemoveBucketCommand(BucketType type, bool help, CommandParams& params,
                                        const std::shared_ptr<RpcContext>& ctx) {
  const BucketCommand& command = CommandOf(type);
  if (help) return ReplyAndFinish(ctx, command.rm_help);
  const std::optional<uint32_t> id = IdParam(params, "id");
  if (!id) return ReplyAndFinish(ctx, kParamsIncomplete);

  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const Bucket* bucket = topo.GetBucketByIdNotSafe(type, *id);
  if (bucket == nullptr) return ReplyAndFinish(ctx, "invalid bucket id, please check.");
  // The whole bucket, to put back under its old parent when the save fails.
  Root root_copy;
  Rack rack_copy;
  Host host_copy;
  TreeChange change(topo);
  TopoErr removed;
  if (type == kBucketRoot) {
    root_copy = *static_cast<const Root*>(bucket);
    removed = topo.RemoveRoot(*id);
  } else if (type == kBucketRack) {
    rack_copy = *static_cast<const Rack*>(bucket);
    removed = topo.RemoveRack(*id);
  } else {
    host_copy = *static_cast<const Host*>(bucket);
    removed = topo.RemoveHost(*id);
  }
  if (removed != kTopoOk) {
    QN_LOG(error) << "Failed to remove a " << command.kind << " with id: " << params["id"];
    return ReplyAndFinish(ctx, TopoErr2Str(removed));
  }
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&] {
    if (type == kBucketRoot) {
      topo.AddRoot(root_copy);
    } else if (type == kBucketRack) {
      topo.AddRack(rack_copy.parent_id, rack_copy.parent_type, rack_copy);
    } else {
      QN_LOG(error) << "Failed to remove a host with id: " << params["id"];
      topo.AddHost(host_copy.parent_id, host_copy.parent_type, host_copy);
    }
  });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

void CommandHandle::TopoCmdAddRoot(bool help, CommandParams& params,
                                   std::shared_ptr<RpcContext> ctx) {
  AddBucketCommand(kBucketRoot, help, params, ctx);
}
void CommandHandle::TopoCmdRmRoot(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  RemoveBucketCommand(kBucketRoot, help, params, ctx);
}
void CommandHandle::TopoCmdAddRack(bool help, CommandParams& params,
                                   std::shared_ptr<RpcContext> ctx) {
  AddBucketCommand(kBucketRack, help, params, ctx);
}
void CommandHandle::TopoCmdRmRack(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  RemoveBucketCommand(kBucketRack, help, params, ctx);
}
void CommandHandle::TopoCmdAddHost(bool help, CommandParams& params,
                                   std::shared_ptr<RpcContext> ctx) {
  AddBucketCommand(kBucketHost, help, params, ctx);
}
void CommandHandle::TopoCmdRmHost(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  RemoveBucketCommand(kBucketHost, help, params, ctx);
}

// ---- dumps, framework, JSON import ----

void CommandHandle::TopoCmdDump(bool help, CommandParams& params,
                                std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(
        ctx, "cmd: topo dump {--onlytopo=true|false} {--file=true|false} {--format=json}");
  }
  Topology& topo = *topology_->GetTopo();
  if (HasParam(params, "onlytopo") && params["onlytopo"] == "true") {
    // The roots alone: a few lines.
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    return ReplyAndFinish(ctx, topo.DumpTopoIDNotSafe());
  }
  if (HasParam(params, "format") && params["format"] == "json") {
    // A JSON dump also writes the program's JSON file, with the text it
    // answers.
    std::shared_ptr<TopologySave> saver = topology_->GetSaver();
    return DumpTree(ctx, [saver](const Topology& copy) {
      AnswerText doc = TopologyToJson(copy);
      saver->WriteJsonFile(doc);
      return doc;
    });
  }
  DumpTree(ctx, TreeText::Table::kTree);
}

void CommandHandle::DumpTree(const std::shared_ptr<RpcContext>& ctx,
                             std::function<AnswerText(const Topology& copy)> dump) {
  StartTreeDump(std::make_shared<TreeCopyJob>(topology_->GetTopo(), std::move(dump)), ctx);
}

void CommandHandle::DumpTree(const std::shared_ptr<RpcContext>& ctx, TreeText::Table table) {
  StartTreeDump(std::make_shared<TreeTextJob>(topology_->GetTopo(), table), ctx);
}

template <class Job>
void CommandHandle::StartTreeDump(std::shared_ptr<Job> job,
                                  const std::shared_ptr<RpcContext>& ctx) {
  job->slot = TakeAnswerSlot(disks_->env().answers);
  if (!job->slot) return AnswerRefusedCommand(ctx, QuarnelUpdate::Refusal::kBusy);
  job->ctx = ctx;
  ReadTreeSlice(job, *disks_->env().update);
}

void CommandHandle::TopoCmdDiskAddrDump(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk dump {--format=json}");
  const bool json = HasParam(params, "format") && params["format"] == "json";
  DumpTree(ctx, json ? TreeText::Table::kDisksJson : TreeText::Table::kDisks);
}

void CommandHandle::TopoCmdAddTopoFromJson(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: topo add from json <--json_path=string>");
  if (!HasParam(params, "json_path")) return ReplyAndFinish(ctx, kParamsIncomplete);
  const std::string path = params["json_path"];
  // The file is read off the update thread; the answer comes when the tree
  // has taken it (or refused it).
  TopologyWrapper* topology = topology_;
  topology_->AddTopoFromJson(path, [ctx, path, topology](bool added, const std::string& why) {
    // What the reading held (the file's text and its buckets) is freed by
    // now: the allocator gives it back to the system.
    ReleaseHeapMemory(MallocExtension::instance());
    // An import the store did not answer is kept, and said so.
    const bool unanswered = why == kStoreDidNotAnswer;
    if (!added && !unanswered) {
      // Scripts read the answer as it stands; the reason goes to the log.
      QN_LOG(error) << "Load <" << common::PeerText{path} << "> failed: " << why;
      return ReplyAndFinish(ctx, "Load <" + path + "> failed, please check json file");
    }
    // The disk manager reloads its view against the new tree, after this
    // command.
    if (!topology->links().QueueDiskViewReload()) {
      QN_LOG(debug) << "no disk manager registered, no disk view to reload.";
    }
    ReplyAndFinish(ctx, unanswered ? why : "Success\n");
  });
}

void CommandHandle::CommandTopFramework(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: topo framework <--topoid=int> <--type=x86|arm>");
  if (params.size() != 2) return ReplyAndFinish(ctx, "parameter count is not 2");
  if (!HasParam(params, "type")) return ReplyAndFinish(ctx, "parameter type is not exist");
  const std::string type = params["type"];
  if (!IsFramework(type)) {
    return ReplyAndFinish(ctx, "parameter type must config x86 or arm");
  }
  if (!HasParam(params, "topoid")) return ReplyAndFinish(ctx, "parameter topoid is not exist");
  const std::optional<uint32_t> root_id = IdParam(params, "topoid");
  if (!root_id) return ReplyAndFinish(ctx, "parameter topoid is error");

  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // GetFramework answers the empty text for a root it does not hold.
  const std::string old = topo.GetFramework(*root_id);
  if (old.empty()) return ReplyAndFinish(ctx, "topo is not find");
  if (old == type) return ReplyAndFinish(ctx, "Success");
  TreeChange change(topo);
  topo.SetFramework(*root_id, type);
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, root_id, &old] {
    topo.SetFramework(*root_id, old);
  });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

// ---- placement policies ----

void CommandHandle::TopoCmdAddPolicy(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(
        ctx,
        "cmd:policy add <--topoid=int> <--policy_number=int> <--level=int> "
        "<--fault_domain=Rack|Host|Disk> <--protect_policy=REP|EC> "
        "<--wr_policy=consistent|performance> <--data_num=int> <--crc_num=int> "
        "<--stripe_unit_size=4K> <--degrade_size=int> {--auto_folding=on|off} "
        "{--EC_type=van|cauchy|hec}");
  }
  for (const char* key : {"topoid", "policy_number", "level", "fault_domain", "protect_policy",
                          "wr_policy", "data_num", "crc_num", "stripe_unit_size",
                          "degrade_size"}) {
    if (!HasParam(params, key)) return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  for (const char* key :
       {"topoid", "policy_number", "level", "data_num", "crc_num", "degrade_size"}) {
    if (!ReadsAsNumber(params, key)) {
      return ReplyAndFinish(ctx, std::string("parameter: ") + key + " is error");
    }
  }
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  std::string message;
  TreeChange change(topo);
  if (!topo.AddPolicy(params, &message)) return ReplyAndFinish(ctx, message);
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, &params, &message] {
    topo.RemovePolicy(params, &message);
  });
  ReplyAndFinish(ctx, PolicySaveAnswer(saved));
}

void CommandHandle::TopoCmdRmPolicy(bool help, CommandParams& params,
                                    std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(ctx, "cmd: policy rm <--topoid=int> <--policy_number=int> <--level=int>");
  }
  const char* const keys[] = {"topoid", "policy_number", "level"};
  for (const char* key : keys) {
    if (!HasParam(params, key)) return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  if (params.size() != 3) {
    return ReplyAndFinish(ctx, "The expected number of arguments is equal to 3");
  }
  for (const char* key : keys) {
    if (!ReadsAsNumber(params, key)) {
      return ReplyAndFinish(ctx, std::string("parameter: ") + key + " is error");
    }
  }
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  std::string message;
  TreeChange change(topo);
  if (!topo.RemovePolicy(params, &message)) return ReplyAndFinish(ctx, message);
  // The removal wrote the level's settings into the parameters.
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, &params, &message] {
    topo.AddPolicy(params, &message);
  });
  ReplyAndFinish(ctx, PolicySaveAnswer(saved));
}

void CommandHandle::TopoCmdDumpPolicy(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: policy dump {--topoid=int}");
  for (const auto& [key, value] : params) {
    if (key != "topoid") return ReplyAndFinish(ctx, "parameter: " + key + " is not exist");
  }
  if (HasParam(params, "topoid") && !IdParam(params, "topoid")) {
    return ReplyAndFinish(ctx, "parameter: topoid is error");
  }
  Topology& topo = *topology_->GetTopo();
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  std::ostringstream os;
  topo.DumpPolicy(params, os);
  ReplyAndFinish(ctx, os.str());
}

std::vector<CommandRow> TopologyCommandRows() {
  return {
      {"root add", RunHandler<&CommandHandle::TopoCmdAddRoot>},
      {"root rm", RunHandler<&CommandHandle::TopoCmdRmRoot>},
      {"rack add", RunHandler<&CommandHandle::TopoCmdAddRack>},
      {"rack rm", RunHandler<&CommandHandle::TopoCmdRmRack>},
      {"host add", RunHandler<&CommandHandle::TopoCmdAddHost>},
      {"host rm", RunHandler<&CommandHandle::TopoCmdRmHost>},
      {"topo dump", RunHandler<&CommandHandle::TopoCmdDump>},
      {"disk dump", RunHandler<&CommandHandle::TopoCmdDiskAddrDump>},
      {"topo add from json", RunHandler<&CommandHandle::TopoCmdAddTopoFromJson>},
      {"topo framework", RunHandler<&CommandHandle::CommandTopFramework>},
      {"policy add", RunHandler<&CommandHandle::TopoCmdAddPolicy>},
      {"policy rm", RunHandler<&CommandHandle::TopoCmdRmPolicy>},
      {"policy dump", RunHandler<&CommandHandle::TopoCmdDumpPolicy>},
  };
}

}  // namespace dovex::orvo::store::qn
