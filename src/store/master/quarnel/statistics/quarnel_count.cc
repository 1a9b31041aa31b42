/*
 * Sets up and runs the machinery under the statistics store: its worker pool, its timer, and the
 * two repeating ticks that drive expiry and calculation. Init empties the pool, PG, topology and
 * disk maps and arms both ticks; a tick fires on the timer thread, queues its pass on the
 * statistics pool and arms its successor, so the cycle goes on until the timer drops its events.
 * The topology lookups for reported disks and the reading of the cluster rates are here too.
 */
#include "store/master/quarnel/statistics/quarnel_count.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/configs.h"
#include "common/context.h"
#include "common/safe_timer.h"
#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

QuarnelCounter& QuarnelCounter::GetInstance() {
  static QuarnelCounter instance(
      Setup{&QuarnelUpdate::GetInstance(), &TopologyWrapper::GetInstance(), nullptr, nullptr});
  return instance;
}

QuarnelCounter::QuarnelCounter(const Setup& setup)
    : update_(setup.update), topology_(setup.topology), counter_pool_(setup.pool), timer_(setup.timer) {
  if (counter_pool_ == nullptr) {
    own_pool_ = std::make_unique<QuarnelUpdate>(nullptr, "statistics pool");
    counter_pool_ = own_pool_.get();
  }
  if (timer_ == nullptr) {
    own_timer_ = std::make_unique<QuarnelTimer>();
    own_timer_->SetTimer(std::make_unique<SafeTimer>());
    timer_ = own_timer_.get();
  }
}

QuarnelCounter::~QuarnelCounter() {
  // The ticks first, so that nothing is queued on a pool that is gone.
  own_timer_.reset();
  if (own_pool_ != nullptr) own_pool_->Stop();
}

bool QuarnelCounter::Init() {
  // A failed start returns before the maps and ticks are touched, so the earlier state stays.
  if (own_pool_ != nullptr && !own_pool_->Init()) return false;
  pool_counts_.clear();
  pg_counts_.clear();
  topo_counts_.clear();
  disk_counts_.clear();
  // Without this a second Init would leave the old chain of ticks beside the new one, and each
  // pass would be queued twice per period.
  timer_->CancelAllEvents();
  ArmCalculateTick();
  ArmCheckTick();
  return true;
}

bool QuarnelCounter::Submit(QuarnelUpdate::Task task, QuarnelUpdate::OnRefused on_refused) {
  return counter_pool_->Submit(std::move(task), std::move(on_refused));
}

// The expiry tick, on the timer thread: queues the expiry pass, then arms
// the next tick (the period is read again, so a change applies from then).
class CheckUpdateTick : public Context {
 public:
  explicit CheckUpdateTick(QuarnelCounter* counter) : counter_(counter) {}

  void Finish(int /*r*/) override {
    // The queued task copies this pointer rather than the tick's own this, because the tick may be
    // deleted before the task runs.
    QuarnelCounter* counter = counter_;
    // With no on_refused given, a refused pass is skipped and the next tick is armed all the same.
    counter->Submit([counter] { counter->CheckUpdateTimeOut(); });
    counter->ArmCheckTick();
  }

 private:
  QuarnelCounter* counter_;  // not owned
};

// The calculation tick: the same with the calculation pass.
class CalculateTick : public Context {
 public:
  explicit CalculateTick(QuarnelCounter* counter) : counter_(counter) {}

  void Finish(int /*r*/) override {
    QuarnelCounter* counter = counter_;
    counter->Submit([counter] { counter->CalculateCounter(); });
    // The next period starts now, not when the queued pass ends.
    counter->ArmCalculateTick();
  }

 private:
  QuarnelCounter* counter_;  // not owned
};

// A tick dropped unrun (CancelAllEvents, shutdown) is deleted with the
// timer's event that holds it.
void QuarnelCounter::ArmCheckTick() {
  const long period = MasterConfig::GetInstance().Get(&common::Configs::qn_counter_checkout_ms);
  auto tick = std::make_shared<CheckUpdateTick>(this);
  timer_->AddEventAfter(ConfiguredPeriodMs(period), [tick] { tick->Finish(0); });
}

void QuarnelCounter::ArmCalculateTick() {
  const long period = MasterConfig::GetInstance().Get(&common::Configs::qn_counter_calculate_ms);
  auto tick = std::make_shared<CalculateTick>(this);
  timer_->AddEventAfter(ConfiguredPeriodMs(period), [tick] { tick->Finish(0); });
}

CounterTime QuarnelCounter::Now() const { return timer_->Now(); }

int32_t QuarnelCounter::TopoIdOfDisk(uint32_t disk_id) const {
  const std::shared_ptr<Topology>& topo = topology_->GetTopo();
  // Before a topology exists a disk gets the same -1 as one no root holds.
  if (topo == nullptr) return -1;
  // kTopoNotFoundId reads as -1.
  return static_cast<int32_t>(topo->GetTopoIdByDisk(disk_id));
}

bool QuarnelCounter::TopologyKnowsDisk(uint32_t disk_id) const {
  const std::shared_ptr<Topology>& topo = topology_->GetTopo();
  if (topo == nullptr) return false;
  std::shared_lock<std::shared_mutex> lock(topo->rwlock());
  return topo->IsDiskIdUsed(disk_id);
}

TrafficRates QuarnelCounter::GetTrafficRates(Traffic kind) const {
  // kind must be below kTrafficCnt, as the index is not checked.
  const AtomicTrafficRates& rates = rates_[kind];
  TrafficRates out;
  out.write_rate = rates.write_rate.load();
  out.read_rate = rates.read_rate.load();
  out.write_iops = rates.write_iops.load();
  out.read_iops = rates.read_iops.load();
  return out;
}

// Only "up" lets a disk into the cluster rates; "down", "dead" and the empty word all leave it
// out.
const char* DiskStatusWord(int32_t state) {
  switch (state) {
    case DiskUp:
      return "up";
    case DiskDown:
      return "down";
    case DiskDead:
      return "dead";
    default:
      return "";
  }
}

}  // namespace dovex::orvo::store::qn
