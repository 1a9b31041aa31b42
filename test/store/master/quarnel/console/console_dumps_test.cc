// The console's dumps over seeded clusters: their answers are fixed as files,
// or by digests for the large ones (taken before the dumps were read in
// slices and written on answer threads); a dump is answered while the update thread runs other work
// between its slices; a pool deleted or grown between two slices is shown
// whole or not at all; past the answer slots a dump answers busy.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "master_etcd.pb.h"

#include "command_test_support.h"
#include "pg_world.h"
#include "seeded_text_support.h"
#include "store/master/quarnel/console/scrub_cmd_response.h"
#include "store/master/quarnel/disk/disk_view.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::PGWorld;
using dovex::orvo::testing::Digest;
using dovex::orvo::testing::ExpectFixedTexts;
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
  ::master_etcd::PoolInfoList installed;
  ASSERT_TRUE(installed.ParseFromString(list));
  world.pools.InstallPoolList(installed);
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
    for (uint8_t id : {1, 2}) {
      EXPECT_EQ(world.maps.NotifyChangeInUpdateThreadSync(id), store::StoreOutcome::kStored);
    }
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
};

// The dumps of a seeded cluster.
std::vector<Fixed> FixedAnswers() {
  return {
      {"pg dump p1", [](SeededCluster& c) { return c.PGDump({{"pool_name", "p1"}}); }},
      {"pg dump p1 json",
       [](SeededCluster& c) { return c.PGDump({{"pool_name", "p1"}, {"format", "json"}}); }},
      {"pg dump", [](SeededCluster& c) { return c.PGDump({}); }},
      {"cdmap dump 1", [](SeededCluster& c) { return c.CDMapDump(1); }},
      {"cdmap dump 2", [](SeededCluster& c) { return c.CDMapDump(2); }},
      {"topo dump", [](SeededCluster& c) { return c.Command({"topo", "dump"}); }},
      {"topo dump json",
       [](SeededCluster& c) { return c.Command({"topo", "dump", "--format=json"}); }},
      {"topo dump ids",
       [](SeededCluster& c) { return c.Command({"topo", "dump", "--onlytopo=true"}); }},
      {"disk dump", [](SeededCluster& c) { return c.Command({"disk", "dump"}); }},
      {"disk dump json",
       [](SeededCluster& c) { return c.Command({"disk", "dump", "--format=json"}); }},
  };
}

TEST(ConsoleDumpsTest, AnswersOfASmallClusterStayTheSame) {
  SeededCluster cluster(20261214, 5, 40, 24);
  std::vector<dovex::orvo::testing::FixedText> table;
  std::vector<std::string> names;
  names.reserve(FixedAnswers().size());
  for (const Fixed& fixed : FixedAnswers()) {
    names.push_back(std::string("small cluster ") + fixed.name);
    table.push_back({names.back().c_str(), [&cluster, fixed] { return fixed.answer(cluster); }});
  }
  ExpectFixedTexts(QUARNEL_FIXED_TEXTS_DIR, table);
}

// Its answers, 15 MB, are fixed by their sizes and digests; the small
// cluster's show a line that differs.
TEST(ConsoleDumpsTest, AnswersOfALargeClusterStayTheSame) {
  // Pool 1 takes ten slices of the update thread.
  SeededCluster cluster(7, 40, 5000, 700);
  const size_t sizes[] = {1572291, 10014692, 1790952, 872419, 145717,
                          41627,   146578,   59,      31089,  82086};
  const uint64_t digests[] = {17645513724772766279ull, 12061156971873961533ull,
                              2434159923069614714ull,  9450309825655480485ull,
                              16393945211947597051ull, 13207788540603135979ull,
                              4703195017610563222ull,  15375793174634619961ull,
                              5787313499465961069ull,  5145979212912563219ull};
  const std::vector<Fixed> answers = FixedAnswers();
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string answer = answers[i].answer(cluster);
    EXPECT_EQ(answer.size(), sizes[i]) << answers[i].name;
    EXPECT_EQ(Digest(answer), digests[i]) << answers[i].name;
  }
}

