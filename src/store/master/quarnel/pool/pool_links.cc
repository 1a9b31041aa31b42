#include "store/master/quarnel/pool/pool_links.h"

#include "chunk_distribution_map.pb.h"

namespace dovex::orvo::store::qn {

bool PGRegistryLink::StoredFormEquals(uint32_t pg_id, const ::store::DBPGInfo& stored) {
  ::store::DBPGInfo present;
  return GetDBPGInfo(pg_id, &present) && present.SerializeAsString() == stored.SerializeAsString();
}

}  // namespace dovex::orvo::store::qn
