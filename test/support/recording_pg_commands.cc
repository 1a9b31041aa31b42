/*
 * Keeps each PG command as an entry in a list, and a request's index there is the handle that
 * Unfinished gives and At and Finish take. The eight command methods differ only in the kind they
 * pass to Record. A request ends either through Finish or, in replace mode, when Record takes a
 * newer one for the same PG. Both mark it finished under the mutex and call its callback after
 * releasing it.
 */
#include "recording_pg_commands.h"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {

using store::qn::PGCmdIdx;
using store::qn::PGCommandCallback;
using store::qn::SafePGInfo;

bool RecordingPGCommands::Init() {
  std::lock_guard<std::mutex> lock(mu_);
  ++inits_;
  return true;
}

void RecordingPGCommands::Record(PGCmdIdx kind, const SafePGInfo& pg, PGCommandCallback cb) {
  std::vector<Request> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (replace_unfinished_) {
      for (Request& request : requests_) {
        if (request.finished || request.pg.pg_id != pg.pg_id) continue;
        // Marked before the lock is released, so a callback or another thread that looks at the
        // list no longer sees this request as unfinished.
        request.finished = true;
        // Copied, not pointed to: the push_back below, or a callback that sends a command, can
        // move the list's elements.
        replaced.push_back(request);
      }
    }
    // Added after the loop, so the new request does not replace itself. With seals open for PG 7
    // (index 0) and PG 8 (index 1), a recover for PG 7 finishes index 0, and Unfinished then gives
    // 1 and 2.
    requests_.push_back(Request{kind, pg, std::move(cb)});
  }
  // Outside the lock: a callback may send the next command.
  for (Request& request : replaced) {
    if (request.cb) request.cb(true, store::qn::kPGCommandReplaced, request.pg);
  }
}

// Requests already recorded stay as they are until a later one for their PG arrives.
void RecordingPGCommands::ReplaceUnfinished(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  replace_unfinished_ = on;
}

void RecordingPGCommands::SealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdSeal, pg, std::move(cb));
}
void RecordingPGCommands::ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdForceSeal, pg, std::move(cb));
}
void RecordingPGCommands::MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdMigrationSeal, pg, std::move(cb));
}
void RecordingPGCommands::RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdRecover, pg, std::move(cb));
}
void RecordingPGCommands::BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdBackfill, pg, std::move(cb));
}
void RecordingPGCommands::MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdMigration, pg, std::move(cb));
}
void RecordingPGCommands::RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdRecoverCheck, pg, std::move(cb));
}
void RecordingPGCommands::MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) {
  Record(store::qn::kCmdMigrationCheck, pg, std::move(cb));
}

std::vector<PGCmdIdx> RecordingPGCommands::Kinds() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PGCmdIdx> kinds;
  for (const Request& request : requests_) kinds.push_back(request.kind);
  return kinds;
}

std::vector<PGCmdIdx> RecordingPGCommands::KindsOf(uint32_t pg_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PGCmdIdx> kinds;
  for (const Request& request : requests_) {
    if (request.pg.pg_id == pg_id) kinds.push_back(request.kind);
  }
  return kinds;
}

// The indexes stay valid as requests are added, since finished ones keep their place; only Clear
// makes them stale.
std::vector<size_t> RecordingPGCommands::Unfinished() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<size_t> out;
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (!requests_[i].finished) out.push_back(i);
  }
  return out;
}

size_t RecordingPGCommands::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordingPGCommands::Request RecordingPGCommands::At(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index past the end throws std::out_of_range.
  return requests_.at(i);
}

void RecordingPGCommands::Finish(size_t i, bool is_discard, int ret) {
  PGCommandCallback cb;
  std::unique_ptr<SafePGInfo> pg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed ASSERT returns from Finish here, so no callback runs.
    ASSERT_LT(i, requests_.size());
    Request& request = requests_[i];
    ASSERT_FALSE(request.finished) << "request " << i << " finished twice";
    request.finished = true;
    // The callback and the PG are copied out because `request` may dangle once the lock is gone
    // and the list grows.
    cb = request.cb;
    pg = std::make_unique<SafePGInfo>(request.pg);
  }
  // Outside the lock: the callback may send the next command.
  if (cb) cb(is_discard, ret, *pg);
}

// Callbacks of unfinished requests are dropped without being called, and the next request gets
// index 0 again. The Init count and the replace mode stay.
void RecordingPGCommands::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  scrub_calls_.clear();
}

void RecordingPGCommands::SubmitScrubPG(uint32_t pg_id) {
  std::lock_guard<std::mutex> lock(mu_);
  scrub_calls_.emplace_back(ScrubCall::kScrub, pg_id);
}
void RecordingPGCommands::SubmitRepairPGChunks(uint32_t pg_id) {
  std::lock_guard<std::mutex> lock(mu_);
  scrub_calls_.emplace_back(ScrubCall::kRepair, pg_id);
}
void RecordingPGCommands::ScrubCmdCtxDelAsync(uint32_t pg_id) {
  std::lock_guard<std::mutex> lock(mu_);
  scrub_calls_.emplace_back(ScrubCall::kDropContext, pg_id);
}
std::vector<std::pair<RecordingPGCommands::ScrubCall, uint32_t>> RecordingPGCommands::ScrubCalls()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return scrub_calls_;
}

}  // namespace dovex::orvo::testing
