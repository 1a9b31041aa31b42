// The console's dumps over seeded clusters: their answers are fixed by
// digests (taken before the dumps were read in slices and written on answer
// threads); a dump is answered while the update thread runs other work
// between its slices; a pool deleted or grown between two slices is shown
// whole or not at all; past the answer slots a dump answers busy.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "pg_world.h"
#include "seeded_text_support.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::PGWorld;
using dovex::orvo::testing::Digest;
using dovex::orvo::testing::Draw;
using testing::ConsoleCall;

// A pool record of `pg_cnt` PGs of EC 4+2 on `root`, in the pool list.
void AddPoolRecord(PGWorld& world, uint8_t pool_id, const std::string& name, uint32_t pg_cnt,
                   uint32_t root) {
  PoolContext pool;
  pool.pool_id_ = pool_id;
  pool.name_ = name;
  pool.total_pg_cnt_ = pg_cnt;
  pool.available_pg_cnt_ = pg_cnt;
  pool.version_ = pool_id;
  pool.chunk_size_ = kPoolChunkSize;
  pool.topo_id_ = static_cast<int32_t>(root);
  StrategyInfo ec = DefaultStrategy();
  ec.protect_policy = ::store::PROTECT_POLICY_EC;
  ec.data_num = 4;
  ec.crc_num = 2;
  ec.min_authority_size = 4;
  pool.pool_strategy_[0][1] = ec;
  std::string list;
  ASSERT_EQ(world.pools.EncodePoolInfo(&pool, pool_id, &list), 0);
  ASSERT_EQ(world.pools.DecodePoolInfo(list), 0);
}

// The PGs [from, to) of the pool, each with six init shards on distinct
// vdisks and drawn states, sets and commands. On the update thread.
void AddSeededPGs(PGWorld& world, Draw& draw, uint8_t pool_id, uint32_t from, uint32_t to) {
  const auto vdisks = static_cast<uint32_t>(world.vdisks.size());
  for (uint32_t index = from; index < to; ++index) {
    std::vector<uint32_t> init;
    while (init.size() < 6) {
      const uint32_t vdisk = world.vdisks[draw.Below(vdisks)];
      if (std::find(init.begin(), init.end(), vdisk) == init.end()) init.push_back(vdisk);
    }
    PGInfo* pg = world.AddPG(pool_id, index, init);
    pg->pg_gen = 1 + draw.Below(9);
    pg->pool_ver = 1 + draw.Below(3);
    pg->max_sealed_chunk = draw.Below(1u << 30);
    for (uint8_t& state : pg->pg_fsm_table) state = static_cast<uint8_t>(draw.Below(4));
    for (auto& [vdisk, shard] : pg->init_set) shard->shard_fsm = static_cast<uint8_t>(draw.Below(8));
    auto extra_shard = [&](uint32_t set) {
      uint32_t vdisk = 0;
      do {
        vdisk = world.vdisks[draw.Below(vdisks)];
      } while (pg->ShardFind(static_cast<int>(vdisk)) != nullptr);
      pg->ShardSet(set)->emplace(
          vdisk, std::make_unique<ShardInfo>(vdisk, pg->pg_id, pg->pg_gen,
                                             static_cast<uint8_t>(draw.Below(6)), set,
                                             static_cast<uint8_t>(draw.Below(6)), 0,
                                             draw.Below(1000)));
      world.pgs->InsertVDiskIDPGID(vdisk, pg->pg_id);
      return vdisk;
    };
    auto command = [&](PGCommandInfo& slot, uint32_t src) {
      slot.valid = true;
      slot.src_vdisk_id = src;
      slot.pg_gen = static_cast<uint32_t>(pg->pg_gen);
      slot.cdmap_version = 1 + draw.Below(20);
      slot.result = static_cast<int32_t>(draw.Below(3));
      slot.complete_percent = draw.Below(101);
      for (const auto& [vdisk, shard] : pg->init_set) slot.vdisk_set.push_back(vdisk);
    };
    if (draw.Below(4) == 0) command(pg->recover, extra_shard(kRecoveryShardFSM));
    if (draw.Below(8) == 0) command(pg->migration, extra_shard(kMigrationShardFSM));
    if (draw.Below(16) == 0) command(pg->recover_check, init.front());
  }
}

