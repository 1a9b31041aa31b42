// The chunk-id side of a pool map: the start-up load of its reserves,
// allocation, and the installs of reserve writes.
#include <algorithm>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/master/quarnel/chunk_distribution_map/pool_cd_map.h"
#include "store/pg_id.h"
#include "store/stored_fsm_states.h"

namespace dovex::orvo::store::qn {

bool PoolCDMap::IsWritable(uint32_t index) const {
  const Slot* cur = Current();
  // An index at or beyond the stride would give the ids of index - stride.
  if (cur == nullptr || index >= cur->stored.pool_info->total_pg_cnt() ||
      index >= cur->stored.pgs->size()) {
    return false;
  }
  const ::store::DBPGInfo& pg = *(*cur->stored.pgs)[index];
  return pg.pg_fsm_table_size() > 0 && pg.pg_fsm_table(0) == kRwWrite;
}

namespace {

// Why a pool's stored reserve record cannot prove which ids of the pool are
// used; "" when it can. `read` tells when it was
// last written, `map_created` when the pool's map was created.
std::string ReserveFault(uint8_t pool_id, const std::string& value, const DBAnswer& read,
                         int64_t map_created, ::store::PoolChunkIDSentry* stored) {
  if (value.empty()) {
    // The one empty value this master writes is the one a pool's first map
    // write puts there, in the same transaction: no id was given after it.
    if (read.mod_revision == map_created) return "";
    return "is empty, and not as the pool's first map write left it";
  }
  std::string wrong;
  if (!DecodeAsWritten(value, "reserve record", stored, &wrong)) return wrong;
  if (stored->all_chunk_id_sentry_size() == 0) return "holds no PG's bound";
  for (const auto& entry : stored->all_chunk_id_sentry()) {
    if (GetPoolIdByPGId(entry.pg_id()) != pool_id) {
      return "holds a bound of pg(" + PGIdText(entry.pg_id()) + "), of another pool";
    }
  }
  return "";
}

// Why an absent reserve record cannot be one a store written before the
// pools' first map write carried one: the record was there when the map
// was created or last written (`map_revisions`), or the store no longer
// keeps those revisions. "" when it was absent at both; *failed when a read
// failed (its text in *error).
std::string AbsentReserveFault(ClientIntf& store, const std::string& key,
                               const std::vector<int64_t>& map_revisions, bool* failed,
                               std::string* error) {
  for (const int64_t revision : map_revisions) {
    if (revision == 0) continue;
    switch (store.KeyPresentAt(key, revision, error)) {
      case ClientIntf::KeyAt::kAbsent:
        continue;
      case ClientIntf::KeyAt::kPresent:
        return "is absent, and was there beside the pool's map (revision " +
               std::to_string(revision) + ")";
      case ClientIntf::KeyAt::kCompacted:
        return "is absent, and the store no longer keeps the revision of the pool's map (" +
               std::to_string(revision) + ") that tells whether it was there";
      case ClientIntf::KeyAt::kFailed:
        *failed = true;
        return "";
    }
  }
  return "";
}

}  // namespace

PoolCDMap::Load PoolCDMap::Init(const ::store::DBCDMapInfo& db_cdmap, int64_t map_created,
                                int64_t map_written, ClientIntf& store,
                                const VdiskSetFiller& fill_vdisks) {
  QN_LOG(debug) << "start";
  const std::string key = ChunkIdSentryKey(pool_id_);
  std::string value;
  std::string error;
  DBAnswer read;
  if (!store.LoadDataByKeyFromDB(key, &value, &error, &read)) {
    QN_LOG(error) << "Read " << key << " failed: " << error;
    return Load::kStoreFailed;
  }

  const uint32_t stride = db_cdmap.pool_info().total_pg_cnt();
  const uint32_t avail_pg_cnt = db_cdmap.pool_info().avail_pg_cnt();
  const uint64_t pool_ver = db_cdmap.pool_info().pool_ver();
  cdmap_ver_ = db_cdmap.cdmap_ver();
  inherited_ver_ = cdmap_ver_ + 1;
  const uint64_t step = uint64_t{stride} * static_cast<uint64_t>(allocator_.reserve_cnt());

  std::lock_guard<std::mutex> lock(alloc_mutex_);
  std::vector<PGChunkIDSentry>& sentries = allocator_.mutable_sentries();
  sentries.clear();
  bool other_version = false;
  uint64_t max = 0;
  ::store::PoolChunkIDSentry stored;
  // A record that cannot prove which ids are used hands out none.
  // An absent record beside a map written with one was removed: the ids it
  // bounded may have been handed out. A store written before the first map
  // write carried one loads as it always did.
  bool failed = false;
  const std::string fault =
      read.mod_revision != 0
          ? ReserveFault(pool_id_, value, read, map_created, &stored)
          : AbsentReserveFault(store, key, {map_created, map_written}, &failed, &error);
  if (failed) {
    QN_LOG(error) << "Read " << key << " at an earlier revision failed: " << error;
    return Load::kStoreFailed;
  }
  if (!fault.empty()) {
    QN_LOG(error) << "pool(" << static_cast<uint32_t>(pool_id_) << ") reserve record " << key
                  << " " << fault << ": its map is refused, no chunk id of it can be proven "
                  << "unused: " << kPutBackACopy << " and restart the leader";
    return Load::kRefused;
  }
  const bool recorded = !value.empty();
  if (recorded) {
    sentries = SentriesFromRecord(stored, pool_id_, stride, &max);
    other_version = stored.pool_ver() != pool_ver;
    if (other_version) {
      QN_LOG(info) << "DB pool version(" << stored.pool_ver() << "), cdmap pool version("
                   << pool_ver << ").";
    }
  }
  // PGs no record knows start at their own index; those a record leaves
  // out (new PGs whose reserve write never landed, or a record cut short)
  // above every bound it holds, since a PG left out may have given ids...
  const uint32_t first_new = static_cast<uint32_t>(sentries.size());
  for (uint32_t n = first_new; n < avail_pg_cnt; ++n) {
    PGChunkIDSentry s;
    s.pg_id = MakePGId(pool_id_, n);
    s.need_reserve = true;
    s.next_id = n;
    sentries.push_back(s);
  }
  if (recorded && !other_version && first_new < avail_pg_cnt) {
    QN_LOG(warning) << "pool(" << static_cast<uint32_t>(pool_id_) << ") reserve record " << key
                    << " holds " << first_new << " of its " << avail_pg_cnt
                    << " PGs: the others start above every stored bound";
    RebaseChunkIDSentry(&sentries, first_new, avail_pg_cnt, max, stride);
  }
  // ... and when the record is an earlier pool's of this id, every PG
  // starts above every id that pool may have given, new PGs included.
  if (other_version) CorrectChunkIDSentry(&sentries, avail_pg_cnt, max, stride);

  ::store::PoolChunkIDSentry record;
  record.set_pool_ver(pool_ver);
  for (uint32_t i = 0; i < sentries.size(); ++i) {
    ::store::PGChunkIDSentry* entry = record.add_all_chunk_id_sentry();
    entry->set_pg_id(sentries[i].pg_id);
    entry->set_chunk_id_sentry(i < avail_pg_cnt ? sentries[i].next_id + step
                                                : sentries[i].next_id);
  }
  const RecordWriteResult written = store.SaveRecordsToDBSync(
      SentryRecordWrite(pool_id_, record.SerializeAsString(), read.mod_revision));
  if (!LearnSentryAnswer(record, written)) {
    QN_LOG(error) << "Write " << key << " failed: " << written.error;
    return Load::kStoreFailed;
  }

  uint64_t progress_sum = 0;
  for (uint32_t i = 0; i < sentries.size(); ++i) {
    sentries[i].need_reserve = false;
    sentries[i].reserved_end = record.all_chunk_id_sentry(static_cast<int>(i)).chunk_id_sentry();
    if (i < avail_pg_cnt) progress_sum += sentries[i].next_id / stride;
  }
  allocator_.set_avg_progress(progress_sum / avail_pg_cnt);
  allocator_.set_sentry_write_idle(true);

  NotifyChange(db_cdmap, fill_vdisks);
  ExchangeMap();
  return Load::kLoaded;
}

void PoolCDMap::AllocChunkID(uint32_t count, const ChunkAllocSettings& settings,
                             std::vector<uint64_t>* ids, ::store::PoolChunkIDSentry* extension,
                             bool* start_extension) {
  *start_extension = false;
  const uint32_t stride = Stride();
  const uint32_t avail = AvailPGCnt();
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  const uint32_t sentries = static_cast<uint32_t>(allocator_.sentries().size());
  if (sentries < avail) {
    if (sentries == 0) {
      QN_LIMITED_LOG(not_ready_lines_, error) << "quarnel is not ready, sentry size("
                                              << sentries << "), avail_pg_cnt(" << avail << ").";
      return;
    }
    QN_LIMITED_LOG(not_ready_lines_, info) << "quarnel is not ready, sentry size(" << sentries
                                           << "), avail_pg_cnt(" << avail << ").";
  }
  if (avail == 0) {
    QN_LIMITED_LOG(no_pg_lines_, error)
        << "pool(" << static_cast<uint32_t>(pool_id_) << ") has no available PG";
    return;
  }
  // Which PGs are writable is read from the map: a new one may change it.
  if (allocator_installs_ != installs_) {
    allocator_.ForgetWritable();
    allocator_installs_ = installs_;
  }
  const ChunkAllocPass pass = allocator_.Allocate(
      pool_id_, stride, avail, [this](uint32_t index) { return IsWritable(index); }, count,
      settings, ids);
  if (pass.writable == 0) {
    static common::RatelimitState read_only_limit(5, 1);
    if (common::RatelimitRS(read_only_limit, "AllocChunkID", __LINE__)) {
      QN_LOG(info) << "pool(" << static_cast<uint32_t>(pool_id_) << ") is read-only.";
    }
    return;
  }
  QN_LOG(debug) << "pool(" << static_cast<uint32_t>(pool_id_) << ") need reserv ("
                << pass.low_pgs.size() << ") pgs.";
  if (!pass.start_reserve) return;
  allocator_.set_sentry_write_idle(false);
  BuildExtensionRecord(allocator_.sentries(), PoolVersion(),
                       uint64_t{stride} * static_cast<uint64_t>(allocator_.reserve_cnt()),
                       extension);
  *start_extension = true;
  QN_LOG(info) << "pool(" << static_cast<uint32_t>(pool_id_) << ") new reserve ("
               << pass.low_pgs.size() << ") pgs.";
}

void PoolCDMap::FinishExtension(const ::store::PoolChunkIDSentry& record,
                                const RecordWriteResult& result) {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  if (LearnSentryAnswer(record, result)) {
    const uint32_t total = ApplyExtensionRecord(record, Stride(), &allocator_.mutable_sentries());
    QN_LOG(info) << "pool(" << static_cast<uint32_t>(pool_id_) << ") new pool_reserve ("
                 << total << ") chunks.";
  } else {
    QN_LOG(error) << "write store_chunk_id failed, error info:" << result.error;
  }
  allocator_.set_sentry_write_idle(true);
}

int64_t PoolCDMap::SentryRevision() const {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  return sentry_revision_;
}

bool PoolCDMap::LearnSentryAnswer(const ::store::PoolChunkIDSentry& record,
                                  const RecordWriteResult& result) {
  // A failed guard shows a write of this master whose answer was lost
  // landing after all (no other master writes the record while this one
  // leads): the next write goes over it, from the bounds in memory, which
  // are never below those of a write sent before. One that shows this very
  // record is this write, stored by an earlier send.
  const bool held = result.stored || (result.guard_failed && result.guard_present &&
                                      result.guard_value == record.SerializeAsString());
  if (held || result.guard_failed) sentry_revision_ = result.revision;
  return held;
}

bool PoolCDMap::ClaimSentryWrite() {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  if (!allocator_.sentry_write_idle()) return false;
  allocator_.set_sentry_write_idle(false);
  return true;
}

void PoolCDMap::ReleaseSentryWrite() {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  allocator_.set_sentry_write_idle(true);
}

bool PoolCDMap::BuildExpansionRecord(const std::string& stored, int64_t stored_revision,
                                     uint32_t begin, uint32_t end,
                                     ::store::PoolChunkIDSentry* record,
                                     std::vector<PGChunkIDSentry>* restart) {
  const uint32_t stride = Stride();
  const uint32_t avail_pg_cnt = AvailPGCnt();
  const uint64_t pool_ver = PoolVersion();
  ORVO_ASSERT(end <= avail_pg_cnt);
  restart->clear();
  bool other_version = false;
  uint64_t max = 0;
  if (!stored.empty()) {
    ::store::PoolChunkIDSentry parsed;
    if (!parsed.ParseFromString(stored)) {
      QN_LOG(error) << "pool(" << static_cast<uint32_t>(pool_id_)
                    << ") stored reserve record does not parse";
      return false;
    }
    other_version = parsed.pool_ver() != pool_ver;
    if (other_version) {
      QN_LOG(info) << "DB pool version(" << parsed.pool_ver() << "), cdmap pool version("
                   << pool_ver << ").";
    }
    *restart = SentriesFromRecord(parsed, pool_id_, stride, &max);
  }
  if (end > restart->size()) {
    const size_t begin_idx = std::max<size_t>(begin, restart->size());
    if (begin_idx != restart->size()) {
      common::assertion::Fail("begin_idx == (*tmp_sentry).size()", ORVO_LOG_SITE,
                              __PRETTY_FUNCTION__);
    }
    for (uint32_t i = static_cast<uint32_t>(restart->size()); i < end; ++i) {
      PGChunkIDSentry s;
      s.pg_id = MakePGId(pool_id_, i);
      s.next_id = i;
      restart->push_back(s);
    }
  }
  // The record of an earlier pool of this id: every PG, new ones included,
  // starts above every id that pool may have given.
  if (other_version) CorrectChunkIDSentry(restart, avail_pg_cnt, max, stride);
  const uint64_t step = uint64_t{stride} * static_cast<uint64_t>(allocator_.reserve_cnt());
  record->set_pool_ver(pool_ver);
  for (uint32_t j = 0; j < restart->size() && j < avail_pg_cnt; ++j) {
    ::store::PGChunkIDSentry* entry = record->add_all_chunk_id_sentry();
    entry->set_pg_id((*restart)[j].pg_id);
    entry->set_chunk_id_sentry((*restart)[j].next_id + step);
  }
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  sentry_revision_ = stored_revision;
  return true;
}

bool PoolCDMap::FinishExpansion(const ::store::PoolChunkIDSentry& record,
                                const std::vector<PGChunkIDSentry>& restart,
                                const RecordWriteResult& result) {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  allocator_.set_sentry_write_idle(true);
  if (!LearnSentryAnswer(record, result)) {
    QN_LOG(error) << "Write store_chunk_id failed, error info:" << result.error;
    return false;
  }
  const uint32_t stride = Stride();
  const uint32_t avail_pg_cnt = AvailPGCnt();
  std::vector<PGChunkIDSentry>& sentries = allocator_.mutable_sentries();
  sentries.resize(static_cast<size_t>(record.all_chunk_id_sentry_size()));
  uint64_t progress_sum = 0;
  for (const auto& entry : record.all_chunk_id_sentry()) {
    const uint32_t pg_idx = GetPGIndexByPGId(entry.pg_id());
    if (pg_idx >= sentries.size()) {
      common::assertion::Fail("pg_idx < sentry_.size()", ORVO_LOG_SITE, __PRETTY_FUNCTION__);
    }
    PGChunkIDSentry& s = sentries[pg_idx];
    if (entry.chunk_id_sentry() == s.reserved_end) continue;
    s.reserved_end = entry.chunk_id_sentry();
    s.need_reserve = false;
    s.pg_id = entry.pg_id();
    s.next_id = restart[pg_idx].next_id;
    if (stride != 0) progress_sum += s.next_id / stride;
  }
  if (avail_pg_cnt != 0) allocator_.set_avg_progress(progress_sum / avail_pg_cnt);
  return true;
}

std::vector<PGChunkIDSentry> PoolCDMap::SentriesForTest() const {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  return allocator_.sentries();
}

uint64_t PoolCDMap::AvgProgressForTest() const {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  return allocator_.avg_progress();
}

uint32_t PoolCDMap::AllocCursorForTest() const {
  std::lock_guard<std::mutex> lock(alloc_mutex_);
  return allocator_.alloc_cursor();
}

void PoolCDMap::SerializeSentryDebug(std::string* out) const {
  ::store::PoolChunkIDSentry record;
  {
    std::lock_guard<std::mutex> lock(alloc_mutex_);
    for (const PGChunkIDSentry& s : allocator_.sentries()) {
      ::store::PGChunkIDSentry* entry = record.add_all_chunk_id_sentry();
      entry->set_pg_id(s.pg_id);
      entry->set_chunk_id_sentry(s.next_id);
    }
  }
  record.SerializeToString(out);
}

}  // namespace dovex::orvo::store::qn
