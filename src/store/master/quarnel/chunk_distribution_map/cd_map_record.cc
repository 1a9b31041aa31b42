// A pool id's stored map record ("/qn/cdmap/<id>"): its writes and its
// removal, one at a time, each over the revision this master last learned,
// and the removal that a deleted pool's answer waits for.
//
// A write over no record (the first of a pool's map) cannot be guarded by
// the map's own revision: a removed record is at 0 as one never written, so
// a late copy of it would land after the pool's removal. It is guarded by
// the id's chunk-id reserve record instead, which is never removed, and puts
// that record back as it found it: the write moves it, so of all the sends
// of a first write at most one lands, and none once one landed or the
// reserve was written otherwise (a pool is created once its first write
// landed; its own reserves come after its map).
#include <mutex>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/common/master_conf.h"
#include "store/master/common/store_write_failure.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/master/quarnel/env/quarnel_timer.h"

namespace dovex::orvo::store::qn {

uint32_t CDMapMgt::RetryPauseMs() {
  return ConfiguredPeriodMs(MasterConfig::GetInstance().Get(&common::Configs::qn_db_try_ms));
}

RecordWrite CDMapMgt::MapRecordWrite(uint8_t pool_id, const std::string* value,
                                     std::optional<ReserveSeen>* over_reserve) {
  RecordWrite write;
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  if (value == nullptr || stored_revision_[pool_id] != 0) {
    write.guard_key = CDMapKey(pool_id);
    write.guard_revision = stored_revision_[pool_id];
    if (value == nullptr) {
      write.deletions = {write.guard_key};
    } else {
      write.records.emplace_back(write.guard_key, *value);  // the map's one copy
    }
    return write;
  }
  // Over no record: guarded by the reserve record as last learned (none
  // while nothing was learned), which goes back as it was (empty, as
  // readers take a missing one, when there was none).
  const ReserveSeen& reserve = reserve_seen_[pool_id];
  write.records.emplace_back(CDMapKey(pool_id), *value);
  write.guard_key = ChunkIdSentryKey(pool_id);
  write.guard_revision = reserve.revision;
  write.records.emplace_back(write.guard_key, reserve.value);
  if (over_reserve != nullptr) *over_reserve = reserve;
  return write;
}

CDMapMgt::MapAnswer CDMapMgt::TakeMapAnswer(uint8_t pool_id, const std::string* value,
                                            const std::optional<ReserveSeen>& over_reserve,
                                            const RecordWriteResult& result) {
  if (over_reserve) {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    ReserveSeen& reserve = reserve_seen_[pool_id];
    if (result.stored) {
      stored_revision_[pool_id] = result.revision;
      reserve = {result.revision, over_reserve->value};
      return MapAnswer::kStored;
    }
    if (!result.guard_failed) {
      return result.unknown ? MapAnswer::kUnanswered : MapAnswer::kRefused;
    }
    // Whether an earlier send landed is not told: the next one goes over
    // whatever the map's record holds.
    reserve = {result.revision, result.guard_present ? result.guard_value : std::string()};
    return MapAnswer::kReserveMoved;
  }
  bool landed = result.stored;
  if (result.guard_failed) {
    landed = value != nullptr ? result.guard_present && result.guard_value == *value
                              : !result.guard_present;
  }
  if (landed || result.guard_failed) {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    // A removed record is at 0, whatever revision its removal took.
    stored_revision_[pool_id] = landed && value == nullptr ? 0 : result.revision;
  }
  if (landed) return MapAnswer::kStored;
  if (result.guard_failed) return MapAnswer::kWrittenOver;
  return result.unknown ? MapAnswer::kUnanswered : MapAnswer::kRefused;
}

void CDMapMgt::LogWrittenOver(uint8_t pool_id, const RecordWriteResult& result) {
  ::store::DBCDMapInfo found;
  const bool parses = !result.guard_present || found.ParseFromString(result.guard_value);
  QN_LOG(warning) << "pool(" << unsigned{pool_id} << ") stored map is not the one last written "
                  << "by this master (" << result.error
                  << (parses ? "" : "; it does not parse as a map") << "): it is written over";
}

StoreOutcome CDMapMgt::WriteMapSync(uint8_t pool_id, const std::string& value,
                                    std::string* error) {
  bool may_land = false;
  bool resent_unanswered = false;
  bool resent_moved = false;
  for (;;) {
    std::optional<ReserveSeen> over_reserve;
    const RecordWriteResult result =
        env_.store->SaveRecordsToDBSync(MapRecordWrite(pool_id, &value, &over_reserve));
    *error = result.error;
    const MapAnswer answer = TakeMapAnswer(pool_id, &value, over_reserve, result);
    switch (answer) {
      case MapAnswer::kStored:
        return StoreOutcome::kStored;
      case MapAnswer::kWrittenOver:
      case MapAnswer::kReserveMoved:
        // The record moved past every guard sent so far: none of them lands
        // from now on (the reserve's tells not whether one landed before).
        if (answer == MapAnswer::kWrittenOver) may_land = false;
        if (resent_moved) return may_land ? StoreOutcome::kUnknown : StoreOutcome::kRefused;
        resent_moved = true;
        if (answer == MapAnswer::kWrittenOver) LogWrittenOver(pool_id, result);
        continue;
      case MapAnswer::kUnanswered:
        may_land = true;
        if (resent_unanswered) return StoreOutcome::kUnknown;
        resent_unanswered = true;
        continue;
      case MapAnswer::kRefused:
        return may_land ? StoreOutcome::kUnknown : StoreOutcome::kRefused;
    }
  }
}

// ---- removal ----

bool CDMapMgt::HoldsMap(uint8_t pool_id) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  return pool_cdmaps_[pool_id] != nullptr || stored_revision_[pool_id] != 0 ||
         is_db_syncing_[pool_id] || remove_record_[pool_id] || stored_map_kept_[pool_id];
}

