// The scrub scheduler over the PG registry (inline update thread, manual
// timer): planning, scheduling passes with their budget and progress, the
// task's removal, deletion with its reset, refusals on the scheduler's own
// thread; and the store of chunk scrub results.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "log_test_support.h"
#include "pg_world.h"
#include "quarnel.pb.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/scrub_result_admission.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::PGInfo;
using store::qn::QNEventType;
using store::qn::ScrubScheduler;
using store::qn::ScrubTaskCtx;

// A completion's result and the thread it ran on.
struct Outcome {
  int result = -1;
  std::thread::id thread;
};

// Runs one scheduler over a world with a single pool, which the tests address as pool 1. The
// helpers turn the asynchronous calls into blocking ones, and a pass is observed through the
// SE_TSCH events it leaves in the queue.
class ScrubSchedulerTest : public ::testing::Test {
 protected:
  ScrubSchedulerTest() {
    root_ = world_.AddRoot(4, 3);
    PoolCall call;
    world_.pools.CreatePool({{"name", "p1"}, {"topoid", std::to_string(root_)}}, call.ctx());
    EXPECT_EQ(call.result(), "add pool success");
    scrubs_ = std::make_unique<ScrubScheduler>(
        ScrubScheduler::Setup{world_.env(), &world_.pg(), &world_.queue(), &world_.pools});
    // Without the periodic kick a pass runs when a test calls Kick(), so the events found
    // afterwards belong to that pass.
    EXPECT_EQ(scrubs_->init(/*no_kick=*/true), 0);
  }
  // The scheduler was given pointers into world_, so it goes while the world is still whole.
  ~ScrubSchedulerTest() override { scrubs_.reset(); }

  // Waits for a completion wherever it runs.
  static ScrubScheduler::Done Into(std::promise<Outcome>* outcome) {
    return [outcome](int r) { outcome->set_value({r, std::this_thread::get_id()}); };
  }
  Outcome Add(uint8_t pool, std::set<uint32_t> pgs, bool deep, bool repair_only) {
    std::promise<Outcome> outcome;
    scrubs_->AddScrubTaskAsync(pool, pgs, deep, repair_only, Into(&outcome));
    return outcome.get_future().get();
  }
  Outcome Delete(uint8_t pool) {
    std::promise<Outcome> outcome;
    scrubs_->DelScrubTaskAsync(pool, Into(&outcome));
    return outcome.get_future().get();
  }
  std::optional<ScrubTaskCtx> Task(uint8_t pool) {
    // Stays empty when the query finds no task and so does not call back; a found task is copied
    // out, so the tests hold no reference into the scheduler.
    std::optional<ScrubTaskCtx> task;
    scrubs_->QueryTaskCtxByPoolId(pool, [&task](const ScrubTaskCtx& t) { task = t; });
    return task;
  }
  const store::qn::PGMgt::PGMap& PGs() { return world_.pg().GetAllPGsByPoolId(1); }
  size_t InScrubState(int32_t state) {
    size_t n = 0;
    for (const auto& entry : PGs()) n += entry.second->pg_fsm_table[store::qn::kPGScrubFSM] == state;
    return n;
  }
  // The PGs that a pass gave a slot, taken out of the queue.
  std::vector<uint32_t> Scheduled() {
    std::vector<uint32_t> pgs;
    for (const QNEventType& e : world_.queue().ExternalEvents()) {
      // Rebuilding the expected event from the PG's own id and comparing whole events leaves out
      // events of other machines and other scrub events, such as those of the planning.
      if (e == QNEventType::PGEvent(e.pg_id, store::qn::kEventScrubPG, store::qn::SE_TSCH)) {
        pgs.push_back(e.pg_id);
      }
    }
    // Emptying the queue makes the next call report just what later passes add.
    world_.queue().PoolEventCollectInit();
    return pgs;
  }

  PGWorld world_;
  uint32_t root_ = 0;
  std::unique_ptr<ScrubScheduler> scrubs_;
};

