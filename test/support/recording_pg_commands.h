// A PG command layer without agents: it records every request of the PG
// machines and lets the test end each command when it wants, with the
// outcome it wants. The callback runs on the test's thread (the real layer
// runs it on its command thread); a machine's callback only hands its work
// to the update thread, so with an inline update runner the completion has
// run when Finish returns.
//
//   RecordingPGCommands commands;
//   registry.SetCommandLayer(&commands);
//   ... an action seals PG 1.0 ...
//   ASSERT_EQ(commands.Kinds(), std::vector<PGCmdIdx>{kCmdSeal});
//   commands.Finish(0, /*is_discard=*/false, /*ret=*/0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::testing {

class RecordingPGCommands : public store::qn::PGCommandLayer {
 public:
  struct Request {
    store::qn::PGCmdIdx kind;
    store::qn::SafePGInfo pg;  // the copy the machine sent
    store::qn::PGCommandCallback cb;
    bool finished = false;
  };

  bool Init() override;
  void SealPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void ForceSealPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void MigrationSealPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void RecoverPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void BackfillPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void MigrationPG(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void RecoverCheck(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;
  void MigrationCheck(const store::qn::SafePGInfo& pg, store::qn::PGCommandCallback cb) override;

  // The scrub machine's requests, recorded as (what, PG id).
  enum class ScrubCall { kScrub, kRepair, kDropContext };
  void SubmitScrubPG(uint32_t pg_id) override;
  void SubmitRepairPGChunks(uint32_t pg_id) override;
  void ScrubCmdCtxDelAsync(uint32_t pg_id) override;
  std::vector<std::pair<ScrubCall, uint32_t>> ScrubCalls() const;

  // The kinds requested so far, in request order; of one PG.
  std::vector<store::qn::PGCmdIdx> Kinds() const;
  std::vector<store::qn::PGCmdIdx> KindsOf(uint32_t pg_id) const;
  // The requests not finished yet, in request order.
  std::vector<size_t> Unfinished() const;
  size_t size() const;
  // A copy of request i (its callback included).
  Request At(size_t i) const;
  // Calls request i's callback with the outcome; a request is finished once
  // (a second Finish is a test failure).
  void Finish(size_t i, bool is_discard, int ret);
  // Forgets every request (scrub requests included).
  void Clear();
  // From now on (`on`) a request replaces the unfinished requests of its PG
  // as the real layer does: each is finished with (is_discard true, ret 3)
  // right after the new one is recorded.
  void ReplaceUnfinished(bool on);

  int inits() const { return inits_; }

 private:
  void Record(store::qn::PGCmdIdx kind, const store::qn::SafePGInfo& pg,
              store::qn::PGCommandCallback cb);

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::pair<ScrubCall, uint32_t>> scrub_calls_;
  int inits_ = 0;
  bool replace_unfinished_ = false;
};

}  // namespace dovex::orvo::testing
