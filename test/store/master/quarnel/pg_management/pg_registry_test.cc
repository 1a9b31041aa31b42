// The PG registry and its vdisk index.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "chunk_distribution_map.pb.h"

#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {
namespace {

// Works on a bare registry with an empty setup, with PGs put in directly. The vdisk index is
// filled separately from the shard sets, which lets a test make the two disagree.
class RegistryTest : public ::testing::Test {
 protected:
  // Registers a PG with init shards on `vdisks` (positions in order).
  PGInfo* AddPG(uint8_t pool, uint32_t index, std::vector<uint32_t> vdisks) {
    auto pg = pgs_.NewPGInfo();
    pg->pg_id = MakePGId(pool, index);
    uint8_t pos = 0;
    for (uint32_t vdisk : vdisks) {
      pg->init_set.emplace(vdisk, std::make_unique<ShardInfo>(vdisk, pg->pg_id, 1, ISS_UPED,
                                                              kInitShardFSM, pos++, 0, 0));
      pgs_.InsertVDiskIDPGID(vdisk, pg->pg_id);
    }
    // Taken before the insert, because the registry keeps the record once it accepts it.
    PGInfo* raw = pg.get();
    EXPECT_TRUE(pgs_.InsertPG(&pg));
    return raw;
  }
  // The lookup adds to the vector it is given, so a fresh one yields exactly the index's list,
  // duplicates included.
  std::vector<uint32_t> PGsOn(uint32_t vdisk) {
    std::vector<uint32_t> out;
    pgs_.GetPgidVecByVdiskId(vdisk, out);
    return out;
  }

  PGMgt pgs_{PGMgt::Setup{}};
};

TEST_F(RegistryTest, LookupsByIdAndPool) {
  AddPG(2, 7, {1, 2});
  EXPECT_NE(pgs_.GetPGInfoByPGId(MakePGId(2, 7)), nullptr);
  EXPECT_EQ(pgs_.GetPGInfoByPGId(MakePGId(3, 7)), nullptr);  // same index, other pool
  EXPECT_EQ(pgs_.GetCurAvailPGCnt(2), 1u);
  EXPECT_EQ(pgs_.GetCurAvailPGCnt(3), 0u);
  auto again = pgs_.NewPGInfo();
  again->pg_id = MakePGId(2, 7);
  // A taken id is refused and the existing record stays; the caller still owns the refused one.
  EXPECT_FALSE(pgs_.InsertPG(&again));
  EXPECT_NE(again, nullptr);  // handed back
}

TEST_F(RegistryTest, ReplacingAPoolsMapHandsTheOldRecordsBack) {
  PGInfo* old_pg = AddPG(2, 7, {1});
  PGMgt::PGMap replacement;
  auto fresh = pgs_.NewPGInfo();
  fresh->pg_id = MakePGId(2, 8);
  PGInfo* fresh_pg = fresh.get();
  replacement.emplace(fresh_pg->pg_id, std::move(fresh));
  // The returned map owns the old records, so old_pg stays valid for as long as `old` lives.
  PGMgt::PGMap old = pgs_.SetAllPGsByPoolId(2, std::move(replacement));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old.at(MakePGId(2, 7)).get(), old_pg);
  EXPECT_EQ(old_pg->init_set.size(), 1u);  // not destroyed
  EXPECT_EQ(pgs_.GetCurAvailPGCnt(2), 1u);
  EXPECT_EQ(pgs_.GetPGInfoByPGId(MakePGId(2, 8)), fresh_pg);
  EXPECT_EQ(pgs_.GetPGInfoByPGId(MakePGId(2, 7)), nullptr);
  // Pool 0 ends the process with a message naming the method. The death test runs the call in a
  // child process, so this registry is not affected.
  EXPECT_DEATH(pgs_.SetAllPGsByPoolId(0, {}), "SetAllPGsByPoolId");
}

