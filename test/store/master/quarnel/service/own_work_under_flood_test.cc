// The master's own work against a full update queue: a vdisk dies under a
// few hundred PGs while outside callers keep the queue at its bound. The
// vdisk analysis, the event cycles, the command completions and bandwidth
// returns all wait for room instead of being dropped, so every PG of the
// vdisk ends active and read-write again on a replacement; the flood, which
// reaches the master through the RPC layer as peers do, is answered ELIMIT.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "machine_world.h"
#include "pumped_update_runner.h"
#include "rpc/callback.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "store/master/quarnel/service/quarnel_impl.h"
#include "sync_test_support.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

// The update queue's bound in these tests: a handful of tasks.
constexpr size_t kTinyBound = 4;

// Outside callers: cluster-info calls through the RPC layer, fired without
// waiting; each is answered by the update thread or refused at once.
class OutsideFlood {
 public:
  explicit OutsideFlood(rpc::Channel* channel) : channel_(channel) {}

  // Fires `n` calls, then waits until no more are outstanding than the
  // queue can hold: the rest were refused.
  bool Burst(int n) {
    for (int i = 0; i < n; ++i) {
      auto& call = *calls_.emplace_back(std::make_unique<Call>());
      ::store::QuarnelService_Stub(channel_).DealClusterInfoRequest(
          &call.cntl, &call.request, &call.response, rpc::NewCallback([this, &call] {
            std::lock_guard<std::mutex> lock(mu_);
            codes_.push_back(call.cntl.ErrorCode());
            answered_.Add();
          }));
    }
    return answered_.WaitFor(static_cast<int>(calls_.size() - kTinyBound),
                             std::chrono::seconds(30));
  }
  // Waits until every call fired is answered (a test thread that pumps the
  // update queue meanwhile lets the accepted ones run).
  bool AllAnswered(PumpedUpdateRunner& update) {
    return update.PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return codes_.size() == calls_.size();
        },
        std::chrono::seconds(30));
  }
  // How many calls ended with `code` (0: answered by the update thread).
  size_t Count(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (int c : codes_) n += c == code;
    return n;
  }
  size_t fired() const { return calls_.size(); }

 private:
  struct Call {
    rpc::Controller cntl;
    ::store::ClusterInfoRequest request;
    ::store::ClusterInfoResponse response;
  };
  rpc::Channel* channel_;
  std::deque<std::unique_ptr<Call>> calls_;  // test thread only
  std::mutex mu_;
  std::vector<int> codes_;  // in answer order
  Counter answered_;
};

class OwnWorkUnderFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served_.ok());
    // 8 hosts of 4 vdisks, 3 copies, 300 PGs a vdisk: 3,200 PGs.
    SetOption("qn_pool_default_pg_cnt_per_vdisk", "300");
    const uint32_t root = world_.AddRoot(8, 4);
    PoolCall call;
    world_.pools.CreatePool({{"name", "p1"}, {"topoid", std::to_string(root)}}, call.ctx());
    ASSERT_TRUE(
        update_.PumpUntil([&] { return call.completions() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(call.result(), "add pool success");
    world_.Take();
    update_.set_queue_bound(kTinyBound);
  }
  void TearDown() override { SetOption("qn_pool_default_pg_cnt_per_vdisk", "12"); }

  // The PGs whose init set holds `vdisk`.
  std::set<uint32_t> PGsOn(uint32_t vdisk) {
    std::set<uint32_t> out;
    for (const auto& [pg_id, pg] : world_.pg().GetAllPGsByPoolId(1)) {
      if (pg->init_set.count(vdisk) != 0) out.insert(pg_id);
    }
    return out;
  }
  // The PG is active and read-write again, a replacement in the lost
  // vdisk's place and nothing left to recover.
  bool Healed(uint32_t pg_id, uint32_t lost) {
    const PGInfo& pg = world_.PG(pg_id);
    return pg.pg_fsm_table[kPGRecoverFSM] == R_ACT && pg.pg_fsm_table[kPGRWFSM] == RW_W &&
           pg.init_set.size() == 3 && pg.init_set.count(lost) == 0 && pg.recovery_set.empty();
  }

  PumpedUpdateRunner update_;
  MachineWorld world_{&update_};
  InstalledRWActions rw_actions_;
  QuarnelServiceImpl service_{update_};
  LoopbackServer served_{{&service_}};
};

TEST_F(OwnWorkUnderFloodTest, AVdisksDeathHealsEveryPGWhileTheFloodIsAnsweredELIMIT) {
  const uint32_t lost = world_.vdisks[5];
  const std::set<uint32_t> affected = PGsOn(lost);
  ASSERT_GE(affected.size(), 200u);
  OutsideFlood flood(served_.channel());

  ASSERT_TRUE(flood.Burst(16));  // the queue is full before the vdisk dies
  world_.disk_states.states[lost] = DiskDead;
  world_.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  size_t healed = 0;
  for (int round = 0; round < 2000 && healed < affected.size(); ++round) {
    // The agents end every command sent, the timer moves on (the analysis'
    // window, the event checks), and the flood fills the queue again before
    // the update thread runs.
    for (size_t i : world_.commands.Unfinished()) world_.commands.Finish(i, false, 0);
    world_.timer.Advance(milliseconds(round == 0 ? 2000 : 10));
    ASSERT_TRUE(flood.Burst(16));
    update_.RunPending();
    healed = 0;
    for (uint32_t pg_id : affected) healed += Healed(pg_id, lost);
  }
  ASSERT_TRUE(flood.AllAnswered(update_));

  EXPECT_EQ(healed, affected.size());
  EXPECT_EQ(world_.throttle.Held(0), 0);  // every bandwidth charge returned
  EXPECT_GT(flood.Count(rpc::ELIMIT), flood.fired() / 2);
  EXPECT_EQ(flood.Count(0) + flood.Count(rpc::ELIMIT), flood.fired());
}

}  // namespace
}  // namespace dovex::orvo::testing
