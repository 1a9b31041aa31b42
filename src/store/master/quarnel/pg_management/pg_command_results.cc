// What the PG command layer learns, carried back into the registry: each
// operation runs on the command thread, copies its arguments into an
// update-thread task, and the task looks the PG up again (a PG gone
// meanwhile drops the value).
#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {

void PGMgt::UpdatePGComandInfoInUpdate(uint32_t pg_id, const PGCommandInfo& info) {
  Post([this, pg_id, info] {
    PGInfo* pg = GetPGInfoByPGId(pg_id);
    if (pg == nullptr) return;
    PGCommandInfo* slot = pg->CommandSlot(info.cmd_idx);
    if (slot == nullptr) {
      QN_LOG(error) << "pg(" << PGIDFormatter(pg_id) << ") command kind " << info.cmd_idx
                    << " has no slot.";
      ORVO_ASSERT(0);
    }
    *slot = info;
  });
}

void PGMgt::SetPGSealedChunkIdAsync(uint64_t pool_ver, uint32_t pg_id, uint64_t chunk_id) {
  Post([this, pool_ver, pg_id, chunk_id] {
    PGInfo* pg = GetPGInfoByPGId(pg_id);
    QN_LOG(debug) << "pg(" << PGIDFormatter(pg_id) << "):" << static_cast<void*>(pg)
                  << " set sealed chunk id:" << chunk_id << ".";
    if (pg == nullptr) return;
    if (pg->pool_ver == pool_ver && chunk_id > pg->max_sealed_chunk) {
      pg->max_sealed_chunk = chunk_id;
    }
    QN_LOG(info) << "Pg pool_ver: " << pg->pool_ver << ", external pool_ver:" << pool_ver;
  });
}

void PGMgt::SetShardMaxChunkIdAsync(uint64_t pool_ver, uint32_t pg_id, uint32_t vdisk_id,
                                    uint64_t chunk_id) {
  Post([this, pool_ver, pg_id, vdisk_id, chunk_id] {
    PGInfo* pg = GetPGInfoByPGId(pg_id);
    QN_LOG(debug) << "shard(" << PGIDFormatter(pg_id) << ", " << vdisk_id
                  << "):" << static_cast<void*>(pg) << " set max chunk id:" << chunk_id << ".";
    if (pg == nullptr) return;
    if (pg->pool_ver == pool_ver) {
      ShardInfo* shard = pg->ShardFind(static_cast<int>(vdisk_id));
      if (shard != nullptr && chunk_id > shard->max_chunk_id) shard->max_chunk_id = chunk_id;
    }
    QN_LOG(info) << "Pg pool_ver: " << pg->pool_ver << ", external pool_ver:" << pool_ver;
  });
}

}  // namespace dovex::orvo::store::qn
