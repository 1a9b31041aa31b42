// The PG command layer as the PG registry and the PG machines reach it: the
// layer that turns a machine's decision (seal, recover, back-fill, migrate,
// check) into commands to the agents beside the storage nodes. The layer
// itself lives above the PG core; start-up hands its instance to the
// registry (PGMgt::SetCommandLayer).
//
// Every request takes a copy of the PG and a callback and returns at once;
// the command runs on the layer's own thread. The layer keeps one command
// per PG: a newer request replaces an unfinished older one, whose callback
// is then called with is_discard true and ret 3. Otherwise the callback is
// called once, on the layer's thread, with is_discard false and the
// command's result: 0 success, any other value a failure (2 failed, 6 disk
// full, other agent codes). A callback must not touch PG records: it hands
// its arguments to the update thread.
#pragma once

#include <cstdint>
#include <functional>

namespace dovex::orvo::store::qn {

struct SafePGInfo;

// (is_discard, ret, the copy the command was sent with). The copy is valid
// for the call only.
using PGCommandCallback = std::function<void(bool is_discard, int ret, SafePGInfo& pg)>;

// The result a command reports when it failed.
inline constexpr int kPGCommandFailed = 2;
// The result of a command replaced by a newer one of the same PG.
inline constexpr int kPGCommandReplaced = 3;

class PGCommandLayer {
 public:
  virtual ~PGCommandLayer() = default;

  // Starts the layer (its thread and its traversal); true also when started.
  virtual bool Init() = 0;

  // Seal on the PG's init shards (kCmdSeal).
  virtual void SealPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Seal on whatever init shards are up, when too few are for a seal
  // (kCmdForceSeal).
  virtual void ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Seal before a migration (kCmdMigrationSeal).
  virtual void MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // In-place recovery of every init shard in ISS_UPIG (kCmdRecover); with
  // no such shard it completes with ret 2.
  virtual void RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Back-fill of every recovery shard in RSS_UPRG (kCmdBackfill).
  virtual void BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Migration to every migration shard in MSS_UPMGR (kCmdMigration); ret 0
  // when every destination succeeded.
  virtual void MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Fast check of the PG's shards after a recovery (kCmdRecoverCheck).
  virtual void RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) = 0;
  // Fast check after a migration (kCmdMigrationCheck).
  virtual void MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) = 0;

  // The scrub machine's requests, by PG id (the layer copies the PG on its
  // own thread). The layer keeps one scrub command context per PG and
  // answers the end of its command with the scrub machine's SE_TCMP or
  // SE_TFAI on the event queue.
  // Starts (or goes on with) the PG's scrub.
  virtual void SubmitScrubPG(uint32_t pg_id) = 0;
  // Starts (or goes on with) the repair of the chunks the PG's scrub found.
  virtual void SubmitRepairPGChunks(uint32_t pg_id) = 0;
  // Drops the PG's scrub command context: a scrub or repair no longer
  // wanted stops being sent.
  virtual void ScrubCmdCtxDelAsync(uint32_t pg_id) = 0;
};

}  // namespace dovex::orvo::store::qn
