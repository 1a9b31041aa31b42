// The master's record of every data disk that storage nodes report: the disk
// table (one DataDisk with its liveness state machine per disk id), the disk
// view in three copies (current, being written, known stored) with its store
// record "/qn/diskview", the registration, heartbeat and bootstrap batches,
// the liveness check, and the disk view's admin operations.
//
// Everything runs on the update thread, without locks: the batch handlers,
// the machines, the liveness pass, the write results and the admin
// operations. Other threads hand their work to the update pool. Other parts
// of the master read the table on the update thread (disks(), FindDisk) and
// never change a disk's state but through its machine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/disk/data_disk.h"
#include "store/master/quarnel/disk/disk_machine_host.h"
#include "store/master/quarnel/disk/disk_view.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace boost::statechart {
class event_base;
}  // namespace boost::statechart

namespace google::protobuf {
class Closure;
}  // namespace google::protobuf

namespace store {
class BatchBootstrapAck;
class BatchBootstrapRequest;
class BatchHeartbeatAck;
class BatchHeartbeatRequest;
class BatchRegisterDiskAck;
class BatchRegisterDiskRequest;
class RegisterDiskAck;
class RegisterDiskRequest;
class VDisksCheckDownRequest;
}  // namespace store

namespace dovex::orvo::store {
class GuardedRecord;
struct RpcContext;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class BootstrapEventContext;
class CDMapVersionSource;
class DiskPGLayer;
class TopologyWrapper;

// Where the disk view is stored.
inline constexpr char kDiskViewKey[] = "/qn/diskview";

// How a write of the disk view ended: stored; refused (the store holds what
// it held); unanswered (it may have landed, or may still land).
enum class ViewWrite { kStored, kRefused, kUnanswered };
// Told how the write holding a change ended, with the store's text when it
// was not stored.
using ViewWriteDone = std::function<void(ViewWrite result, const std::string& error)>;

class DiskManager : public DiskLiveness, private DiskMachineHost {
 public:
  using DiskTable = std::unordered_map<uint64_t, std::unique_ptr<DataDisk>>;

  // The process's manager, over MasterEnv::Process() and the process's
  // topology; built on first use, never replaced.
  static DiskManager& GetInstance();

  // `env` and `topology` outlive the manager.
  DiskManager(const MasterEnv& env, TopologyWrapper* topology);
  ~DiskManager() override;
  DiskManager(const DiskManager&) = delete;
  DiskManager& operator=(const DiskManager&) = delete;

  // The process pieces the manager runs on.
  const MasterEnv& env() const { return env_; }

  // ---- the subsystems above it (start-up, before requests) ----
  void SetCDMapVersionSource(CDMapVersionSource* maps) { maps_ = maps; }
  void SetPGLayer(DiskPGLayer* pgs) { pgs_ = pgs; }
  DiskPGLayer* pg_layer() const { return pgs_; }

  // ---- the disk table (update thread) ----
  const DiskTable& disks() const { return disks_; }
  // Null when the table has no such disk.
  DataDisk* FindDisk(uint64_t disk_id) const;

  // ---- start-up ----
  // Registers the manager with the topology, reads and decodes the stored
  // view and queues its load on the update thread (StartWithView), which
  // restores every stored disk in its state and starts the liveness check.
  // 0, or -1 with the line that ends start-up in *failure: the store fails
  // the read, the stored view is not one to trust (RecordFaultLine), or the
  // update thread refuses the load. Runs once: a later call (a topology
  // import reloads the view) changes nothing and returns 0.
  int Init(std::string* failure = nullptr);
  bool started() const { return init_done_; }

