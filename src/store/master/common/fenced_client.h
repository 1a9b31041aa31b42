#pragma once

#include <functional>
#include <memory>

namespace dovex::orvo::common::coordinator {
class Client;
class Error;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {

class LeaderFence;

// A coordination client over `inner` whose writes obey `fence` (not owned;
// it outlives the client). Before the fence leads, everything passes through
// unchanged. Once it leads, every write (put, delete, transaction, Do):
//   - is refused without reaching the store when the fence does not hold
//     (the lease's deadline has passed), with QN_ERR_QUARNEL_NOT_LEADER and
//     "quarnel is not leader: its lease has lapsed";
//   - is asked again before every attempt the store client sends (retries
//     included): once the fence no longer holds, nothing more is sent and
//     the write fails with the text above; no attempt lasts past the
//     lease's deadline;
//   - otherwise goes out as one transaction that first compares the fence's
//     election key (LeaderFence::StoreCompare); when that compare fails the
//     write changed nothing and fails with QN_ERR_QUARNEL_NOT_LEADER and
//     "quarnel is not leader: its election key is gone", and the fence
//     refuses from then on (LeaderFence::Depose), each later write with the
//     same text.
// A written result is the one the plain write would have given. Reads,
// leases, locks, watches and elections pass through; BatchPut is refused
// once leading (it cannot carry the compare).
//
// `on_answer` (may be empty) is called with the error of every write's
// answer and every lease grant's, on the thread that completes it, before
// the caller sees the answer (the store's room is judged from them,
// store_space.h).
using StoreAnswerObserver = std::function<void(const common::coordinator::Error& answer)>;
std::shared_ptr<common::coordinator::Client> MakeFencedClient(
    std::shared_ptr<common::coordinator::Client> inner, LeaderFence* fence,
    StoreAnswerObserver on_answer = nullptr);

}  // namespace dovex::orvo::store