// An answer slot pool of two threads and `slots` slots.
std::unique_ptr<AnswerPool> Answers(size_t slots = AnswerPool::kProcessSlots) {
  return std::make_unique<AnswerPool>(2, slots);
}

// One console call started by `start` (on the test's thread, which is the
// update thread of an inline world) and its awaited answer.
using Start = std::function<void(const std::shared_ptr<RpcContext>& ctx)>;
std::string Ask(const Start& start) {
  ConsoleCall call({});
  start(call.ctx());
  if (!call.WaitForCompletion()) return "<no answer>";
  if (call.completions() != 1) return "<completed " + std::to_string(call.completions()) + " times>";
  return call.result();
}

// A seeded cluster: a root of `hosts` hosts of 6 vdisks, pools "p1" (pool 1)
// and "p2" (pool 2) of the PG counts given, their maps published.
struct SeededCluster {
  SeededCluster(uint32_t seed, int hosts, uint32_t p1_pgs, uint32_t p2_pgs)
      : world(nullptr, false, 256, answers.get()) {
    Draw draw(seed);
    const uint32_t root = world.AddRoot(hosts, 6);
    AddPoolRecord(world, 1, "p1", p1_pgs, root);
    AddPoolRecord(world, 2, "p2", p2_pgs, root);
    AddSeededPGs(world, draw, 1, 0, p1_pgs);
    AddSeededPGs(world, draw, 2, 0, p2_pgs);
    for (uint8_t id : {1, 2}) EXPECT_TRUE(world.maps.NotifyChangeInUpdateThreadSync(id));
  }

  std::string PGDump(const PoolOptions& options) {
    return Ask([&](const std::shared_ptr<RpcContext>& ctx) { world.pools.PGDumpInfo(options, ctx); });
  }
  std::string CDMapDump(uint8_t pool_id) {
    return Ask([&](const std::shared_ptr<RpcContext>& ctx) { world.maps.DumpCDMap(pool_id, ctx); });
  }
  std::string Command(const std::vector<std::string>& words) {
    ConsoleCall call(words);
    handle.ExecuteCommand(call.ctx());
    if (!call.WaitForCompletion()) return "<no answer>";
    return call.result();
  }

  std::unique_ptr<AnswerPool> answers = Answers();
  PGWorld world;
  CommandHandle handle{common::SecretOptions::Product(), &world.topology, &world.disks,
                       nullptr, nullptr, world.pgs.get()};
};

struct Fixed {
  const char* name;
  std::function<std::string(SeededCluster&)> answer;
  size_t size;
  uint64_t digest;
};

void ExpectFixed(SeededCluster& cluster, const std::vector<Fixed>& table) {
  for (const Fixed& fixed : table) {
    const std::string answer = fixed.answer(cluster);
    EXPECT_EQ(answer.size(), fixed.size) << fixed.name;
    EXPECT_EQ(Digest(answer), fixed.digest) << fixed.name;
  }
}

std::vector<Fixed> FixedAnswers(size_t sizes[], const uint64_t digests[]) {
  const std::function<std::string(SeededCluster&)> answers[] = {
      [](SeededCluster& c) { return c.PGDump({{"pool_name", "p1"}}); },
      [](SeededCluster& c) { return c.PGDump({{"pool_name", "p1"}, {"format", "json"}}); },
      [](SeededCluster& c) { return c.PGDump({}); },
      [](SeededCluster& c) { return c.CDMapDump(1); },
      [](SeededCluster& c) { return c.CDMapDump(2); },
      [](SeededCluster& c) { return c.Command({"topo", "dump"}); },
      [](SeededCluster& c) { return c.Command({"topo", "dump", "--format=json"}); },
      [](SeededCluster& c) { return c.Command({"topo", "dump", "--onlytopo=true"}); },
      [](SeededCluster& c) { return c.Command({"disk", "dump"}); },
      [](SeededCluster& c) { return c.Command({"disk", "dump", "--format=json"}); },
  };
  const char* names[] = {"pg dump p1",     "pg dump p1 json", "pg dump",
                         "cdmap dump 1",   "cdmap dump 2",    "topo dump",
                         "topo dump json", "topo dump ids",   "disk dump",
                         "disk dump json"};
  std::vector<Fixed> table;
  for (size_t i = 0; i < std::size(answers); ++i) {
    table.push_back({names[i], answers[i], sizes[i], digests[i]});
  }
  return table;
}

