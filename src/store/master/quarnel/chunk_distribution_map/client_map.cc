/*
 * Builds what clients see of a pool map from its stored form. DeriveClientMap sets the version,
 * copies the pool and runs DeriveClientPG over the PGs in stored order. InstallFormPGBytes runs
 * the same derivation for a single PG, so that a list put together from such entries holds the
 * same PGs as a whole derived map.
 */
#include "store/master/quarnel/chunk_distribution_map/client_map.h"

#include "chunk_distribution_map.pb.h"
#include "store/pg_status.h"
#include "store/stored_fsm_states.h"

namespace dovex::orvo::store::qn {
namespace {

uint32_t StateAt(const ::store::DBPGInfo& stored, int machine) {
  return machine < stored.pg_fsm_table_size() ? stored.pg_fsm_table(machine) : 0;
}

void CopyShard(const ::store::DBShardInfo& stored, ::store::ShardInfo* out) {
  out->set_vdisk_id(stored.vdisk_id());
  out->set_shard_idx(stored.shard_pos());
  out->set_shard_gen(stored.shard_gen());
}

::store::ChunkProtectGroupStatus ComparisonStatus(uint32_t rw_state) {
  switch (rw_state) {
    case kRwWrite:
      return ::store::PG_STATUS_ACTIVE;
    case kRwRead:
      return ::store::PG_STATUS_DEGRADE;
    case kRwReconstructing:
      return ::store::PG_STATUS_RECONSTRUCTION;
    default:
      return ::store::PG_STATUS_UNCERTAIN;
  }
}

}  // namespace

void DeriveClientPG(const ::store::DBPGInfo& stored, ClientMapForm form,
                    ::store::ChunkProtectGroup* out) {
  out->set_pg_id(stored.pg_id());
  out->set_cur_protect_idx(0);
  out->set_new_protect_idx(0);
  bool has_authority = false;
  for (const auto& shard : stored.init_set()) {
    CopyShard(shard, out->add_init_set());
    // An authoritative shard stays in the init set and is listed a second time here, so the
    // authority set is a subset of the init set in the same order.
    if (IsAuthorityInitShardState(shard.shard_fsm())) {
      CopyShard(shard, out->add_auth_set());
      has_authority = true;
    }
  }
  for (const auto& shard : stored.recovery_set()) CopyShard(shard, out->add_recovery_set());
  for (const auto& shard : stored.migration_set()) CopyShard(shard, out->add_migration_set());
  if (form == ClientMapForm::kInstall) {
    // Comes after the walk over the init set because the status depends on whether that walk met
    // an authoritative shard.
    out->set_pg_status(DerivePGStatus(StateAt(stored, 0), StateAt(stored, 1),
                                      StateAt(stored, 2), has_authority));
    out->set_pg_gen(stored.pg_gen());
  } else {
    out->set_pg_status(ComparisonStatus(StateAt(stored, 0)));
  }
}

std::string InstallFormPGBytes(const ::store::DBPGInfo& stored) {
  ::store::ChunkProtectGroup pg;
  DeriveClientPG(stored, ClientMapForm::kInstall, &pg);
  // These are the bytes of the message alone; whoever puts them into a PG list adds the field tag
  // and length in front.
  return pg.SerializeAsString();
}

void DeriveClientMap(const ::store::DBCDMapInfo& stored, ClientMapForm form,
                     uint64_t install_version, ::store::ChunkDistributionMap* out) {
  out->set_cdmap_ver(form == ClientMapForm::kInstall ? install_version : stored.cdmap_ver());
  *out->mutable_pool() = stored.pool_info();
  ::store::ChunkProtectGroupSet* pgs = out->mutable_pgs_set();
  for (const auto& pg : stored.pgs_set()) DeriveClientPG(pg, form, pgs->add_pgs());
}

}  // namespace dovex::orvo::store::qn
