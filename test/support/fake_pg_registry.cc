/*
 * Keeps placement groups in memory per pool and drives the chunk distribution map when a pool
 * grows or goes away. SetPlacement sets the vdisks that AddPG deals out to new groups. Both forms
 * of ExpandPGsByPoolId add the groups first and then have maps_ record the change, one reporting
 * through a callback and the other by its return value. Generations are held apart from the
 * groups, in generations_.
 */
#include "fake_pg_registry.h"

#include <algorithm>

#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {

using store::qn::MakePGId;

// Affects only groups added later; those already present keep their shards.
void FakePGRegistry::SetPlacement(std::vector<uint32_t> vdisks, uint32_t shards) {
  vdisks_ = std::move(vdisks);
  shards_ = shards;
  next_vdisk_ = 0;
}

void FakePGRegistry::AddPG(uint8_t pool_id, uint32_t index) {
  ::store::DBPGInfo pg;
  pg.set_pg_id(MakePGId(pool_id, index));
  pg.set_pg_gen(1);
  for (int machine = 0; machine < 4; ++machine) pg.add_pg_fsm_table(0);
  // The cursor carries on from group to group: with vdisks 5, 3, 9 and two shards, the first group
  // gets 5 and 3, the next 9 and 5. With no vdisks a group has no shards, which also keeps the
  // modulo from dividing by zero.
  for (uint32_t pos = 0; pos < shards_ && !vdisks_.empty(); ++pos) {
    ::store::DBShardInfo* shard = pg.add_init_set();
    shard->set_vdisk_id(vdisks_[next_vdisk_++ % vdisks_.size()]);
    // Keeps the dealt position, which the sort below would otherwise lose.
    shard->set_shard_pos(pos);
    shard->set_pg_gen(1);
    shard->set_shard_gen(1);
  }
  // The stored form lists shards by ascending vdisk id.
  std::sort(pg.mutable_init_set()->begin(), pg.mutable_init_set()->end(),
            [](const auto& a, const auto& b) { return a.vdisk_id() < b.vdisk_id(); });
  generations_[pg.pg_id()] = 1;
  pgs_[pool_id][pg.pg_id()] = pg;
}

// The top eight bits of a group id select the pool, so 0x02000005 is looked up in pool 2.
bool FakePGRegistry::Has(uint32_t pg_id) const {
  const auto pool = pgs_.find(static_cast<uint8_t>(pg_id >> 24));
  return pool != pgs_.end() && pool->second.count(pg_id) != 0;
}

bool FakePGRegistry::ExpandPGsByPoolId(store::qn::PoolContext& pool, uint32_t begin,
                                       uint32_t end, void* ctx, store::qn::CDMapPersistCB cb) {
  ++expansions_;
  if (fail_expansions_ || end <= begin) {
    // A refusal calls cb before this method returns, so callers must be ready for that.
    cb(ctx, false);
    return false;
  }
  const uint8_t pool_id = pool.pool_id_;
  for (uint32_t index = begin; index < end; ++index) AddPG(pool_id, index);
  maps_->NotifyChangeWithPoolASync(pool, ctx, [this, pool_id, begin, end, cb](void* c, bool ok) {
    // The completion is handed on to update_, and cb runs there after the sentry call has been
    // made. cb receives the outcome of the map change; the sentry's own result goes only to
    // reserved_.
    update_->Submit([this, pool_id, begin, end, cb, c, ok] {
      if (ok) {
        maps_->ExpandPersistPGChunkSentry(
            pool_id, begin, end, [this](uint8_t p, uint32_t b, uint32_t e, bool written) {
              reserved_.push_back({p, b, e, written});
            });
      }
      cb(c, ok);
    });
  });
  return true;
}

store::StoreOutcome FakePGRegistry::ExpandPGsByPoolId(store::qn::PoolContext& pool,
                                                      uint32_t begin, uint32_t end) {
  ++expansions_;
  if (fail_expansions_ || end <= begin) return store::StoreOutcome::kRefused;
  const uint8_t pool_id = pool.pool_id_;
  for (uint32_t index = begin; index < end; ++index) AddPG(pool_id, index);
  const store::StoreOutcome written = maps_->NotifyChangeInUpdateThreadSync(pool);
  // Only a refusal takes the new groups out again; after any other outcome they stay.
  if (written == store::StoreOutcome::kRefused) {
    for (uint32_t index = begin; index < end; ++index) {
      pgs_[pool_id].erase(MakePGId(pool_id, index));
    }
  }
  return written;
}

void FakePGRegistry::DeletePGsByPoolId(uint8_t pool_id) {
  FreePGsMemoryByPoolId(pool_id);
  if (maps_ != nullptr) maps_->Delete(pool_id);
}

void FakePGRegistry::FreePGsMemoryByPoolId(uint8_t pool_id) { pgs_.erase(pool_id); }

// Counts every group held for the pool, whatever its state.
uint64_t FakePGRegistry::GetCurAvailPGCnt(uint8_t pool_id) {
  const auto pool = pgs_.find(pool_id);
  return pool == pgs_.end() ? 0 : pool->second.size();
}

bool FakePGRegistry::GetDBPGInfo(uint32_t pg_id, ::store::DBPGInfo* out) {
  if (!Has(pg_id)) return false;
  *out = PG(pg_id);
  return true;
}

uint64_t FakePGRegistry::IncreasePGGen(uint32_t pg_id) {
  const uint64_t gen = ++generations_[pg_id];
  // Only the group's own generation moves; its shards keep theirs, so after one increase DumpPG
  // shows 2 for a new group and 1 for its shards.
  PG(pg_id).set_pg_gen(static_cast<uint32_t>(gen));
  return gen;
}

bool FakePGRegistry::DumpPG(uint32_t pg_id, store::qn::PGDump* out) {
  if (!Has(pg_id)) return false;
  const ::store::DBPGInfo& pg = PG(pg_id);
  out->text = " PG: {id=" + store::qn::PGIdText(pg_id) + "}";
  out->pg_id = pg_id;
  out->gen = generations_[pg_id];
  // The states are fixed text; only ids, generations and positions come from the group.
  out->rw_state = "RW_W";
  out->recover_state = "R_ACT";
  out->migration_state = "M_CMP";
  out->scrub_state = "S_CMP";
  for (const auto& shard : pg.init_set()) {
    store::qn::PGShardDump dump;
    dump.vdisk_id = shard.vdisk_id();
    dump.pg_gen = shard.pg_gen();
    dump.gen = shard.shard_gen();
    dump.idx = shard.shard_pos();
    dump.state = "ISS_UPED";
    out->init_set.push_back(dump);
  }
  return true;
}

}  // namespace dovex::orvo::testing