TEST(ConsoleDumpsTest, AnswersOfASmallClusterStayTheSame) {
  SeededCluster cluster(20261214, 5, 40, 24);
  size_t sizes[] = {11895, 77747, 19055, 11283, 8579, 5577, 19174, 59, 3999, 10209};
  const uint64_t digests[] = {8530222801595045103ull,  16270738195105114402ull,
                              16485082945880470681ull, 13534347084590417894ull,
                              18257555821226421917ull, 9250257610773933028ull,
                              12989443278495818550ull, 15375793174634619961ull,
                              6717247087720569202ull,  1383332946962063128ull};
  ExpectFixed(cluster, FixedAnswers(sizes, digests));
}

TEST(ConsoleDumpsTest, AnswersOfALargeClusterStayTheSame) {
  // Pool 1 takes ten slices of the update thread.
  SeededCluster cluster(7, 40, 5000, 700);
  size_t sizes[] = {1572291, 10014692, 1790952, 872419, 145717, 41627, 146578, 59, 31089, 82086};
  const uint64_t digests[] = {17645513724772766279ull, 12061156971873961533ull,
                              2434159923069614714ull,  9450309825655480485ull,
                              16393945211947597051ull, 13207788540603135979ull,
                              4703195017610563222ull,  15375793174634619961ull,
                              5787313499465961069ull,  5145979212912563219ull};
  ExpectFixed(cluster, FixedAnswers(sizes, digests));
}

// An update thread the test runs one task at a time, on its own thread.
class SteppedUpdate : public QuarnelUpdate {
 public:
  // Runs the oldest task queued; false when none is.
  bool RunOne() {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    return true;
  }

 protected:
  std::optional<Refusal> Enqueue(Task task) override {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::deque<Task> queue_;
};

// Pools "p1" (5,000 PGs: ten slices) and "p2" (100 PGs) on a stepped
// update thread; the test's thread is the update thread.
class SlicedDumpTest : public ::testing::Test {
 protected:
  SlicedDumpTest() {
    const uint32_t root = world_.AddRoot(12, 6);
    AddPoolRecord(world_, 1, "p1", 5000, root);
    AddPoolRecord(world_, 2, "p2", 100, root);
    AddSeededPGs(world_, draw_, 1, 0, 5000);
    AddSeededPGs(world_, draw_, 2, 0, 100);
  }

  // A dump with nothing else to run: its answer.
  std::string Dump(const PoolOptions& options) {
    ConsoleCall call({});
    world_.pools.PGDumpInfo(options, call.ctx());
    while (update_.RunOne()) {
    }
    return call.WaitForCompletion() ? call.result() : "<no answer>";
  }
  // Runs tasks until `call` is answered or none is left; the tasks run.
  int RunUntilAnswered(const ConsoleCall& call) {
    int ran = 0;
    while (call.completions() == 0 && update_.RunOne()) ++ran;
    return ran;
  }
  // Deletes the pool through the console's path, running the tasks it
  // queues (and those queued before them); its answer.
  std::string DeletePool(const std::string& name) {
    ConsoleCall call({});
    world_.pools.DeletePool({{"name", name}, {"are_you_sure", "yes"}}, call.ctx());
    RunUntilAnswered(call);
    return call.result();
  }