TEST_F(ScrubSchedulerTest, ATaskPlansItsPGsAndPassesGiveSlotsUpToItsLimit) {
  // The limit is set before the task is added because the task takes its value at that moment: 3
  // here, still 3 after the option goes to 5.
  SetOption("qn_max_parallel_for_scrub", "3");
  const size_t all = PGs().size();
  // At least five PGs leave three besides the running and the broken one, more than the two free
  // slots, so a short pass can't be blamed on a lack of candidates.
  ASSERT_GT(all, 4u);
  const Outcome added = Add(1, {}, /*deep=*/true, false);
  SetOption("qn_max_parallel_for_scrub", "5");  // the task keeps its own
  EXPECT_EQ(added.result, 0);
  EXPECT_EQ(added.thread, std::this_thread::get_id());  // the (inline) update thread
  EXPECT_EQ(InScrubState(store::qn::S_WSCH), all);
  ASSERT_TRUE(Task(1).has_value());
  EXPECT_EQ(Task(1)->status, store::qn::kScrubTaskRunning);
  EXPECT_EQ(Task(1)->max_parallel, 3u);
  EXPECT_TRUE(Task(1)->is_deep);

  // One PG runs already and another may not scrub (a shard down): two slots
  // are left, and the PG that may not scrub still takes one if it comes up.
  auto it = PGs().begin();
  PGInfo& running = *it->second;
  running.pg_fsm_table[store::qn::kPGScrubFSM] = store::qn::S_SRUN;
  PGInfo& broken = *(++it)->second;
  broken.init_set.begin()->second->shard_fsm = store::qn::ISS_DOWN;
  // Drops what the planning queued, which would otherwise be mixed with the events of the kick.
  world_.queue().PoolEventCollectInit();
  scrubs_->Kick();
  const std::vector<uint32_t> scheduled = Scheduled();
  // The budget is 3 - 1 running = 2. If the broken PG comes up it uses one slot without an event,
  // leaving 1 event; if it doesn't, there are 2.
  EXPECT_LE(scheduled.size(), 2u);
  EXPECT_GE(scheduled.size(), 1u);
  EXPECT_EQ(std::count(scheduled.begin(), scheduled.end(), broken.pg_id), 0);
  EXPECT_EQ(std::count(scheduled.begin(), scheduled.end(), running.pg_id), 0);
  // The broken PG still counts as waiting, so just the running one is missing: (all - 1) waiting +
  // 1 running + 0 finished = all.
  EXPECT_EQ(Task(1)->progress.wait, all - 1);
  EXPECT_EQ(Task(1)->progress.scrub_running, 1u);
  EXPECT_EQ(Task(1)->progress.finished, 0u);

  // Three running: nothing more.
  size_t made_running = 0;
  // The walk starts again at the first PG, which runs already, so exactly three run afterwards,
  // not four, and the budget is 3 - 3 = 0 although other PGs still wait.
  for (auto& entry : PGs()) {
    if (made_running == 3) break;
    entry.second->pg_fsm_table[store::qn::kPGScrubFSM] = store::qn::S_SRUN;
    ++made_running;
  }
  scrubs_->Kick();
  EXPECT_TRUE(Scheduled().empty());

  // Every PG back in S_CMP: the next pass removes the task.
  for (auto& entry : PGs()) entry.second->pg_fsm_table[store::qn::kPGScrubFSM] = store::qn::S_CMP;
  scrubs_->Kick();
  EXPECT_FALSE(Task(1).has_value());
}

TEST_F(ScrubSchedulerTest, RepairsWaitingAreServedFirst) {
  SetOption("qn_max_parallel_for_scrub", "1");
  auto it = PGs().begin();
  const uint32_t repair_pg = it->first;
  const uint32_t scrub_pg = (++it)->first;
  // This task has to be deleted before the next one is added, since a pool with a task refuses a
  // second one with 12206.
  EXPECT_EQ(Add(1, {scrub_pg}, false, false).result, 0);
  EXPECT_EQ(Delete(1).result, 0);  // resets: back to S_CMP
  EXPECT_EQ(InScrubState(store::qn::S_CMP), PGs().size());
  // The id from pool 2 doesn't belong to the pool of this task, yet the call still reports 0 and
  // the pool's own PG is planned.
  EXPECT_EQ(Add(1, {repair_pg, store::qn::MakePGId(2, 0)}, false, /*repair_only=*/true).result,
            0);
  // Raising the option now leaves the task at its limit of 1; with five slots both PGs could be
  // served and the order would not show.
  SetOption("qn_max_parallel_for_scrub", "5");
  EXPECT_EQ(world_.pg().GetPGInfoByPGId(repair_pg)->pg_fsm_table[store::qn::kPGScrubFSM],
            store::qn::S_WRSCH);
  // A repair-only task plans no plain scrub, so the competing PG is put in the waiting state by
  // hand.
  world_.pg().GetPGInfoByPGId(scrub_pg)->pg_fsm_table[store::qn::kPGScrubFSM] =
      store::qn::S_WSCH;
  world_.queue().PoolEventCollectInit();
  scrubs_->Kick();
  EXPECT_EQ(Scheduled(), std::vector<uint32_t>{repair_pg});
}