// A cluster of every kind of row the tree and disk dumps show: two roots,
// racks and a root of hosts, a host without disks, disks IN, OUT and
// MAINTAINING, with and without a state, unattached vdisks, texts that JSON
// escapes; scrub lists of pools with such names, and the stored disk view.
class VariedCluster {
 public:
  VariedCluster() {
    world_.AddRoot(3, 2);
    Topology& topo = world_.topo();
    {
      std::unique_lock<std::shared_mutex> lock(topo.rwlock());
      Root root("r\"quote/slash", topo.AllocateBucketId(), kBucketHost);
      root.framework = "arm";
      EXPECT_EQ(topo.AddRoot(root), kTopoOk);
      Host empty("h-empty", topo.AllocateBucketId());
      empty.ip_addr = "127.0.0.9:1";
      EXPECT_EQ(topo.AddHost(root.id, kBucketRoot, empty), kTopoOk);
      Host host("h\ttab", topo.AllocateBucketId());
      host.ip_addr = "127.0.0.9:2";
      EXPECT_EQ(topo.AddHost(root.id, kBucketRoot, host), kTopoOk);
      const DiskStatus statuses[] = {kDiskIn, kDiskOut, kDiskMaintain, kDiskIn};
      for (int d = 0; d < 4; ++d) {
        Disk disk("uuid-\x01-" + std::to_string(d), topo.AllocateBucketId());
        disk.disk_id = topo.AllocateDiskId();
        disk.addr = "127.0.0.10:" + std::to_string(7000 + d);
        disk.qna_addr = "127.0.0.11:9000";
        disk.hostname = d % 2 == 0 ? "node-a" : "node/b";
        disk.disk_type = d == 3 ? "ssd" : "hdd";
        disk.total_meta_size = (uint64_t(d) + 1) << 30;
        disk.avail_meta_size = (uint64_t(d) + 1) << 28;
        disk.status = statuses[d];
        disk.statistic.capacity = 4000 * (d + 1);
        disk.statistic.available = 1000 * d;
        EXPECT_EQ(topo.AddDisk(host.id, kBucketHost, disk), kTopoOk);
        if (d != 3) world_.disk_states.states[disk.disk_id] = d == 0 ? DiskDown : DiskDead;
      }
      for (const char* uuid : {"loose-1", "loose\"2"}) {
        EXPECT_GT(world_.topology.RegisterVdisk(uuid, "127.0.0.12:7000", "127.0.0.12:9000", 0, 0,
                                                "loose-host",
                                                TopologyWrapper::Registrar::Operator()),
                  0);
      }
    }
    AddPoolRecord(world_, 3, "p3", 8, 1);
    AddPoolRecord(world_, 9, "p\"9/\x02", 8, 1);
  }

  std::string Command(const std::vector<std::string>& words) {
    ConsoleCall call(words);
    handle_.ExecuteCommand(call.ctx());
    return call.WaitForCompletion() ? call.result() : "<no answer>";
  }
  // A scrub list answered from `rows` as the scrub commands answer it.
  template <class List, class Row>
  std::string ScrubList(bool json, const std::vector<Row>& rows, uint64_t left_out = 0) {
    ConsoleCall call({});
    auto list = std::make_unique<List>(call.ctx(), world_.pools);
    list->json = json;
    list->answers = answers_.get();
    list->rows = rows;
    if constexpr (std::is_same_v<List, ScrubResultListResp>) list->left_out = left_out;
    ScrubCmdResponse::Finish(std::move(list));
    return call.WaitForCompletion() ? call.result() : "<no answer>";
  }
  // The disk view dump once the disk manager has loaded a stored view.
  std::string DiskViewDump() {
    DiskView view;
    view.version = 12;
    view.disks[1] = DiskInfo{1, DiskUp, 77};
    view.disks[5] = DiskInfo{5, DiskDown, 0};
    view.disks[4000000000u] = DiskInfo{4000000000u, DiskDead, 1ull << 40};
    std::string bytes;
    EncodeDiskView(view, &bytes);
    world_.store.Put(kDiskViewKey, bytes);
    EXPECT_EQ(world_.disks.Init(), 0);
    return Ask([&](const std::shared_ptr<RpcContext>& ctx) { world_.disks.DumpDiskView(ctx); });
  }

