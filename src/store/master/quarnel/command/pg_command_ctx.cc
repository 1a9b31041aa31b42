/*
 * Tracks which vdisks of a PG command still pull. An entry is made when a driver first asks about
 * the vdisk and is cleared, not erased, when its final answer comes, so a later drive recognises
 * an ended vdisk and skips it.
 */
#include "store/master/quarnel/command/pg_command_ctx.h"

#include "orvo_log.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

PGCommandCtx::PGCommandCtx(uint64_t id, uint32_t kind, const SafePGInfo& copy,
                           PGCommandCallback callback)
    : cmd_idx(kind),
      pool_id(GetPoolIdByPGId(copy.pg_id)),
      cmd_id(id),
      cb(std::move(callback)),
      pg(copy) {}

// Marked as reported because the copy has no callback; cmd_ret and asking_again restart at their
// defaults, as they count in the registered context.
PGCommandCtx::PGCommandCtx(const PGCommandCtx& other)
    : cmd_idx(other.cmd_idx),
      pool_id(other.pool_id),
      calls_out(other.calls_out),
      cmd_id(other.cmd_id),
      reported(true),
      pg(other.pg),
      pulling_vdisk_ids(other.pulling_vdisk_ids),
      vdisk_sessions(other.vdisk_sessions) {}

// try_emplace leaves an existing entry alone: vdisk 7 gives true until SetVdiskPullingOver(7),
// then false.
bool PGCommandCtx::ShouldVdiskPullingContinue(uint32_t vdisk_id) {
  auto it = pulling_vdisk_ids.try_emplace(vdisk_id, true).first;
  return it->second;
}

void PGCommandCtx::SetVdiskPullingOver(uint32_t vdisk_id) {
  auto it = pulling_vdisk_ids.find(vdisk_id);
  if (it == pulling_vdisk_ids.end()) {
    QN_LOG(fatal) << vdisk_id << " don't exist in pulling set.";
    ORVO_ASSERT(0);
  }
  it->second = false;
}

bool PGCommandCtx::IsVdiskPulling(uint32_t vdisk_id) const {
  auto it = pulling_vdisk_ids.find(vdisk_id);
  return it != pulling_vdisk_ids.end() && it->second;
}

// False for an empty map too, so callers test emptiness separately.
bool PGCommandCtx::ShouldPullingContinue() const {
  bool pulling = false;
  for (const auto& [vdisk_id, on] : pulling_vdisk_ids) {
    QN_LOG(info) << "Cmd_id(" << cmd_id << "), vdisk_id(" << vdisk_id << "):" << pg
                 << (on ? ", should wait." : ", return.");
    pulling = pulling || on;
  }
  return pulling;
}

}  // namespace dovex::orvo::store::qn