TEST_F(RegistryTest, ShardLookupPrefersTheInitSet) {
  // Vdisk 5 gets a shard in both the init and the recovery set, and the init one must be found.
  PGInfo* pg = AddPG(2, 1, {5});
  pg->recovery_set.emplace(5, std::make_unique<ShardInfo>(5, pg->pg_id, 1, RSS_UPRG,
                                                          kRecoveryShardFSM, 0, 0, 0));
  pg->migration_set.emplace(6, std::make_unique<ShardInfo>(6, pg->pg_id, 1, MSS_UPMGR,
                                                           kMigrationShardFSM, 0, 0, 0));
  EXPECT_EQ(pgs_.GetShardInfoById(pg->pg_id, 5)->shard_fsm_idx, kInitShardFSM);
  EXPECT_EQ(pgs_.GetShardInfoById(pg->pg_id, 6)->shard_fsm_idx, kMigrationShardFSM);
  EXPECT_EQ(pgs_.GetShardInfoById(pg->pg_id, 7), nullptr);
}

TEST_F(RegistryTest, IndexKeepsDuplicatesAndForgetsEmptiedVdisks) {
  const uint32_t p = MakePGId(1, 1);
  pgs_.InsertVDiskIDPGID(5, p);
  pgs_.InsertVDiskIDPGID(5, p);
  // One delete removes one entry: the list goes from {p, p} to {p}.
  pgs_.DeletePGIDFromVDiskID(5, p);
  EXPECT_EQ(PGsOn(5), std::vector<uint32_t>{p});
  pgs_.DeletePGIDFromVDiskID(5, MakePGId(1, 2));  // not listed: nothing
  EXPECT_EQ(PGsOn(5), std::vector<uint32_t>{p});
  pgs_.DeletePGIDFromVDiskID(5, p);
  // Removing the last entry drops the vdisk itself, so callers get null and not an empty list.
  EXPECT_EQ(pgs_.GetPGIdsByVDiskID(5), nullptr);
  // The 42 shows that a lookup without matches neither clears the vector nor adds to it.
  std::vector<uint32_t> out{42};
  pgs_.GetOnePoolPgidVecByVdiskId(5, 1, out);
  EXPECT_EQ(out, std::vector<uint32_t>{42});
}

TEST_F(RegistryTest, DeletingAShardForgetsItsVdiskEvenWhenNoSetHoldsIt) {
  PGInfo* pg = AddPG(1, 1, {3, 8});
  pgs_.InsertVDiskIDPGID(9, pg->pg_id);  // listed without a shard
  // No set holds vdisk 9, yet its index entry must go; otherwise the index would keep naming a PG
  // that has no shard there.
  pg->ShardDelete(9);
  EXPECT_EQ(pgs_.GetPGIdsByVDiskID(9), nullptr);
  EXPECT_EQ(pg->init_set.size(), 2u);
  pg->ShardDelete(3);
  EXPECT_EQ(pg->init_set.count(3), 0u);
  EXPECT_EQ(pgs_.GetPGIdsByVDiskID(3), nullptr);
}

TEST_F(RegistryTest, FreeingAPoolLeavesOtherPoolsOnSharedVdisks) {
  AddPG(1, 0, {1, 2});
  AddPG(1, 1, {2, 3});
  AddPG(4, 0, {2, 3});
  pgs_.FreePGsMemoryByPoolId(1);
  EXPECT_EQ(pgs_.GetCurAvailPGCnt(1), 0u);
  EXPECT_EQ(pgs_.GetPGIdsByVDiskID(1), nullptr);
  // Vdisk 2 was listed for 1.0, 1.1 and 4.0; only the entry of pool 4 may remain.
  EXPECT_EQ(PGsOn(2), std::vector<uint32_t>{MakePGId(4, 0)});
  EXPECT_EQ(PGsOn(3), std::vector<uint32_t>{MakePGId(4, 0)});
  std::vector<uint32_t> init;
  pgs_.GetInitSetByPgid(MakePGId(4, 0), init);
  EXPECT_EQ(init, (std::vector<uint32_t>{2, 3}));
  pgs_.Clear();
  // Clearing empties the index along with the PGs, so the entry that outlived pool 1 is gone too.
  EXPECT_EQ(pgs_.GetPGIdsByVDiskID(2), nullptr);
  EXPECT_FALSE(pgs_.running_event());
}