// At a period of 0 the kick re-armed at once, each time a pass per running
// task, for ever. The period has a floor that "config set" keeps, and at the
// floor one kick, and one pass, comes per period.
TEST_F(ScrubSchedulerTest, TheKickComesOncePerPeriodAtItsFloor) {
  std::string refused;
  ASSERT_FALSE(store::MasterConfig::GetInstance().ConfigSetValue("qn_scrub_kick_period_ms", "0",
                                                                   &refused));
  SetOption("qn_scrub_kick_period_ms", "1000");
  // Replaces the fixture's scheduler, which has no kick, with one that arms its timer after the
  // period is set. The new object is built before the assignment destroys the old one.
  scrubs_ = std::make_unique<ScrubScheduler>(
      ScrubScheduler::Setup{world_.env(), &world_.pg(), &world_.queue(), &world_.pools});
  ASSERT_EQ(scrubs_->init(/*no_kick=*/false), 0);
  ASSERT_EQ(Add(1, {}, false, false).result, 0);
  world_.queue().PoolEventCollectInit();  // the planning's events
  // Kicks are due at 1000, 2000 and 3000 ms. Each round stops 1 ms short, finds nothing, then
  // crosses the mark; Scheduled() empties the queue each time, so an event seen belongs to that
  // round's kick.
  for (int period = 0; period < 3; ++period) {
    world_.timer.Advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(Scheduled().empty()) << period;
    world_.timer.Advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(Scheduled().empty()) << period;
  }
  // The option lives in the process-wide configuration and would otherwise carry over into later
  // tests.
  SetOption("qn_scrub_kick_period_ms", "3000");
}