  // ---- storage-node batches (update thread) ----
  // Each answers every request of the batch (entry i answers request i) and
  // runs `done` once: registration when its last entry is registered, in
  // slices of the update thread (kEntriesPerSlice entries, at most the
  // thread's task budget each) with the topology's write lock held for each
  // slice, behind the liveness calls that came meanwhile, one batch at a
  // time (the others wait, in the order they came); heartbeats and
  // bootstraps when the last disk of the batch has answered (a bootstrap
  // that brings a disk up once the view write recording it has ended). A
  // batch of more than kMaxBatchEntries (disk_batch_limits.h) is refused
  // whole, each entry with the reason, and nothing of it is done. `peer` is
  // the caller's address, for the log lines of refused requests.
  void HandleRegisterRequest(const ::store::BatchRegisterDiskRequest* request,
                             ::store::BatchRegisterDiskAck* ack, google::protobuf::Closure* done,
                             const std::string& peer = std::string());
  void HandleHeartbeatRequest(const ::store::BatchHeartbeatRequest* request,
                              ::store::BatchHeartbeatAck* ack, google::protobuf::Closure* done,
                              const std::string& peer = std::string());
  // A bootstrap of a disk the table lacks creates it (starting dead) only
  // when the topology knows its id; others are refused.
  void HandleBootstrapRequest(const ::store::BatchBootstrapRequest* request,
                              ::store::BatchBootstrapAck* ack, google::protobuf::Closure* done,
                              const std::string& peer = std::string());
  // Any thread: a batch of more than kMaxBatchEntries entries gets its
  // answer here, every entry refused with the reason, and true; the RPC
  // handler asks first, so that such a batch (up to millions of entries in
  // one request) never takes the update thread's time.
  bool RefuseOversized(const ::store::BatchRegisterDiskRequest& request,
                       ::store::BatchRegisterDiskAck* ack, const std::string& peer);
  bool RefuseOversized(const ::store::BatchHeartbeatRequest& request,
                       ::store::BatchHeartbeatAck* ack, const std::string& peer);
  bool RefuseOversized(const ::store::BatchBootstrapRequest& request,
                       ::store::BatchBootstrapAck* ack, const std::string& peer);

  // ---- time-outs (update thread) ----
  // A peer suspects the listed disks: each whose session matches gets the
  // down-check heartbeat time-out (qn_default_down_check_msec) until, that
  // time-out plus 1 s later, every one of them gets qn_default_hb_msec back.
  // A check of more than kMaxBatchEntries vdisks is ignored whole.
  void CheckDisksDown(const ::store::VDisksCheckDownRequest& request, const std::string& peer);
  // Sets the disk's heartbeat time-out; nothing for a disk not in the table.
  // The session is only logged.
  void SetDiskDownTimeMs(uint32_t disk_id, uint64_t session_id, uint64_t msec);

  // ---- DiskLiveness: what the topology reads and sets (update thread) ----
  bool FindDiskState(uint32_t disk_id, QNDiskState* state) const override;
  // Sets the disk's dead time-out; nothing for a disk not in the table.
  void SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) override;
  // Init again (which changes nothing once started).
  void ReloadDiskView() override;
  uint64_t StateChanges() const override { return state_changes_; }

  // ---- views and their write protocol (update thread) ----
  // The current view holds `state` for the disk: the version goes up by 1; a
  // new entry, a change of state, or a session asked for (`session_id`
  // given) takes the new version as its session id, written to *session_id.
  void SetDiskState(uint64_t disk_id, QNDiskState state, uint64_t* session_id) override;
  // The disk learns the outcome of the next write: of the write after the
  // one in flight when one is.
  void RegistPersistingDisk(uint64_t disk_id) override;
  void CopyCurrentToPersistingView();
  void CopyPersistingToPersistedView();
  // Starts writing the current view when no write is in flight and the
  // stored version is behind, the forgotten disks dropped first
  // (DropForgottenDisks); the result comes back as a task
  // (HandlePersistResult). The write lands only over the record it was built
  // on (guarded_record.h): an older write of this master that reaches the
  // store late changes nothing, and one that finds the record moved under it
  // is sent again over what the store holds.
  void PersistDiskView();
  // Every disk that travelled with the write gets its outcome: an unanswered
  // write fails them as a refused one does, and tells a waiting bootstrap
  // that the store may hold it. Then the waiters the write answers learn it
  // (AfterViewWrite). After a success the disks that waited are written at
  // once; otherwise the next liveness pass writes again. `error`: the
  // store's text when not stored.
  void HandlePersistResult(ViewWrite result, const std::string& error = std::string());
  // Runs `done` once, on the update thread, when the first write holding the
  // current view as it is now ends (at once, stored, when the store is known
  // to hold it already). A master deposed meanwhile tells the waiters of the
  // write in flight its outcome and the others kRefused: it writes no more.
  void AfterViewWrite(ViewWriteDone done);

  const DiskView& current_view() const { return current_view_; }
  const DiskView& persisting_view() const { return persisting_view_; }
  const DiskView& persisted_view() const { return persisted_view_; }
  const std::vector<uint64_t>& persisting_disks() const { return persisting_disks_; }
  const std::vector<uint64_t>& waiting_disks() const { return waiting_disks_; }
  bool is_persisting() const { return is_persisting_; }