void CDMapMgt::Delete(uint8_t pool_id) {
  ORVO_ASSERT(pool_id != QN_INVALID_POOL_ID);
  QN_LOG(debug) << "CDMapMgt::Delete start pool_id (" << unsigned{pool_id} << ").";
  bool send = false;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    send = DeleteNotSafe(pool_id);
  }
  if (send) SendRemoval(pool_id);
  QN_LOG(debug) << "CDMapMgt::Delete end pool_id (" << unsigned{pool_id} << ").";
}

bool CDMapMgt::DeleteNotSafe(uint8_t pool_id, bool keep_stored) {
  QN_LOG(debug) << "CDMapMgt::Delete start pool_id (" << unsigned{pool_id} << ").";
  ++removals_[pool_id];
  refused_bytes_[pool_id] = 0;
  stored_map_kept_[pool_id] = keep_stored;
  const bool stored = pool_cdmaps_[pool_id] != nullptr || stored_revision_[pool_id] != 0 ||
                      is_db_syncing_[pool_id];
  if (pool_cdmaps_[pool_id] != nullptr) FreeMemory(pool_id);
  if (keep_stored || !stored) return false;
  return AskRemovalNotSafe(pool_id);
}

bool CDMapMgt::AskRemovalNotSafe(uint8_t pool_id) {
  remove_record_[pool_id] = true;
  // A write on its way hands the record over to the removal as it ends.
  if (is_db_syncing_[pool_id]) return false;
  is_db_syncing_[pool_id] = true;
  return true;
}

uint64_t CDMapMgt::UnserveMap(uint8_t pool_id) {
  std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  DeleteNotSafe(pool_id, /*keep_stored=*/true);
  QN_LOG(info) << "pool(" << unsigned{pool_id} << ") map no longer served; its stored record stays "
               << "until the pool list without the pool is stored";
  return removals_[pool_id];
}