TEST_F(ScrubSchedulerTest, RefusalsRunOnTheSchedulersThread) {
  EXPECT_EQ(Add(1, {}, false, false).result, 0);
  struct Case {
    const char* what;
    std::function<void(ScrubScheduler::Done)> call;
    int result;
  };
  // Adding to an unknown pool gives 12201 and adding beside an existing task 12206. Deletion gives
  // 12207 both for a pool without a task and for an unknown name.
  const Case cases[] = {
      {"a second task", [&](auto done) { scrubs_->AddScrubTaskAsync(1, {}, false, false, done); },
       12206},
      {"no such pool", [&](auto done) { scrubs_->AddScrubTaskAsync(7, {}, false, false, done); },
       12201},
      {"no such pool name",
       [&](auto done) { scrubs_->AddScrubTaskAsync("volume2", {}, false, false, done); }, 12201},
      {"no task to delete", [&](auto done) { scrubs_->DelScrubTaskAsync(2, done); }, 12207},
      {"no pool of that name", [&](auto done) { scrubs_->DelScrubTaskAsync("volume2", done); },
       12207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<Outcome> outcome;
    c.call(Into(&outcome));
    const Outcome got = outcome.get_future().get();
    EXPECT_EQ(got.result, c.result);
    // A successful add completes on the inline update thread, which is the test's own; a refusal
    // must arrive on a different one.
    EXPECT_NE(got.thread, std::this_thread::get_id());
  }
  // The first task is untouched.
  ASSERT_TRUE(Task(1).has_value());
  EXPECT_EQ(Task(1)->status, store::qn::kScrubTaskRunning);
  // With a null callback the walk just counts. One task means that the refused second add neither
  // replaced nor joined the first.
  EXPECT_EQ(scrubs_->ForEachScrubTask(nullptr), 1u);
}

TEST_F(ScrubSchedulerTest, DeleteResetsEveryPGOfThePool) {
  EXPECT_EQ(Add(1, {}, false, false).result, 0);
  // One PG is made to run so that the reset is checked from S_SRUN as well as from S_WSCH.
  PGs().begin()->second->pg_fsm_table[store::qn::kPGScrubFSM] = store::qn::S_SRUN;
  const Outcome deleted = Delete(1);
  EXPECT_EQ(deleted.result, 0);
  EXPECT_EQ(InScrubState(store::qn::S_CMP), PGs().size());
  EXPECT_FALSE(Task(1).has_value());
}

// Builds a result without shard entries. Flags of 0 make it a clean result, any other value a
// faulty one.
store::QNChunkScrubResult Result(uint32_t pg_id, uint64_t chunk_id, uint64_t flags) {
  store::QNChunkScrubResult result;
  result.pg_id = pg_id;
  result.chunk_id = chunk_id;
  result.result_flags = flags;
  return result;
}

// The captured records whose message holds `text`.
size_t CountLines(LogCapture& capture, const std::string& text) {
  size_t lines = 0;
  for (const auto& record : capture.Records()) {
    lines += record.message.find(text) != std::string::npos ? 1 : 0;
  }
  return lines;
}

// Every stored result as (pg, chunk, flags), in the store's order.
std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> Stored(ScrubScheduler& store) {
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> out;
  store.ForEachChunkScrubResult([&out](const store::QNChunkScrubResult& r) {
    out.emplace_back(r.pg_id, r.chunk_id, r.result_flags);
  });
  return out;
}

TEST(ScrubResultsTest, TheLatestFaultyResultOfEachChunkIsKept) {
  // The result store works without the registry, queue and pools, so an empty Setup and no init()
  // are enough here.
  ScrubScheduler store{ScrubScheduler::Setup{}};
  const uint32_t pg_a = store::qn::MakePGId(2, 3);
  const uint32_t pg_b = store::qn::MakePGId(1, 5);
  // A clean result of a chunk nothing is stored for changes nothing.
  store.ScrubResultUpdate({Result(pg_a, 7, 0)});
  EXPECT_TRUE(Stored(store).empty());
  store.ScrubResultUpdate({Result(pg_a, 9, 1), Result(pg_a, 7, 2), Result(pg_b, 4, 8)});
  store.ScrubResultUpdate({Result(pg_a, 7, 4)});  // the later one wins
  using Row = std::tuple<uint32_t, uint64_t, uint64_t>;
  // Rows come ordered by PG id, then chunk id. The PG of pool 1 precedes that of pool 2 despite
  // its higher index, 5 against 3, as the pool weighs more in the id.
  EXPECT_EQ(Stored(store), (std::vector<Row>{{pg_b, 4, 8}, {pg_a, 7, 4}, {pg_a, 9, 1}}));
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPoolId(2, nullptr), 2u);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPGId(pg_a, nullptr), 2u);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPGId(store::qn::MakePGId(2, 4), nullptr), 0u);
  EXPECT_FALSE(store.QueryScrubResult(pg_a, 8, nullptr));
  uint64_t flags = 0;
  EXPECT_TRUE(store.QueryScrubResult(
      pg_a, 7, [&flags](const store::QNChunkScrubResult& r) { flags = r.result_flags; }));
  EXPECT_EQ(flags, 4u);

  // A clean result removes the stored one, and the PG's and pool's entries
  // with their last result.
  store.ScrubResultUpdate({Result(pg_b, 4, 0)});
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPoolId(1, nullptr), 0u);
  // The chunk id comes first here, the reverse of Result(), and both are integers, so swapped
  // arguments would still compile.
  store.ScrubResultDelete(9, pg_a);
  EXPECT_EQ(Stored(store), (std::vector<Row>{{pg_a, 7, 4}}));
  // Cleaning a PG leaves its pool's entry, empty.
  store.ScrubResultCleanByPGId(pg_a);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPoolId(2, nullptr), 0u);
  EXPECT_TRUE(Stored(store).empty());
}

