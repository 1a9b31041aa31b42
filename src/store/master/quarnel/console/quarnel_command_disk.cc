// The console's disk commands: disks in the topology (add, remove, service
// status, attach and detach, the debug overwrites of figures and addresses),
// the disk manager's view (dump, removal of one disk, a host's dead time-outs
// back to the default, the emulation of a disk's state) and the PGs per disk.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "orvo_log.h"
#include "store/master/quarnel/disk/disk_links.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/master/quarnel/topology/tree_change.h"
#include "store/master/quarnel/topology/vdisk_texts.h"

namespace dovex::orvo::store::qn {

// The service status commands, by the status they set.
enum class CommandHandle::StatusChange : int { kIn, kOut, kMaintain };

namespace {

using StatusChange = CommandHandle::StatusChange;

// Ties a status to the two texts that differ between the commands. The topology call itself is
// picked by the switch in DiskStatusCommand, so a further status needs both a row here and a case
// there.
struct StatusCommand {
  StatusChange change;
  const char* help;
  const char* failure_line;  // logged with the id text when the change is refused
};

const StatusCommand kStatusCommands[] = {
    {StatusChange::kIn, "cmd: disk in <--id=diskid>", "Failed to set a disk In with id: "},
    {StatusChange::kOut, "cmd: disk out <--id=diskid>", "Failed to set a disk Out with id: "},
    {StatusChange::kMaintain, "cmd: disk maintain <--id=diskid>",
     "Failed to maintain a disk with id: "},
};

// The runs of the handlers without parameters (help flag and context) and of
// the context alone, for rows.
template <void (CommandHandle::*Handler)(bool, std::shared_ptr<RpcContext>)>
void RunWithoutParams(CommandHandle& handle, bool help, CommandParams&,
                      const std::shared_ptr<RpcContext>& ctx) {
  (handle.*Handler)(help, ctx);
}
// The help flag is dropped on this path: a command run through it does its work even when help was
// asked for.
template <void (CommandHandle::*Handler)(std::shared_ptr<RpcContext>)>
void RunWithContext(CommandHandle& handle, bool, CommandParams&,
                    const std::shared_ptr<RpcContext>& ctx) {
  (handle.*Handler)(ctx);
}

// Matches by the status stored in the row, not by position, so the rows may stand in any order.
const StatusCommand& StatusCommandOf(StatusChange change) {
  for (const StatusCommand& command : kStatusCommands) {
    if (command.change == change) return command;
  }
  // Reached only by a status without a row. The three statuses each have one, so this return
  // mainly gives the function a value on every path.
  return kStatusCommands[0];
}

// The vdisk id of "debug emulate quarnel pg", read by C's unsigned conversion
// with automatic base (0x.. hexadecimal, 0.. octal). The command changes a
// disk's state, so the whole text must be the number and fit 32 bits: a
// blank or sign before it, anything after it, or a value cut down to fit
// would name another disk.
std::optional<uint32_t> EmulatedVdiskId(const std::string& text) {
  // strtoull would skip a leading blank and accept a sign: " 7" would read as 7 and
  // "-18446744073709551615" would wrap round to 1. Requiring a digit first shuts out both.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Three refusals: too big for 64 bits, text left over, too big for 32 bits. "0x10" gives 16 and
  // "010" gives 8, while "08" is read as octal, stops at the 8 and is refused for the rest;
  // "4294967296" fails the last test.
  if (errno == ERANGE || *end != '\0' || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

// Works in one of two ways. By default the vdisk is only registered and stays outside the tree;
// otherwise it is built here, put under the given parent and saved with an undo. The plain option
// checks come first, and both ways then run under the exclusive topology lock.
void CommandHandle::TopoCmdAddDisk(bool help, CommandParams& params,
                                   std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(
        ctx,
        "cmd: disk add <--name=diskname> <--addr=addr:port> <--qna_addr=qn agent "
        "addr>[--only_regist=true(default)|false] (if not only_regist)[--ptype=parent_type "
        "--pid=parent_id]");
  }
  for (const char* key : {"name", "addr", "qna_addr"}) {
    if (!HasParam(params, key)) return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  const std::string name = params["name"];
  if (!IsValidBucketName(name)) return ReplyAndFinish(ctx, "invalid bucket name.");
  if (topology_->CheckNameExistsSafe(name)) return ReplyAndFinish(ctx, "duplicated bucket name.");

  Topology& topo = *topology_->GetTopo();
  // Held until the command returns, so the change, its save and a possible undo appear to others
  // under this lock as one step.
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // A missing option means "register only". Any present value other than exactly "true", be it
  // "false" or "True", chooses the way that needs a parent.
  const bool only_regist = !HasParam(params, "only_regist") || params["only_regist"] == "true";
  if (only_regist) {
    // A registered vdisk has no place in the tree yet, so a parent given here is refused rather
    // than silently ignored.
    if (HasParam(params, "ptype") || HasParam(params, "pid")) {
      return ReplyAndFinish(ctx, "Please do not define 'ptype' & 'pid' when register a vdisk");
    }
    const std::string checked = CheckTopologyParams(params);
    if (!checked.empty()) return ReplyAndFinish(ctx, checked);
    // The vdisk waits outside the tree until it is attached; both ids are
    // allocated (and their maxima stored) by the registration. The bounds of
    // nodes' registrations do not hold an operator back.
    const int64_t registered = topology_->RegisterVdisk(
        name, params["addr"], params["qna_addr"], 0, 0, "", TopologyWrapper::Registrar::Operator());
    return ReplyAndFinish(
        ctx, registered < 0 ? "Failed to register a Vdisk with UUID: " + name : "Seccess");
  }
  const std::optional<uint32_t> parent_id = IdParam(params, "pid");
  if (!HasParam(params, "ptype") || !parent_id) return ReplyAndFinish(ctx, kParamsIncomplete);
  const std::string checked = CheckTopologyParams(params);
  if (!checked.empty()) return ReplyAndFinish(ctx, checked);
  // Looked up under the lock: the name check above ran before it was taken, and a disk of this
  // name may have come in between.
  if (topo.FindDisk(name) != 0) {
    return ReplyAndFinish(ctx, "Vdisk with UUID: " + name + " already exsits.");
  }
  // A disk carries two ids. `id` is its bucket in the tree, the one "disk rm" takes; `disk_id` is
  // the vdisk id, the one "disk in", "disk out" and the disk manager use. Mixing them up would
  // address another disk.
  Disk disk(name, topo.AllocateBucketId());
  disk.disk_id = topo.AllocateDiskId();
  // 0 from either allocator means no id was free. The test stands before AddDisk so that no disk
  // with a zero id enters the tree.
  if (disk.id == 0 || disk.disk_id == 0) return ReplyAndFinish(ctx, kNoFreeId);
  disk.addr = params["addr"];
  disk.qna_addr = params["qna_addr"];
  // Made before the tree is touched, as in the other commands that save here. Save is later handed
  // the step that takes the change back out of memory.
  TreeChange change(topo);
  const TopoErr added = topo.AddDisk(*parent_id, Str2BucketType(params["ptype"]), disk);
  if (added != kTopoOk) {
    // A disk whose id could not be mapped stays in the tree: take it out.
    if (added == kTopoDiskAlreadyMapped || added == kTopoDiskNotFound) topo.RemoveDisk(disk.id);
    QN_LOG(error) << "Failed to add a disk with name: " << name << " " << TopoErr2Str(added);
    return ReplyAndFinish(ctx, TopoErr2Str(added));
  }
  const TopoErr saved =
      change.Save(*topology_->GetSaver(), [&topo, &disk] { topo.RemoveDisk(disk.id); });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

// Takes the bucket id, not the vdisk id. The disk is removed from the tree and the removal saved
// first; only then is the disk manager told to forget it, by the vdisk id kept in the copy.
void CommandHandle::TopoCmdRmDisk(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk rm <--id=bucketid>");
  const std::optional<uint32_t> bucket_id = IdParam(params, "id");
  if (!bucket_id) return ReplyAndFinish(ctx, kParamsIncomplete);

  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const auto* disk = static_cast<const Disk*>(topo.GetBucketByIdNotSafe(kBucketDisk, *bucket_id));
  if (disk == nullptr) return ReplyAndFinish(ctx, "invalid bucket id, please check.");
  // Just the status kDiskIn blocks the removal; a disk in any other status passes.
  if (disk->status == kDiskIn) return ReplyAndFinish(ctx, "please disk out");
  // A full copy, because the bucket is about to leave the tree: the undo needs its parent, ids and
  // addresses, and the clean-up of the view needs its disk_id.
  const Disk copy = *disk;
  TreeChange change(topo);
  const TopoErr removed = topo.RemoveDisk(*bucket_id);
  if (removed != kTopoOk) {
    QN_LOG(error) << "Failed to remove a disk with id: " << params["id"];
    return ReplyAndFinish(ctx, TopoErr2Str(removed));
  }
  // The undo puts the copy back under its old parent with its old ids, so whatever refers to the
  // disk by id still finds it.
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, &copy] {
    topo.AddDisk(copy.parent_id, copy.parent_type, copy);
  });
  // If the store still has the disk, the view has to keep it too, so the command ends here. Every
  // other outcome goes on to the clean-up, and SaveAnswer at the end tells the operator what
  // became of the write.
  if (SaveLeftStoreAsItWas(saved)) return ReplyAndFinish(ctx, TopoErr2Str(saved));
  // The disk leaves the disk manager's table and view after this command,
  // which writes the view in its own time.
  DiskManager* disks = disks_;
  const uint64_t disk_id = copy.disk_id;
  // The tasks capture the manager pointer and the id by value, since this method's locals may be
  // gone when they run. A refusal is only logged: the topology removal has been decided by then,
  // and the answer speaks of that alone.
  disks->env().update->Submit([disks, disk_id] { disks->CleanDiskView(disk_id); },
                              [disk_id](QuarnelUpdate::Refusal why) {
                                QN_LOG(error) << "disk " << disk_id
                                              << " stays in the disk view: the update thread"
                                              << " refused its removal (" << RefusalName(why)
                                              << ")";
                              });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

// Shared body of "disk in", "disk out" and "disk maintain". The order is: read the id, check the
// extra conditions for kOut, take the lock, note the old status, change it, then save with an undo
// to the old status.
void CommandHandle::DiskStatusCommand(StatusChange change, bool help, CommandParams& params,
                                      const std::shared_ptr<RpcContext>& ctx) {
  const StatusCommand& command = StatusCommandOf(change);
  if (help) return ReplyAndFinish(ctx, command.help);
  const std::optional<uint32_t> disk_id = IdParam(params, "id");
  if (!disk_id) return ReplyAndFinish(ctx, kParamsIncomplete);
  const std::string& id_text = params["id"];
  if (change == StatusChange::kOut) {
    // Out of service only once the disk manager has given it up and no PG
    // keeps a shard on it.
    const DataDisk* disk = disks_->FindDisk(*disk_id);
    // A disk the manager does not hold is no obstacle here; the topology call below then decides.
    // A disk it does hold must have reached DiskDead, so being merely down is not enough.
    if (disk != nullptr && disk->state() != DiskDead) {
      return ReplyAndFinish(ctx, "failed: disk" + id_text + " is not dead");
    }
    DiskPGLayer* pgs = disks_->pg_layer();
    // A null result means no PG is recorded on the disk. Without a PG layer there is nothing to
    // ask, and the check is passed over.
    if (pgs != nullptr && pgs->GetPGIdsByVDiskID(*disk_id) != nullptr) {
      return ReplyAndFinish(ctx, "failed: there is some pgs in disk" + id_text);
    }
  }
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const Disk* disk = topo.GetBucketByDiskIdNotSafe(*disk_id);
  // Read before the switch, since both the "nothing changed" test and the undo need the old
  // status. kDiskOut merely fills in for a disk not found: `disk` is dereferenced after a
  // successful change, so the three topology calls have to fail for an unknown id.
  const DiskStatus before = disk != nullptr ? disk->status : kDiskOut;
  TreeChange tree_change(topo);
  TopoErr changed = kTopoOk;
  switch (change) {
    case StatusChange::kIn:
      changed = topo.InDisk(*disk_id);
      break;
    case StatusChange::kOut:
      changed = topo.OutDisk(*disk_id);
      break;
    case StatusChange::kMaintain:
      changed = topo.MaintainDisk(*disk_id);
      break;
  }
  if (changed != kTopoOk) {
    QN_LOG(error) << command.failure_line << id_text;
    return ReplyAndFinish(ctx, TopoErr2Str(changed));
  }
  // A disk already in that status: nothing changed, and the answer is what
  // the store holds of memory.
  if (disk->status == before) {
    return ReplyAndFinish(ctx, SaveAnswer(topology_->GetSaver()->ConfirmStored()));
  }
  // Restores the exact status noted before the change instead of applying the opposite command: a
  // disk taken in from maintenance must return to maintenance, not to out.
  const TopoErr saved = tree_change.Save(*topology_->GetSaver(), [&topo, disk_id, before] {
    topo.RestoreDiskStatus(*disk_id, before);
  });
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

// The status is fixed in this and the next two wrappers because RunHandler takes the handler as a
// template argument and leaves no room for a further parameter.
void CommandHandle::TopoCmdInDisk(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  DiskStatusCommand(StatusChange::kIn, help, params, ctx);
}
void CommandHandle::TopoCmdOutDisk(bool help, CommandParams& params,
                                   std::shared_ptr<RpcContext> ctx) {
  DiskStatusCommand(StatusChange::kOut, help, params, ctx);
}
void CommandHandle::TopoCmdMaintainDisk(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  DiskStatusCommand(StatusChange::kMaintain, help, params, ctx);
}

// Gives a registered vdisk its place under a parent. No TreeChange is made here: the result of
// AttachVdiskNotSafe already speaks for the write as well, as its kTopoWriteUnknown shows.
void CommandHandle::TopoCmdAttachDisk(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk attach <--disk_id=int> <--pid=int> <--ptype=string>");
  const std::optional<uint32_t> disk_id = IdParam(params, "disk_id");
  const std::optional<uint32_t> parent_id = IdParam(params, "pid");
  if (!disk_id || !parent_id || !HasParam(params, "ptype")) {
    return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  const std::string checked = CheckTopologyParams(params);
  if (!checked.empty()) return ReplyAndFinish(ctx, checked);
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const TopoErr attached =
      topology_->AttachVdiskNotSafe(*disk_id, *parent_id, Str2BucketType(params["ptype"]));
  // An unanswered write may or may not have reached the store, so it is told apart from the plain
  // failure below, which would claim that nothing was attached.
  if (attached == kTopoWriteUnknown) return ReplyAndFinish(ctx, TopoErr2Str(attached));
  // The uuid is a root's, rack's or host's name: refused as "disk add" refuses it.
  if (attached == kTopoBucketExists) return ReplyAndFinish(ctx, "duplicated bucket name.");
  // The remaining errors share one answer, so the operator learns which disk and parent failed but
  // not why.
  if (attached != kTopoOk) {
    return ReplyAndFinish(
        ctx, "Failed to attach Vdisk " + params["disk_id"] + " to Bucket: " + params["pid"]);
  }
  ReplyAndFinish(ctx, "Success");
}

// The counterpart of attach, and like it leaves the saving to the topology wrapper. The lock must
// be held around the call, which does not take it.
void CommandHandle::TopoCmdDetachDisk(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "Example input command: disk detach disk_id=disk_id");
  const std::optional<uint32_t> disk_id = IdParam(params, "disk_id");
  if (!disk_id) return ReplyAndFinish(ctx, kParamsIncomplete);
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const TopoErr detached = topology_->DetachVdiskNotSafe(*disk_id);
  // The same words as "disk rm" uses for a disk still in service: it has to go out first.
  if (detached == kTopoDiskAlreadyIn) return ReplyAndFinish(ctx, "please disk out");
  if (detached == kTopoWriteUnknown) return ReplyAndFinish(ctx, TopoErr2Str(detached));
  if (detached != kTopoOk) {
    return ReplyAndFinish(ctx, "Failed to detach Vdisk: " + params["disk_id"]);
  }
  ReplyAndFinish(ctx, "Success");
}

// Overwrites the figures of one disk in memory only. All four options are mandatory; an option
// that yields no value ends the command before the lock is taken.
void CommandHandle::TopoCmdUpdateDisk(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(
        ctx, "cmd: debug disk update <--disk_id=id> <--cap=int> <--avail_size=int> <--util=u%>");
  }
  const std::optional<uint32_t> disk_id = IdParam(params, "disk_id");
  const std::optional<uint32_t> capacity = DecimalParam(params, "cap");
  const std::optional<uint32_t> available = DecimalParam(params, "avail_size");
  const std::optional<uint32_t> util = DecimalParam(params, "util");
  if (!disk_id || !capacity || !available || !util) return ReplyAndFinish(ctx, kParamsIncomplete);
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const TopoErr updated =
      topo.UpdateDiskStatisticNotSafe(*disk_id, static_cast<int>(*capacity),
                                      static_cast<int>(*available), static_cast<int>(*util));
  if (updated != kTopoOk) {
    QN_LOG(error) << "Failed to update a disk with disk_id: " << *disk_id;
    return ReplyAndFinish(ctx, TopoErr2Str(updated));
  }
  // The stored tree holds no figures (a node's next report replaces them):
  // nothing to write.
  ReplyAndFinish(ctx, "Success");
}

// Replaces both addresses of a disk at once. The option "mgmt_addr" is stored as the disk's
// qna_addr, the field "disk add" fills from its option of that name.
void CommandHandle::TopoCmdUpdateDiskAddr(bool help, CommandParams& params,
                                          std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(
        ctx, "cmd: debug addr update <--disk_id=int> <--addr=io_addr> <--mgmt_addr=management_addr>");
  }
  const std::optional<uint32_t> disk_id = IdParam(params, "disk_id");
  if (!disk_id || !HasParam(params, "addr") || !HasParam(params, "mgmt_addr")) {
    return ReplyAndFinish(ctx, kParamsIncomplete);
  }
  // The map serves both as the disk's addresses: ip:port, as "disk add" takes them.
  if (!IsEndpointText(params["addr"]) || !IsEndpointText(params["mgmt_addr"])) {
    return ReplyAndFinish(ctx, kInvalidAddress);
  }
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const Disk* disk = topo.GetBucketByDiskIdNotSafe(*disk_id);
  if (disk == nullptr) return ReplyAndFinish(ctx, TopoErr2Str(kTopoDiskNotFound));
  // Copies, not references: the update overwrites these fields, and the undo must still have the
  // old texts.
  const std::string addr = disk->addr;
  const std::string qna_addr = disk->qna_addr;
  // Both addresses must match for the write to be skipped; one differing address is enough to
  // rewrite the pair. The answer then rests on whether the store holds what memory has.
  if (addr == params["addr"] && qna_addr == params["mgmt_addr"]) {
    return ReplyAndFinish(ctx, SaveAnswer(topology_->GetSaver()->ConfirmStored()));
  }
  TreeChange change(topo);
  // The result is not looked at: the disk was found just above, and the lock has been held since.
  topo.UpdateDiskAddrNotSafe(*disk_id, params["addr"], params["mgmt_addr"]);
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, disk_id, &addr, &qna_addr] {
    topo.UpdateDiskAddrNotSafe(*disk_id, addr, qna_addr);
  });
  if (saved != kTopoOk) {
    QN_LOG(error) << "Failed to save up-to-date disk address with disk_id: " << *disk_id;
  }
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

// Brings the disks in as one change with one save, so the store takes the new statuses together
// and a single undo covers them.
void CommandHandle::TopoCmdInAllDisks(bool help, std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: all disks in");
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  TreeChange change(topo);
  const std::vector<std::pair<uint32_t, DiskStatus>> changed = topo.InAllDisks();
  // Empty when no disk had to change, so there is nothing to write or undo.
  if (changed.empty()) {
    return ReplyAndFinish(ctx, SaveAnswer(topology_->GetSaver()->ConfirmStored()));
  }
  // Each disk returns to its own earlier status: if disk 3 was out and disk 5 in maintenance, they
  // go back to out and maintenance. Disks that were in already are not in the list and stay
  // untouched.
  const TopoErr saved = change.Save(*topology_->GetSaver(), [&topo, &changed] {
    for (const auto& [disk_id, before] : changed) topo.RestoreDiskStatus(disk_id, before);
  });
  if (saved != kTopoOk) QN_LOG(error) << "Failed to save up-to-date status for all disks";
  ReplyAndFinish(ctx, SaveAnswer(saved));
}

void CommandHandle::CommandDumpDiskView(std::shared_ptr<RpcContext> ctx) {
  // Answered by a task behind this command, on the same thread.
  DiskManager* disks = disks_;
  // The task holds its own share of ctx, which keeps the request alive until it is answered. The
  // second callback answers when the update thread refuses the task; otherwise the client would
  // wait for a reply that never comes.
  disks->env().update->ContinueOutside(
      [disks, ctx] { disks->DumpDiskView(ctx); },
      [ctx](QuarnelUpdate::Refusal why) { AnswerRefusedCommand(ctx, why); });
}

// Removes a disk from the disk manager's view alone; the topology is not touched. "disk rm" does
// both.
void CommandHandle::CommandCleanDiskView(bool help, CommandParams& params,
                                         std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk view rm <--id=diskid>");
  const std::optional<uint32_t> disk_id = IdParam(params, "id");
  if (!disk_id) return ReplyAndFinish(ctx, kParamsIncomplete);
  // Answered once the store has taken the removal, or refused it (the disk
  // is then back), or left it unanswered (it is written again). A disk
  // neither memory nor the store holds is removed already.
  const uint32_t id = *disk_id;
  // The callback may run after this method has returned, so it captures ctx and a plain copy of
  // the id rather than anything inside params.
  disks_->RemoveFromDiskView(id, [ctx, id](ViewWrite result, const std::string& error) {
    // Each outcome is turned into the matching topology code, so that SaveAnswer words it as it
    // does for the tree commands.
    switch (result) {
      case ViewWrite::kStored:
        return ReplyAndFinish(ctx, SaveAnswer(kTopoOk));
      case ViewWrite::kRefused:
        QN_LOG(error) << "disk " << id << " stays in the disk view: the store refused the view"
                      << " without it: " << error;
        return ReplyAndFinish(ctx, SaveAnswer(kTopoWriteEtcdFailed));
      case ViewWrite::kUnanswered:
        return ReplyAndFinish(ctx, SaveAnswer(kTopoWriteUnknown));
    }
  });
}

void CommandHandle::CommandDiskPgCount(bool help, CommandParams&, std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk pg count");
  std::ostringstream table;
  pgs().GetPgCountOfDisk(table);
  ReplyAndFinish(ctx, table.str());
}

// Passes the configured default dead time to the disks below one host. The checks run from missing
// option to malformed number to unknown host, each with its own answer.
void CommandHandle::CommandSetHostDeadDefault(bool help, CommandParams& params,
                                              std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: set default dead_time_ms <--host_id=int>");
  std::string answer;
  if (!CheckMandatoryParam(params, "host_id", &answer)) return ReplyAndFinish(ctx, answer);
  const std::string& text = params["host_id"];
  const std::optional<uint32_t> host_id = IdParam(params, "host_id");
  if (!host_id) return ReplyAndFinish(ctx, "parameter: host_id(" + text + ") is invalid");
  Topology& topo = *topology_->GetTopo();
  // A shared lock is enough: the tree is only walked, and the time-outs are set through the links,
  // not in the buckets.
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  if (topo.GetBucketByIdNotSafe(kBucketHost, *host_id) == nullptr) {
    return ReplyAndFinish(ctx, "parameter: host_id(" + text + ") is not exist");
  }
  // The disk manager, as the topology reaches it, passes over disks it
  // does not hold.
  TopologyLinks& links = topology_->links();
  // The walk may also meet buckets that are not disks. The type test skips them and is what makes
  // the cast to Disk valid; the manager is then addressed by disk_id, not by bucket id.
  topo.TopoTraversalNotSafe(*host_id, kBucketHost, [&links](Bucket* bucket) {
    if (bucket->type != kBucketDisk) return;
    const uint64_t msec = MasterConfig::GetInstance().Get(&common::Configs::qn_default_dead_msec);
    links.SetDiskDeadTimeMs(static_cast<Disk*>(bucket)->disk_id, msec);
  });
  ReplyAndFinish(ctx, "success");
}

// Sets a disk's state by hand and lets the PGs react. The state is set first, then the client is
// answered, then the event is recorded and the analysis queued, so "success" does not mean that
// the PGs have been examined.
void CommandHandle::CommandDebugPGVDiskEvent(bool help, CommandParams& params,
                                             std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(ctx,
                          "cmd: debug emulate quarnel pg --vdisk_id= --vdisk_event=.\n"
                          "vdisk_id: mandatory, Get from topology.\n"
                          "vdisk_event: DOWN, UP, DEAD.\n");
  }
  // Looked up with find because operator[] would insert the missing option into params.
  auto id_text = params.find("vdisk_id");
  if (id_text == params.end() || id_text->second.empty()) {
    return ReplyAndFinish(ctx, "missing vdisk_id");
  }
  auto event_text = params.find("vdisk_event");
  if (event_text == params.end() || event_text->second.empty()) {
    return ReplyAndFinish(ctx, "missing vdisk_event");
  }
  const std::optional<uint32_t> read_id = EmulatedVdiskId(id_text->second);
  if (!read_id) return ReplyAndFinish(ctx, "Invalid vdisk_id:" + id_text->second);
  const uint32_t vdisk_id = *read_id;
  DataDisk* disk = disks_->FindDisk(vdisk_id);
  if (disk == nullptr) return ReplyAndFinish(ctx, "Invalid vdisk_id:" + std::to_string(vdisk_id));