  // ---- liveness (update thread) ----
  // Arms the next pass, 200 ms from now.
  void StartHBTimer();
  // One pass: an up disk silent longer than its heartbeat time-out goes down,
  // a down disk silent longer than its dead time-out goes dead; then the
  // pending view write starts and the next pass is armed.
  void CheckDiskHeartbeat();

  // ---- admin (update thread) ----
  // Answers the console command with the stored (persisted) view's text,
  // written off the update thread from a copy of the view
  // (MasterEnv::answers); busy when no answer slot is free.
  void DumpDiskView(const std::shared_ptr<RpcContext>& ctx) const;
  // The stored (persisted) view as text (DiskViewText).
  std::string PersistedViewText() const;
  // Counts the listed disks whose machines are up, down and dead; other
  // states and unknown ids count nowhere.
  void CountDiskStatus(const std::vector<uint32_t>& disk_ids, uint32_t* up, uint32_t* down,
                       uint32_t* dead) const;
  // Removes the disk from the current view and from the table (a bootstrap
  // waiting for it is answered with a failure first), then starts the write.
  // False, with nothing changed and nothing written, when neither holds it.
  bool CleanDiskView(uint64_t disk_id);
  // CleanDiskView for an operator, who learns how the store took it: `done`
  // runs once, with kStored once the store holds a view without the disk (at
  // once when neither memory nor the stored view holds it); kRefused when
  // the write was refused, the disk then put back as it was (unless a
  // bootstrap brought it back meanwhile); kUnanswered when it went
  // unanswered, the removal kept and written again.
  void RemoveFromDiskView(uint64_t disk_id, ViewWriteDone done);

 private:
  friend class CheckHbContext;

  // Whether a `kind` batch ("heartbeat", ...) of `entries` entries is over
  // kMaxBatchEntries: then, with a limited line, true and the reason each
  // entry is refused with in *reason.
  bool Oversized(const char* kind, int entries, const std::string& peer, std::string* reason);

  // ---- DiskMachineHost ----
  uint64_t NowMs() const override;
  bool TopologyLoaded() const override;
  bool DiskInTree(uint32_t disk_id) const override;
  void AnnounceDiskEvent(uint32_t disk_id, TopoEvent event) override;
  void ReportCapacity(const ReportDiskInfo& report) override;
  void ReportCapacity(uint32_t disk_id, int capacity_mib, int available_mib) override;
  void NoteStateChange() override { ++state_changes_; }
  common::RatelimitState& RepeatedBootstrapLines() override { return repeated_boot_lines_; }
  PeerLineLimits& LooseDiskLines() override { return loose_disk_lines_; }

  // Processes `event` on the disk's machine. An event posted while another
  // is being processed (by a reaction, or by a task the reaction ran) waits
  // until that one is through: machines never see events re-entrantly.
  void PostEvent(DataDisk& disk, const boost::statechart::event_base& event);
  // A new disk in the table, its machine started; replaces (and so destroys)
  // a disk of that id.
  DataDisk& AddDisk(uint64_t disk_id);
  // Drops from the current view and the table every disk that the view
  // holds down or dead (its machine neither up nor heading there), that the
  // topology does not know (neither attached nor registered) and that no PG
  // has a shard on. Registrations of unattached vdisks last one leadership:
  // without this, every leadership would add the vdisks its nodes booted and
  // no operator attached to the stored view for good. Such a disk comes back
  // as a new one does, registered and bootstrapped by its node.
  void DropForgottenDisks();
  // Loads the stored view: every disk restored in its stored state.
  void StartWithView(std::unique_ptr<DiskView> view);
  void LoadFromDiskView(const DiskView& view);
  // Start-up: the tree takes the disks the pools' maps place shards on
  // (TopologySave::TakePlacedDisks); a stored view (`view_stored`, `view` as
  // decoded) that holds none of them is logged.
  void TakePlacedDisks(const DiskView& view, bool view_stored);
  // A new disk in the table, its machine settled in the view entry's state.
  void RestoreDisk(const DiskInfo& info);
  // The write of `written` (a version) ended with `result`: the waiters it
  // holds learn it.
  void AnswerViewWaiters(uint64_t written, ViewWrite result, const std::string& error);
  // The write's result task was refused: this master no longer leads.
  void Deposed(ViewWrite result, const std::string& error);
  // Posts the bootstrap batch's entries from `from` on to their disks'
  // machines, at most kEntriesPerSlice and the update thread's task budget,
  // and queues the rest as a further slice (disk_batches.cc).
  void BootstrapSlice(BootstrapEventContext* context, int from);

