// The PG command layer over the PG registry's real neighbours (pg_world.h)
// and a fake agent per vdisk on the RPC layer. The test's thread stands in
// for the update thread: the command thread's update-thread work waits until
// the test pumps it (PumpedUpdateRunner), so the registry is only ever
// touched here. Time moves by the manual timer: a traversal runs when the
// test advances it by the traversal period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_agents.h"
#include "pg_world.h"
#include "pumped_update_runner.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"

namespace dovex::orvo::testing {

// One command's reports, as its callback saw them (on the command thread).
class Reports {
 public:
  struct Report {
    bool is_discard;
    int ret;
    uint32_t pg_id;
  };
  store::qn::PGCommandCallback Callback() {
    return [this](bool is_discard, int ret, store::qn::SafePGInfo& pg) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back({is_discard, ret, pg.pg_id});
    };
  }
  std::vector<Report> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t size() const { return Get().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
};

// The runner must exist before the world that hands it out.
struct PumpedThread {
  PumpedUpdateRunner pumped;
};

class CommandWorld : private PumpedThread, public PGWorld {
 public:
  static constexpr uint32_t kTraversalMs = 10000;  // qn_pgfsm_timer_interval_msecs
  // How long a condition is awaited: far beyond what a crowded machine
  // takes, and never waited out by a passing test.
  static constexpr auto kWait = std::chrono::seconds(60);

  // A root of 4 hosts x 3 vdisks (ids 1..12), each vdisk's agent address
  // that of its fake agent, and pool 1 on it with its PGs placed.
  CommandWorld() : PGWorld(&pumped) {
    const uint32_t root = AddRoot(4, 3);
    for (uint32_t vdisk : vdisks) SetAgentAddr(vdisk, agents.Add(vdisk));
    PoolCall call;
    pools.CreatePool({{"name", "p1"}, {"topoid", std::to_string(root)}}, call.ctx());
    EXPECT_TRUE(pumped.PumpUntil([&] { return call.completions() == 1; }, kWait));
    EXPECT_EQ(call.result(), "add pool success");

    store::qn::ScrubScheduler::Setup scrub_setup{env(), &pg(), &queue(), &pools};
    scrubs = std::make_unique<store::qn::ScrubScheduler>(scrub_setup);
    EXPECT_EQ(scrubs->init(true), 0);
    store::qn::PGCommand::Setup setup{env(), &pg(), &queue(), &topology, &maps, scrubs.get()};
    commands = std::make_unique<store::qn::PGCommand>(setup);
    EXPECT_TRUE(commands->Init());
  }
  ~CommandWorld() {
    commands.reset();
    scrubs.reset();
  }

  PumpedUpdateRunner& update_thread() { return pumped; }

  // The PG of pool 1 with this index, its shards replaced by `shards`:
  // (set 0 init / 1 recovery / 2 migration, vdisk, position, state).
  store::qn::PGInfo& PGWithShards(uint32_t index,
                                  const std::vector<std::tuple<uint32_t, uint32_t, uint8_t, int32_t>>& shards) {
    store::qn::PGInfo* pg = this->pg().GetPGInfoByPGId(store::qn::MakePGId(1, index));
    EXPECT_NE(pg, nullptr);
    for (uint32_t set = 0; set < 3; ++set) {
      std::vector<uint32_t> held;
      for (const auto& entry : *pg->ShardSet(set)) held.push_back(entry.first);
      for (uint32_t vdisk : held) pg->ShardDelete(set, vdisk);
    }
    for (const auto& [set, vdisk, pos, state] : shards) {
      pg->ShardSet(set)->emplace(
          vdisk, std::make_unique<store::qn::ShardInfo>(vdisk, pg->pg_id, uint32_t(pg->pg_gen),
                                                        uint8_t(state), uint8_t(set), pos,
                                                        pg->cur_protect_idx, 0));
      this->pg().InsertVDiskIDPGID(vdisk, pg->pg_id);
    }
    return *pg;
  }
  // A copy of the PG as the machines hand it to the layer.
  store::qn::SafePGInfo Copy(const store::qn::PGInfo& pg) { return store::qn::SafePGInfo(pg); }

  // Runs one traversal: the timer moves by the traversal period.
  void Traverse() { timer.Advance(std::chrono::milliseconds(kTraversalMs)); }
  // Pumps the update thread until `done` holds.
  bool Await(const std::function<bool()>& done) { return pumped.PumpUntil(done, kWait); }
  // Runs `read` on the command thread, after everything queued there, and
  // returns its result (pumping meanwhile).
  template <typename Read>
  auto OnCommandThread(Read read) {
    using Result = decltype(read(*commands));
    auto result = std::make_shared<std::optional<Result>>();
    auto mu = std::make_shared<std::mutex>();
    EXPECT_TRUE(commands->Post([this, read, result, mu] {
      std::lock_guard<std::mutex> lock(*mu);
      result->emplace(read(*commands));
    }));
    EXPECT_TRUE(Await([&] {
      std::lock_guard<std::mutex> lock(*mu);
      return result->has_value();
    }));
    std::lock_guard<std::mutex> lock(*mu);
    return result->value_or(Result{});
  }

  // Pumps until no call of the layer is out.
  bool AwaitAnswered() {
    return Await([&] { return OnCommandThread([](store::qn::PGCommand& c) { return c.calls_out(); }) == 0; });
  }
  // The commands the layer holds registered.
  size_t Registered() {
    return OnCommandThread([](store::qn::PGCommand& c) { return c.registered(); });
  }

  // The external events queued so far, taken out of the queue.
  std::vector<store::qn::QNEventType> TakeEvents() {
    std::vector<store::qn::QNEventType> events = queue().ExternalEvents();
    queue().PoolEventCollectInit();
    return events;
  }

  FakeAgents agents;
  std::unique_ptr<store::qn::ScrubScheduler> scrubs;
  std::unique_ptr<store::qn::PGCommand> commands;

 private:
  void SetAgentAddr(uint32_t vdisk, const std::string& addr) {
    EXPECT_FALSE(addr.empty()) << vdisk;
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    topo().GetBucketByDiskIdNotSafe(vdisk)->qna_addr = addr;
  }
};

}  // namespace dovex::orvo::testing