TEST_F(RegistryTest, PGCountTable) {
  std::ostringstream empty;
  pgs_.GetPgCountOfDisk(empty);
  // The header is written even without PGs, and the first column is padded to 16 characters.
  EXPECT_EQ(empty.str(), "disk_id         pg_count\n");
  AddPG(1, 0, {7});
  AddPG(1, 1, {7});
  std::ostringstream os;
  pgs_.GetPgCountOfDisk(os);
  EXPECT_EQ(os.str(), "disk_id         pg_count\n7               2\n");
}

// A stored map whose PGs the registry could not load (the record was not
// written by this program) is named for refusal before any PG of it loads,
// and a load handed one anyway leaves that PG out rather than stop.
TEST_F(RegistryTest, StoredPGsItCouldNotLoadAreNamedAndLeftOut) {
  // Pool 2's PG 0 with an init shard on vdisk 5, edited by `edit`.
  const auto map = [](const std::function<void(::store::DBPGInfo*)>& edit) {
    ::store::DBCDMapInfo stored;
    ::store::DBPGInfo* pg = stored.add_pgs_set();
    pg->set_pg_id(MakePGId(2, 0));
    // Entry 0 is the read-write machine's state and entry 2 the migration machine's, which the
    // edits below push out of range. Four entries load, while an emptied table is refused.
    for (int machine = 0; machine < 4; ++machine) pg->add_pg_fsm_table(0);
    pg->add_init_set()->set_vdisk_id(5);
    edit(pg);
    return stored;
  };
  const struct {
    const char* name;
    std::function<void(::store::DBPGInfo*)> edit;
    std::string refusal;  // "" when it loads
  } cases[] = {
      {"as this master writes it", [](auto*) {}, ""},
      {"a read-write state beyond its machine", [](auto* pg) { pg->set_pg_fsm_table(0, 200); },
       "pg(2.0) stored PGRWFSM state 200 is beyond its machine's"},
      {"a migration state beyond its machine", [](auto* pg) { pg->set_pg_fsm_table(2, 99); },
       "pg(2.0) stored PGMigrationFSM state 99 is beyond its machine's"},
      {"a shard state beyond its machine",
       [](auto* pg) { pg->mutable_init_set(0)->set_shard_fsm(77); },
       "pg(2.0) stored InitShardFsm state 77 of vdisk 5 is beyond its machine's"},
      {"a PG without its machines' states", [](auto* pg) { pg->mutable_pg_fsm_table()->Clear(); },
       "pg(2.0) is stored with 0 machine states, not 3"},
      {"another pool's PG", [](auto* pg) { pg->set_pg_id(MakePGId(3, 0)); },
       "pg(3.0) is of another pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ::store::DBCDMapInfo stored = map(c.edit);
    const std::string refusal = pgs_.StoredPGsRefusal(2, stored);
    // Only the start of the text is compared, so a refusal may go on after it. An empty
    // expectation would match any text here, hence the separate check on emptiness.
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
    EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
    // Loaded even when refused: the bad PG must be left out of both the pool's count and the vdisk
    // index.
    pgs_.LoadFromCDMap(2, stored);
    EXPECT_EQ(pgs_.GetCurAvailPGCnt(2), c.refusal.empty() ? 1u : 0u);
    EXPECT_EQ(pgs_.GetPGIdsByVDiskID(5) != nullptr, c.refusal.empty());
    // Empties pool 2 again, so that a PG loaded by one case cannot count in the next.
    pgs_.FreePGsMemoryByPoolId(2);
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
