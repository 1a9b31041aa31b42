/*
 * Tracks PGs waiting to copy again as numbered tickets: one map finds a PG's ticket, the other
 * orders the bandwidth line by it. A caller takes its PG out with Leave before asking and hands
 * the returned place to Refused, so a second refusal keeps its turn. Room given to woken PGs stays
 * promised until they leave, and Wake subtracts those promises before it picks more. Armed retries
 * are not cancelled; they compare tickets when due.
 */
#include "store/master/quarnel/pg_management/copy_waits.h"

#include <utility>

#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"

namespace dovex::orvo::store::qn {

CopyWaits::Place CopyWaits::Leave(const Key& key) {
  auto entry = tickets_.find(key);
  if (entry == tickets_.end()) return {};
  Place place{entry->second, false};
  tickets_.erase(entry);
  // A wait made by RetryLater has a ticket but no entry in the line.
  auto waiter = line_.find(place.ticket);
  if (waiter != line_.end()) {
    place.woken = waiter->second.woken;
    if (place.woken) Promise(waiter->second.request, false);
    line_.erase(waiter);
  }
  return place;
}

void CopyWaits::Refused(const Key& key, Request request, const Place& earlier) {
  Leave(key);
  uint64_t ticket = earlier.ticket;
  // Tickets start at 1, so 0 means no earlier wait. An earlier ticket still has its retry armed,
  // so only a new one arms it.
  if (ticket == 0) {
    ticket = ++last_ticket_;
    ArmRetry(key, ticket);
  }
  tickets_[key] = ticket;
  line_.emplace(ticket, Waiter{key, std::move(request), false});
}

void CopyWaits::RetryLater(const Key& key) {
  Leave(key);
  const uint64_t ticket = ++last_ticket_;
  ArmRetry(key, ticket);
  tickets_[key] = ticket;
}

void CopyWaits::Wake() {
  // Empty line or everyone woken: nobody is left to wake.
  if (line_.size() == woken_) return;
  RecoveryThrottle* throttle = registry_->recovery_throttle();
  BandwidthRoom room;
  if (throttle == nullptr || !throttle->Room(&room)) return;
  room.TakeCluster(promised_cluster_);
  for (const auto& [host, bw] : promised_hosts_) room.TakeHost(host, bw);
  for (auto& [ticket, waiter] : line_) {
    if (room.cluster < 0) break;  // nothing fits the cluster any more
    const Request& asked = waiter.request;
    if (waiter.woken || !room.Fits(asked.src_hosts, asked.dst_hosts, asked.bw) ||
        !Awaits(waiter.key)) {
      continue;
    }
    room.Take(asked.src_hosts, asked.dst_hosts, asked.bw);
    waiter.woken = true;
    Promise(asked, true);
    registry_->events().PoolPGExternEventNotify(waiter.key.pg_id, waiter.key.machine,
                                                waiter.key.finished);
  }
}

void CopyWaits::Clear() {
  tickets_.clear();
  line_.clear();
  promised_cluster_ = 0;
  promised_hosts_.clear();
  woken_ = 0;
}

void CopyWaits::ArmRetry(const Key& key, uint64_t ticket) {
  registry_->events().PoolPGExternEventNotifyDelay(
      key.pg_id, key.machine, key.finished, [this, key, ticket] { return RetryDue(key, ticket); });
}

bool CopyWaits::RetryDue(const Key& key, uint64_t ticket) {
  auto entry = tickets_.find(key);
  // A different ticket means the PG has asked again and waits anew, so this old retry stays
  // silent.
  if (entry == tickets_.end() || entry->second != ticket) return false;
  // A woken PG has its event on the way already.
  return !Leave(key).woken;
}

bool CopyWaits::Awaits(const Key& key) const {
  PGInfo* pg = registry_->GetPGInfoByPGId(key.pg_id);
  PGFsmHandler* machine = PGHandlerOfEventMachine(key.machine);
  return pg != nullptr && machine != nullptr && machine->PGFsmCanEventBeHandled(pg, key.finished);
}

void CopyWaits::Promise(const Request& request, bool add) {
  // A bw of 50 from hosts 1 and 2 to host 1 counts 50 for the cluster, 100 for host 1 and 50 for
  // host 2.
  const auto count = [add](uint64_t& total, uint64_t bw) { total = add ? total + bw : total - bw; };
  count(promised_cluster_, request.bw);
  for (const auto* side : {&request.src_hosts, &request.dst_hosts}) {
    for (uint32_t host : *side) {
      auto it = promised_hosts_.try_emplace(host, 0).first;
      count(it->second, request.bw);
      if (it->second == 0) promised_hosts_.erase(it);
    }
  }
  woken_ = add ? woken_ + 1 : woken_ - 1;
}

}  // namespace dovex::orvo::store::qn