 private:
  std::unique_ptr<AnswerPool> answers_ = Answers();
  PGWorld world_{nullptr, false, 256, answers_.get()};
  CommandHandle handle_{common::SecretOptions::Product(), &world_.topology, &world_.disks,
                        nullptr, nullptr, world_.pgs.get()};
};

QNChunkScrubResult ScrubRow(uint32_t pg_id, uint64_t chunk_id, uint32_t flags) {
  QNChunkScrubResult row;
  row.pg_id = pg_id;
  row.chunk_id = chunk_id;
  row.result_flags = flags;
  return row;
}

ScrubTaskCtx TaskRow(uint8_t pool_id, bool deep, bool repair_only, uint32_t finished) {
  ScrubTaskCtx task;
  task.pool_id = pool_id;
  task.is_deep = deep;
  task.repair_only = repair_only;
  task.progress.scrub_running = 2;
  task.progress.repair_running = repair_only ? 1 : 0;
  task.progress.wait = 5;
  task.progress.wait_retry = 1;
  task.progress.finished = finished;
  return task;
}

TEST(ConsoleDumpsTest, AnswersOfAVariedClusterStayTheSame) {
  VariedCluster cluster;
  const std::vector<QNChunkScrubResult> results = {
      ScrubRow(MakePGId(3, 1), 17, 0x01), ScrubRow(MakePGId(9, 7), 1ull << 40, 0x0F),
      ScrubRow(MakePGId(200, 2), 5, 0x00)};
  const std::vector<ScrubTaskCtx> tasks = {TaskRow(3, true, false, 4), TaskRow(9, false, true, 0),
                                           TaskRow(77, false, false, 1)};
  ExpectFixedTexts(QUARNEL_FIXED_TEXTS_DIR, {
      {"topo dump", [&] { return cluster.Command({"topo", "dump"}); }},
      {"topo dump json", [&] { return cluster.Command({"topo", "dump", "--format=json"}); }},
      {"topo dump ids", [&] { return cluster.Command({"topo", "dump", "--onlytopo=true"}); }},
      {"disk dump", [&] { return cluster.Command({"disk", "dump"}); }},
      {"disk dump json", [&] { return cluster.Command({"disk", "dump", "--format=json"}); }},
      {"scrub results",
       [&] { return cluster.ScrubList<ScrubResultListResp>(false, results); }},
      {"scrub results json",
       [&] { return cluster.ScrubList<ScrubResultListResp>(true, results); }},
      {"scrub results cut",
       [&] { return cluster.ScrubList<ScrubResultListResp>(false, results, 9); }},
      {"scrub results cut json",
       [&] { return cluster.ScrubList<ScrubResultListResp>(true, results, 9); }},
      {"scrub tasks", [&] { return cluster.ScrubList<ScrubTaskListResp>(false, tasks); }},
      {"scrub tasks json", [&] { return cluster.ScrubList<ScrubTaskListResp>(true, tasks); }},
      {"scrub tasks none json",
       [&] { return cluster.ScrubList<ScrubTaskListResp>(true, std::vector<ScrubTaskCtx>{}); }},
      // Last: the disk manager then gives the tree its states.
      {"disk view dump", [&] { return cluster.DiskViewDump(); }},
  });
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
  ASSERT_EQ(world.maps.NotifyChangeInUpdateThreadSync(1), store::StoreOutcome::kStored);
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