  // ---- registration in slices (disk_registration.cc) ----
  struct RegistrationBatch;
  // Registers the next slice of the batch's entries under the topology's
  // write lock, then answers the batch and starts the next waiting one, or
  // queues its own next slice.
  void RegisterSlice(const std::shared_ptr<RegistrationBatch>& batch);
  void QueueRegisterSlice(const std::shared_ptr<RegistrationBatch>& batch);
  // The update thread did not take a slice: every batch begun or waiting is
  // answered, the entries not yet registered refused with `why`.
  void AbandonRegistrations(QuarnelUpdate::Refusal why);
  // Registers (or refuses) one entry and fills its answer; lock held.
  void RegisterEntry(const ::store::RegisterDiskRequest& req, ::store::RegisterDiskAck* ack,
                     const std::string& wwn, const std::string& peer);

  // Runs `task` on the update thread. When the task's turn comes after this
  // master stopped leading, `on_deposed` (if any) runs there instead.
  void SubmitInternal(std::function<void()> task, std::function<void()> on_deposed = nullptr);
  void ArmCheck(uint32_t msec);
  // The record's steps run on the update thread; once this master is
  // deposed they run where they are refused, so that the write in flight
  // still ends and its disks and waiters learn how (Deposed).
  std::shared_ptr<GuardedRecord> MakeViewRecord();

  MasterEnv env_;
  TopologyWrapper* topology_;         // not owned
  CDMapVersionSource* maps_ = nullptr;  // not owned; null: no pools
  DiskPGLayer* pgs_ = nullptr;          // not owned; null: no PG layer

  DiskTable disks_;
  // The disks of the table in a plain array, for the liveness pass: walking
  // it loads many disks at once, where the table's nodes are one chain.
  std::vector<DataDisk*> scan_list_;
  DiskView persisted_view_;   // what the store is known to hold
  DiskView persisting_view_;  // the copy being written
  DiskView current_view_;     // as the machines changed it
  // "/qn/diskview" with the revision this master last learned of it.
  std::shared_ptr<GuardedRecord> view_record_;
  uint64_t state_changes_ = 0;  // writes to current_view_'s disks
  std::vector<uint64_t> persisting_disks_;  // travel with the write in flight (or the next)
  std::vector<uint64_t> waiting_disks_;     // changed while a write was in flight
  bool is_persisting_ = false;
  // Waiting for the write of a version (AfterViewWrite), in the order they
  // came.
  struct ViewWaiter {
    uint64_t version;
    ViewWriteDone done;
  };
  std::vector<ViewWaiter> view_waiters_;
  // The liveness pass's timer: the env's, so that a test's manual clock
  // drives the pass too. Not owned.
  QuarnelTimer* hb_timer_;
  uint64_t timer_start_time_ = 0;  // ms; when the liveness pass was last armed
  bool init_done_ = false;

  // The registration batches in progress (the front) and waiting. Guarded
  // for a stopping pool, which refuses a slice on the thread that stops it.
  std::mutex registrations_mutex_;
  std::deque<std::shared_ptr<RegistrationBatch>> registrations_;

  bool dispatching_ = false;  // an event is being processed
  std::deque<std::function<void()>> pending_events_;

  // The lines a registration batch can cause once per entry, one window
  // each: a node's batch holds hundreds of entries and it may send it again.
  PeerLineLimit registered_lines_;     // a new vdisk
  PeerLineLimit known_uuid_lines_;     // a known uuid asks for its disk id again
  PeerLineLimit other_cluster_lines_;  // a disk id named under another cluster's WWN
  PeerLineLimit confirmed_lines_;      // a disk id named with its own uuid
  PeerLineLimit id_taken_lines_;       // a disk id named with another uuid
  PeerLineLimit repeated_boot_lines_;  // RepeatedBootstrapLines
  PeerLineLimit oversized_batch_lines_;        // a batch refused whole for its size
  PeerLineLimit deferred_registration_lines_;  // a heartbeat batch past its registrations
  PeerLineLimits loose_disk_lines_;  // LooseDiskLines
};

}  // namespace dovex::orvo::store::qn