void CDMapMgt::DeleteUnservedMap(uint8_t pool_id, uint64_t removal) {
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    if (removals_[pool_id] != removal || pool_cdmaps_[pool_id] != nullptr) {
      return;  // the pool id has a map again
    }
    stored_map_kept_[pool_id] = false;
    if (!AskRemovalNotSafe(pool_id)) return;
  }
  QN_LOG(info) << "pool(" << unsigned{pool_id} << ") stored map deleted: the pool list without the "
               << "pool is stored";
  SendRemoval(pool_id);
}

void CDMapMgt::RemoveStoredMap(uint8_t pool_id, RemovalDone done) {
  bool send = false;
  bool gone = false;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    send = DeleteNotSafe(pool_id);
    gone = !remove_record_[pool_id];
    if (!gone) removal_waiters_[pool_id].push_back(std::move(done));
  }
  if (send) SendRemoval(pool_id);
  if (gone) done(StoreOutcome::kStored, "");
}

void CDMapMgt::SendRemoval(uint8_t pool_id) {
  env_.store->SaveRecordsToDB(
      MapRecordWrite(pool_id, nullptr),
      [this, alive = std::weak_ptr<void>(alive_), pool_id](const RecordWriteResult& result) {
        const std::shared_ptr<void> held = Enter(alive);
        if (held != nullptr) RemovalAnswered(pool_id, result);
      });
}

void CDMapMgt::RemovalAnswered(uint8_t pool_id, const RecordWriteResult& result) {
  const MapAnswer answer = TakeMapAnswer(pool_id, nullptr, std::nullopt, result);
  bool resend_now = false;
  std::vector<RemovalDone> waiters;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    if (answer == MapAnswer::kWrittenOver && !removal_resent_[pool_id]) {
      // A write this master did not take the answer of landed, or one made
      // by hand: it goes too, at once the first time, then as a removal
      // that failed does.
      removal_resent_[pool_id] = true;
      resend_now = true;
    } else {
      waiters.swap(removal_waiters_[pool_id]);
      if (answer == MapAnswer::kStored) {
        remove_record_[pool_id] = false;
        removal_resent_[pool_id] = false;
      }
    }
  }
  if (resend_now) {
    QN_LOG(warning) << "pool(" << unsigned{pool_id} << ") stored map moved under its removal ("
                    << result.error << "): removed over it";
    return SendRemoval(pool_id);
  }
  const StoreOutcome told = answer == MapAnswer::kStored       ? StoreOutcome::kStored
                            : answer == MapAnswer::kUnanswered ? StoreOutcome::kUnknown
                                                               : StoreOutcome::kRefused;
  for (auto& waiter : waiters) {
    auto tell = [waiter = std::move(waiter), told, error = result.error] { waiter(told, error); };
    if (!Post(tell)) tell();
  }
  if (answer == MapAnswer::kStored) {
    QN_LOG(debug) << "CDMapMgt::Delete pool(" << unsigned{pool_id} << ") end.";
    return ClearSyncing(pool_id);
  }
  if (ClassifyStoreWriteFailure(result.error) == StoreWriteFailure::kNotLeader) {
    // This master ends itself; the next leader keeps the map of a pool the
    // pool list no longer holds unserved, its id held, and names it.
    QN_LOG(error) << "pool(" << unsigned{pool_id} << ") map delete refused: " << result.error
                  << "; this master leads no more";
    return;
  }
  const uint32_t pause = RetryPauseMs();
  QN_LOG(warning) << "pool(" << unsigned{pool_id} << ") map delete failed: " << result.error
                  << "; tried again in " << pause << " ms";
  env_.timer->AddEventAfter(pause, [this, alive = std::weak_ptr<void>(alive_), pool_id] {
    const std::shared_ptr<void> held = Enter(alive);
    if (held != nullptr) SendRemoval(pool_id);
  });
}

void CDMapMgt::FreeMemory(uint8_t pool_id) {
  QN_LOG(debug) << "CDMapMgt::FreeMemory start.";
  pool_cdmaps_[pool_id].reset();
  QN_LOG(debug) << "CDMapMgt::FreeMemory end.";
}

}  // namespace dovex::orvo::store::qn