// Results of new chunks stop being kept at a PG's bound and at the store's;
// results of chunks already kept still replace them, and clean results,
// deletions and cleaned PGs give the room back.
TEST(ScrubResultsTest, EachPGAndTheWholeStoreKeepABoundedNumberOfResults) {
  ScrubScheduler store{ScrubScheduler::Setup{}};
  constexpr size_t kPerPG = ScrubScheduler::kMaxScrubResultsPerPG;
  // 262144 / 4096 = 64 PGs at their own bound fill the whole store.
  constexpr size_t kFullPGs = ScrubScheduler::kMaxScrubResults / kPerPG;
  const auto fill = [&store](uint32_t pg_id, uint64_t first, size_t count) {
    ScrubScheduler::ResultSet push;
    for (uint64_t chunk = first; chunk < first + count; ++chunk) {
      push.insert(Result(pg_id, chunk, 1));
    }
    store.ScrubResultUpdate(push);
  };
  const uint32_t pg_a = store::qn::MakePGId(1, 0);
  // Has to exist before the first fill, whose ten drops are counted at the end.
  LogCapture capture;
  // 4106 new chunks against a bound of 4096: ten are dropped, each with its own log line.
  fill(pg_a, 1, kPerPG + 10);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPGId(pg_a, nullptr), kPerPG);
  // Chunk 1 is replaced in place, the clean result removes chunk 2, and chunk 900000 takes the
  // freed place: 4096 - 1 + 1 = 4096. This relies on chunk 2 being handled before 900000 within
  // the push.
  store.ScrubResultUpdate({Result(pg_a, 1, 8), Result(pg_a, 2, 0), Result(pg_a, 900000, 1)});
  uint64_t flags = 0;
  EXPECT_TRUE(store.QueryScrubResult(
      pg_a, 1, [&flags](const store::QNChunkScrubResult& r) { flags = r.result_flags; }));
  EXPECT_EQ(flags, 8u);
  EXPECT_TRUE(store.QueryScrubResult(pg_a, 900000, nullptr));
  EXPECT_EQ(store.ScrubResultCount(), kPerPG);

  // 63 more full PGs join pg_a: 64 * 4096 = 262144, the store's bound.
  for (uint32_t pg = 1; pg < kFullPGs; ++pg) fill(store::qn::MakePGId(2, pg), 1, kPerPG);
  ASSERT_EQ(store.ScrubResultCount(), ScrubScheduler::kMaxScrubResults);
  const uint32_t pg_b = store::qn::MakePGId(3, 7);
  // This PG is far below its own bound, so it is the store's bound that turns all five away.
  fill(pg_b, 1, 5);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPoolId(3, nullptr), 0u);
  EXPECT_EQ(store.ScrubResultCount(), ScrubScheduler::kMaxScrubResults);
  store.ScrubResultDelete(900000, pg_a);
  // One deletion frees one place, so of the same five chunks one is kept and four are dropped.
  fill(pg_b, 1, 5);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPGId(pg_b, nullptr), 1u);
  store.ScrubResultCleanByPGId(store::qn::MakePGId(2, 1));
  store.ScrubResultCleanByPoolId(1);
  // The cleaning removed 4096 results of one PG and the 4095 left in pg_a. One of the five chunks
  // is already kept and four are new, for a total of 62 * 4096 + 5 = 253957.
  fill(pg_b, 1, 5);
  EXPECT_EQ(store.ForEachScrubResultOfChunkByPGId(pg_b, nullptr), 5u);
  EXPECT_EQ(store.ScrubResultCount(), (kFullPGs - 2) * kPerPG + 5);
  EXPECT_EQ(CountLines(capture, "dropped: the pg holds 4096 results, at most"), 10u);
  EXPECT_GE(CountLines(capture, "dropped: the master holds 262144 results, at most"), 1u);
  // Nine results were dropped at the store's bound, five and then four, but the lines logged for
  // them are limited to a burst.
  EXPECT_LE(CountLines(capture, "dropped: the master holds 262144 results, at most"),
            static_cast<size_t>(store::qn::kPeerLineBurst));
  store.ScrubResultCleanAll();
  EXPECT_EQ(store.ScrubResultCount(), 0u);
}

