// The "cdmap dump" report of a pool's served map.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "pool_world.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_dump.h"

namespace dovex::orvo::testing {
namespace {

// ShardPrint places each vdisk by its shard index, not by its order in the set, so a missing shard
// leaves a visible gap instead of shifting the later ones.
TEST(CDMapDumpTest, ShardSetsShowOnePositionPerShardIndex) {
  google::protobuf::RepeatedPtrField<::store::ShardInfo> set;
  for (const auto& [index, vdisk] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 11}, {1, 4}, {3, 27}}) {
    ::store::ShardInfo* shard = set.Add();
    shard->set_shard_idx(index);
    shard->set_vdisk_id(vdisk);
  }
  // Width 6 gives positions 0 to 5: index 3 puts vdisk 27 fourth, while 2, 4 and 5 have no shard
  // and show a dash. The trailing space is part of the result.
  EXPECT_EQ(store::qn::ShardPrint(6, set), "[11,4,-,27,-,-] ");
  // A zero width or an empty set gives bare brackets, with neither dashes nor the trailing space.
  EXPECT_EQ(store::qn::ShardPrint(0, set), "[]");
  EXPECT_EQ(store::qn::ShardPrint(6, {}), "[]");
}

TEST(CDMapDumpTest, TheReportShowsPoolPGsAndVdisks) {
  PoolWorld world;
  // Three vdisks for three copies leave one possible placement, so the PG line below can name
  // [1,2,3]. They also fix the capacities: 3 * 1000 MiB is 2.93 GiB in total, and 3 * 333 MiB is
  // 999 MiB available.
  world.AddRoot(3);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  std::stringstream report;
  world.maps.DumpCDMap(1, report);
  const std::string text = report.str();
  // Each piece is looked for on its own, so the order of the sections is not checked, but column
  // padding up to the line end must match exactly.
  for (const char* line : {
           "------------------------pool_info------------------------\n",
           "cdmap_version:                  1\n",
           "chunk_size:                     128 MiB\n",
           "available_capacity:             999 MiB\n",
           "total_capacity:                 2.93 GiB\n",
           "protect_level  wr_policy             protect_policy  data_shard_cnt  "
           "parity_shard_cnt  degrade_shard_cnt  min_size  stripe_unit_size  EC_type   "
           "folding_size     \n",
           "0              CONSISTENT_FIRST      REP             1               2                 "
           "3                  1         4 KiB             van       0                \n",
           "------------------------pg_map_info------------------------\n",
           "1.0             ACTIVE                  [1,2,3]                         [1,2,3]         "
           "                []                              []                              \n",
           "vdisk_id    io_address                                      qna_address              "
           "       session_id      \n",
           "1           127.0.0.2:7001                                  127.0.0.3:9000           "
           "       0               \n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Pool 2 was never created: without a served map the dump writes nothing, not even the section
  // headings.
  std::stringstream none;
  world.maps.DumpCDMap(2, none);
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace dovex::orvo::testing
