// A PG registry (PGRegistryLink) for tests of pools and maps without the PG
// core: PGs are kept in their stored form, created with their shards on
// vdisks dealt round robin, and publish and remove their pool's map through
// the map manager as the real registry does. Update thread only, like the
// real one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "store/master/quarnel/pool/pool_links.h"

namespace dovex::orvo::store::qn {
class CDMapMgt;
class QuarnelUpdate;
}  // namespace dovex::orvo::store::qn

namespace dovex::orvo::testing {

class FakePGRegistry : public store::qn::PGRegistryLink {
 public:
  // `maps` publishes and removes maps (may be null); `update` runs the
  // expansion's continuation as the real registry does.
  FakePGRegistry(store::qn::CDMapMgt* maps, store::qn::QuarnelUpdate* update)
      : maps_(maps), update_(update) {}

  // New PGs get `shards` init shards in ISS_UPED on the next vdisks of
  // `vdisks` (round robin), all machines idle.
  void SetPlacement(std::vector<uint32_t> vdisks, uint32_t shards);
  // Expansions answer false at once.
  void FailExpansions(bool fail) { fail_expansions_ = fail; }
  // Adds one PG of index `index` to `pool_id` directly.
  void AddPG(uint8_t pool_id, uint32_t index);
  // The stored form of a PG, to change its states in a test.
  ::store::DBPGInfo& PG(uint32_t pg_id) { return pgs_[pg_id >> 24][pg_id]; }
  bool Has(uint32_t pg_id) const;
  int expansions() const { return expansions_; }
  // The reserve expansions that reported back: (pool, begin, end, ok).
  struct Reserved {
    uint8_t pool_id;
    uint32_t begin, end;
    bool ok;
  };
  const std::vector<Reserved>& reserved() const { return reserved_; }

  bool ExpandPGsByPoolId(store::qn::PoolContext& pool, uint32_t begin, uint32_t end, void* ctx,
                         store::qn::CDMapPersistCB cb) override;
  // Adds the PGs and writes their map within the call; refused PGs go again.
  store::StoreOutcome ExpandPGsByPoolId(store::qn::PoolContext& pool, uint32_t begin,
                                        uint32_t end) override;
  void DeletePGsByPoolId(uint8_t pool_id) override;
  void FreePGsMemoryByPoolId(uint8_t pool_id) override;
  uint64_t GetCurAvailPGCnt(uint8_t pool_id) override;
  // Any stored PG loads.
  std::string StoredPGsRefusal(uint8_t, const ::store::DBCDMapInfo&) override { return ""; }
  bool GetDBPGInfo(uint32_t pg_id, ::store::DBPGInfo* out) override;
  uint64_t IncreasePGGen(uint32_t pg_id) override;
  bool DumpPG(uint32_t pg_id, store::qn::PGDump* out) override;

 private:
  store::qn::CDMapMgt* maps_;
  store::qn::QuarnelUpdate* update_;
  std::vector<uint32_t> vdisks_;
  uint32_t shards_ = 0;
  size_t next_vdisk_ = 0;
  bool fail_expansions_ = false;
  int expansions_ = 0;
  std::vector<Reserved> reserved_;
  // pool id -> PG id -> stored form; generations kept whole beside.
  std::map<uint8_t, std::map<uint32_t, ::store::DBPGInfo>> pgs_;
  std::map<uint32_t, uint64_t> generations_;
};

}  // namespace dovex::orvo::testing