TEST(ScrubResultsTest, APushedResultIsConvertedFieldByField) {
  ::store::ChunkScrubResult pushed;
  // This is 2^56 + 5, so the id survives just if it stays 64 bits wide all the way.
  pushed.set_chunk_id(72057594037927941ull);
  pushed.set_pg_id((uint64_t{5} << 32) | store::qn::MakePGId(2, 3));
  pushed.set_result_flags(3);
  ::store::ChunkShardScrubResult& whole = (*pushed.mutable_shards_results())[4];
  whole.set_valid(true);
  whole.set_disk_id(4);
  // A negative index checks that the sign is kept in the conversion.
  whole.set_shard_idx(-1);
  whole.set_len(4096);
  whole.set_is_sealed(true);
  whole.mutable_chksum_info()->set_valid(true);
  whole.mutable_chksum_info()->set_data_destoried(true);
  whole.mutable_chksum_info()->set_chksum(0xbeef);
  ::store::ChunkShardScrubResult& no_checksum = (*pushed.mutable_shards_results())[6];
  no_checksum.set_valid(true);
  no_checksum.set_disk_id(6);
  // An invalid checksum empties the checksum alone; the shard around it keeps its value.
  no_checksum.mutable_chksum_info()->set_valid(false);
  (*pushed.mutable_shards_results())[9].set_valid(false);

  const store::QNChunkScrubResult record = store::QNChunkScrubResult::FromProto(pushed);
  EXPECT_EQ(record.chunk_id, 72057594037927941ull);
  EXPECT_EQ(record.pg_id, store::qn::MakePGId(2, 3));  // the low 32 bits
  EXPECT_EQ(record.result_flags, 3u);
  // The invalid shard 9 is counted too: its key stays in the map with no value, which tells a
  // reported but invalid shard from one not reported at all.
  ASSERT_EQ(record.shards.size(), 3u);
  ASSERT_TRUE(record.shards.at(4).has_value());
  EXPECT_EQ(record.shards.at(4)->shard_idx, -1);
  EXPECT_EQ(record.shards.at(4)->len, 4096u);
  EXPECT_TRUE(record.shards.at(4)->is_sealed);
  ASSERT_TRUE(record.shards.at(4)->checksum.has_value());
  EXPECT_TRUE(record.shards.at(4)->checksum->data_destroyed);
  EXPECT_EQ(record.shards.at(4)->checksum->chksum, 0xbeefu);
  ASSERT_TRUE(record.shards.at(6).has_value());
  EXPECT_FALSE(record.shards.at(6)->checksum.has_value());
  EXPECT_FALSE(record.shards.at(9).has_value());
}

// Pushed results become the chunk lists of repairs: only those of a known
// PG whose reported shards all lie on vdisks of that PG are taken in.
TEST_F(ScrubSchedulerTest, OnlyResultsOfKnownPGsAndTheirVdisksAreAccepted) {
  const PGInfo& pg = *PGs().begin()->second;
  const uint32_t own = pg.init_set.begin()->first;
  uint32_t foreign = 0;
  // Takes the lowest vdisk id that holds no shard of the PG; 0 means that none was found and fails
  // the assertion below.
  for (uint32_t vdisk = 1; vdisk <= 12 && foreign == 0; ++vdisk) {
    if (pg.ShardFind(static_cast<int>(vdisk)) == nullptr) foreign = vdisk;
  }
  ASSERT_NE(foreign, 0u);
  auto with_shards = [](store::QNChunkScrubResult result,
                        std::vector<std::pair<uint32_t, uint32_t>> shards) {
    for (const auto& [key, disk] : shards) {
      // The key and the disk id are set separately so that a case can make them disagree.
      result.shards[key].emplace().disk_id = disk;
    }
    return result;
  };
  struct Case {
    const char* what;
    store::QNChunkScrubResult result;
    bool accepted;
  };
  const Case cases[] = {
      {"a shard of the PG", with_shards(Result(pg.pg_id, 1, 1), {{own, own}}), true},
      {"an invalid shard entry of the PG", [&] {
         store::QNChunkScrubResult r = Result(pg.pg_id, 2, 1);
         // Indexing alone creates an entry without a value. It has no disk id to compare, so its
         // key is what ties it to the PG.
         r.shards[own];
         return r;
       }(), true},
      {"no shard", Result(pg.pg_id, 3, 1), false},
      {"a vdisk outside the PG", with_shards(Result(pg.pg_id, 4, 1), {{own, own}, {foreign, foreign}}),
       false},
      {"a shard claiming another disk", with_shards(Result(pg.pg_id, 5, 1), {{own, foreign}}), false},
      {"a PG of no pool", with_shards(Result(store::qn::MakePGId(9, 0), 6, 1), {{own, own}}), false},
      {"a PG index beyond the pool", with_shards(Result(store::qn::MakePGId(1, 0xfffff), 7, 1),
                                                 {{own, own}}),
       false},
  };
  // The cases use chunk ids 1 to 7, so no two collapse in the set, and the batch must split them
  // as the single checks do: 2 accepted + 5 dropped = 7.
  ScrubScheduler::ResultSet pushed;
  for (const Case& c : cases) {
    EXPECT_EQ(store::qn::IsScrubResultOfKnownShards(world_.pg(), c.result), c.accepted) << c.what;
    pushed.insert(c.result);
  }
  size_t dropped = 0;
  const ScrubScheduler::ResultSet accepted =
      store::qn::AcceptedScrubResults(world_.pg(), pushed, &dropped);
  EXPECT_EQ(accepted.size(), 2u);
  EXPECT_EQ(dropped, 5u);
}

}  // namespace
}  // namespace dovex::orvo::testing
