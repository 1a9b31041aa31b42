// The callbacks of the recovery machine's seal commands, for the actions
// that send them.
#pragma once

#include <cstdint>

#include "store/master/quarnel/pg_management/pg_command_layer.h"

namespace dovex::orvo::store::qn {

class PGMgt;

// Seal (CHECK_SEALINGAction): on success ISE_SS for the copy's init shards
// that were ISS_UPED, then RE_SELS; on failure, and when replaced while the
// PG is still in R_SLG, RE_SELF after qn_gen_pg_event_ms.
PGCommandCallback SealCallback(PGMgt& registry);
// Force seal (UNCERTAINAction) of PG `pg_id`: on success ISE_SS for the
// copy's init shards that were ISS_UPED or ISS_UPIG, then RE_FCSS; on
// failure, and when replaced while the PG is still in R_UCT, RE_FCSF after
// qn_gen_pg_event_ms.
PGCommandCallback ForceSealCallback(PGMgt& registry, uint32_t pg_id);

}  // namespace dovex::orvo::store::qn