  // Keeps the option's text, the disk manager's state and the topology event in one row, so the
  // state set on the disk and the event told to the PGs belong together.
  struct Emulated {
    const char* name;
    QNDiskState state;
    TopoEvent event;
  };
  static constexpr Emulated kEvents[] = {{"DOWN", DiskDown, kTopoEventDown},
                                         {"UP", DiskUp, kTopoEventUp},
                                         {"DEAD", DiskDead, kTopoEventDead}};
  const Emulated* emulated = nullptr;
  // The comparison is exact and heeds case: "DOWN" matches, "down" is refused below.
  for (const Emulated& candidate : kEvents) {
    if (event_text->second == candidate.name) emulated = &candidate;
  }
  if (emulated == nullptr) return ReplyAndFinish(ctx, "Invalid vdisk_event:" + event_text->second);
  // Must come before the analysis is queued, which would otherwise look at the disk's former
  // state.
  disk->EmulateState(emulated->state);

  // Repeats the id as it was typed: "0x10" stays "0x10" here, whereas the answer for an unknown
  // disk shows the number read, 16.
  const std::string answer = "emulate vdisk_id=" + id_text->second +
                             ", vdisk_event=" + event_text->second + ", success";
  QN_LOG(info) << answer;
  ReplyAndFinish(ctx, answer);
  // The analysis examines the vdisks recorded for it: the emulated one is
  // recorded first, or the PGs on it would never hear of its new state.
  PGMgt& pgs = this->pgs();
  pgs.NotifyVdiskEvent(emulated->event, vdisk_id);
  // Capturing `pgs` by reference binds to the manager it refers to, not to the local name, so the
  // task may run after this method has returned, as long as the manager lives.
  pgs.Post([&pgs] { pgs.TopologyAnalysis(); });
}

// Binds each command text to its handler. Two rows need the adapters from the top because their
// handlers lack the params argument, or both params and the help flag, which RunHandler's handlers
// have.
std::vector<CommandRow> DiskCommandRows() {
  return {
      {"disk add", RunHandler<&CommandHandle::TopoCmdAddDisk>},
      {"disk rm", RunHandler<&CommandHandle::TopoCmdRmDisk>},
      {"disk in", RunHandler<&CommandHandle::TopoCmdInDisk>},
      {"disk out", RunHandler<&CommandHandle::TopoCmdOutDisk>},
      {"disk maintain", RunHandler<&CommandHandle::TopoCmdMaintainDisk>},
      {"disk attach", RunHandler<&CommandHandle::TopoCmdAttachDisk>},
      {"disk detach", RunHandler<&CommandHandle::TopoCmdDetachDisk>},
      {"debug disk update", RunHandler<&CommandHandle::TopoCmdUpdateDisk>},
      {"debug addr update", RunHandler<&CommandHandle::TopoCmdUpdateDiskAddr>},
      {"all disks in", RunWithoutParams<&CommandHandle::TopoCmdInAllDisks>},
      {"disk view dump", RunWithContext<&CommandHandle::CommandDumpDiskView>},
      {"disk view rm", RunHandler<&CommandHandle::CommandCleanDiskView>},
      {"disk pg count", RunHandler<&CommandHandle::CommandDiskPgCount>},
      {"set default dead_time_ms", RunHandler<&CommandHandle::CommandSetHostDeadDefault>},
      {"debug emulate quarnel pg", RunHandler<&CommandHandle::CommandDebugPGVDiskEvent>},
  };
}

}  // namespace dovex::orvo::store::qn
