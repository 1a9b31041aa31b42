/*
 * Fallback bodies for a PG registry with nothing faster to offer: stored forms are compared by
 * their serialized bytes, no change list is kept, and a PG's line comes from its complete dump.
 */
#include "store/master/quarnel/pool/pool_links.h"

#include <ostream>

#include "chunk_distribution_map.pb.h"

namespace dovex::orvo::store::qn {

bool PGRegistryLink::StoredFormEquals(uint32_t pg_id, const ::store::DBPGInfo& stored) {
  ::store::DBPGInfo present;
  return GetDBPGInfo(pg_id, &present) && present.SerializeAsString() == stored.SerializeAsString();
}

bool PGRegistryLink::TakeChangedPGs(uint8_t /*pool_id*/, std::vector<uint32_t>* /*indexes*/) {
  return false;
}

bool PGRegistryLink::PrintPGLine(uint32_t pg_id, std::ostream& os) {
  PGDump pg;
  if (!DumpPG(pg_id, &pg)) return false;
  os << pg.text << "\n";
  return true;
}

}  // namespace dovex::orvo::store::qn
