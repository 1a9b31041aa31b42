#pragma once

#include <memory>

namespace dovex::orvo::common::coordinator {
class Client;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {

class LeaderFence;

// A coordination client over `inner` whose writes obey `fence` (not owned;
// it outlives the client). Before the fence leads, everything passes through
// unchanged. Once it leads, every write (put, delete, transaction, Do):
//   - is refused without reaching the store when the fence does not hold
//     (the lease's deadline has passed), with QN_ERR_QUARNEL_NOT_LEADER and
//     "quarnel is not leader: its lease has lapsed";
//   - otherwise goes out as one transaction that first compares the fence's
//     election key (LeaderFence::StoreCompare); when that compare fails the
//     write changed nothing and fails with QN_ERR_QUARNEL_NOT_LEADER and
//     "quarnel is not leader: its election key is gone".
// A written result is the one the plain write would have given. Reads,
// leases, locks, watches and elections pass through; BatchPut is refused
// once leading (it cannot carry the compare).
std::shared_ptr<common::coordinator::Client> MakeFencedClient(
    std::shared_ptr<common::coordinator::Client> inner, const LeaderFence* fence);

}  // namespace dovex::orvo::store