  std::unique_ptr<AnswerPool> answers_ = Answers();
  SteppedUpdate update_;
  PGWorld world_{&update_, false, 256, answers_.get()};
  Draw draw_{11};
};

TEST_F(SlicedDumpTest, OtherWorkRunsBetweenTheSlicesOfADump) {
  for (const PoolOptions& options :
       {PoolOptions{{"pool_name", "p1"}}, PoolOptions{{"pool_name", "p1"}, {"format", "json"}},
        PoolOptions{}}) {
    const std::string whole = Dump(options);
    ConsoleCall dump({});
    world_.pools.PGDumpInfo(options, dump.ctx());
    int answered_before = -1;
    update_.Submit([&] { answered_before = dump.completions(); });
    const int ran = RunUntilAnswered(dump);
    ASSERT_TRUE(dump.WaitForCompletion());
    EXPECT_EQ(answered_before, 0);
    EXPECT_GE(ran, 3);  // two more slices of p1 and the other task, at least
    EXPECT_EQ(dump.result(), whole);
  }
}

TEST_F(SlicedDumpTest, APoolDeletedBetweenSlicesIsShownWholeOrNotAtAll) {
  const std::string p2_alone = Dump({{"pool_name", "p2"}});
  for (const PoolOptions& options :
       {PoolOptions{{"pool_name", "p1"}, {"format", "json"}}, PoolOptions{}}) {
    SCOPED_TRACE(options.empty() ? "every pool" : "p1");
    ConsoleCall dump({});
    world_.pools.PGDumpInfo(options, dump.ctx());  // the first slice of p1
    ASSERT_EQ(DeletePool("p1"), "delete pool success");
    RunUntilAnswered(dump);
    ASSERT_TRUE(dump.WaitForCompletion());
    EXPECT_EQ(dump.result(), options.empty() ? p2_alone : "pool not exist.");
    // p1 again, for the next case.
    AddPoolRecord(world_, 1, "p1", 5000, 1);
    AddSeededPGs(world_, draw_, 1, 0, 5000);
  }
}

TEST_F(SlicedDumpTest, APoolGrownBetweenSlicesIsReadAgainWhole) {
  ConsoleCall dump({});
  world_.pools.PGDumpInfo({{"pool_name", "p1"}}, dump.ctx());
  ASSERT_TRUE(update_.RunOne());  // the second slice
  AddSeededPGs(world_, draw_, 1, 5000, 5100);
  RunUntilAnswered(dump);
  ASSERT_TRUE(dump.WaitForCompletion());
  EXPECT_NE(dump.result().find("id=1.5099"), std::string::npos);
  EXPECT_EQ(dump.result(), Dump({{"pool_name", "p1"}}));
}

TEST(ConsoleDumpsTest, PastTheAnswerSlotsADumpAnswersBusy) {
  const std::unique_ptr<AnswerPool> answers = Answers(1);
  PGWorld world(nullptr, false, 256, answers.get());
  const uint32_t root = world.AddRoot(2, 6);
  AddPoolRecord(world, 1, "p1", 10, root);
  Draw draw(5);
  AddSeededPGs(world, draw, 1, 0, 10);
  ASSERT_TRUE(world.maps.NotifyChangeInUpdateThreadSync(1));
  CommandHandle handle(common::SecretOptions::Product(), &world.topology, &world.disks, nullptr,
                       nullptr, world.pgs.get());
  auto command = [&handle](std::vector<std::string> words) {
    return [&handle, words] {
      ConsoleCall call(words);
      handle.ExecuteCommand(call.ctx());
      return call.WaitForCompletion() ? call.result() : "<no answer>";
    };
  };
  const std::function<std::string()> dumps[] = {
      [&] { return Ask([&](const auto& ctx) { world.pools.PGDumpInfo({}, ctx); }); },
      [&] { return Ask([&](const auto& ctx) { world.maps.DumpCDMap(1, ctx); }); },
      [&] { return Ask([&](const auto& ctx) { world.disks.DumpDiskView(ctx); }); },
      command({"topo", "dump"}),
      command({"disk", "dump", "--format=json"}),
      command({"scrub", "task", "list"}),
  };
  const std::string busy = "Command not run: the master is busy, try again.";
  AnswerPool::Slot taken = answers->TakeSlot();
  ASSERT_TRUE(taken);
  for (const auto& dump : dumps) EXPECT_EQ(dump(), busy);
  taken = AnswerPool::Slot();
  for (size_t i = 0; i < std::size(dumps); ++i) EXPECT_NE(dumps[i](), busy) << i;
  EXPECT_EQ(answers->slots_taken(), 0u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
