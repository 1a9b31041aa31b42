// Log lines that a peer's request can cause once per entry. A storage node's
// batch carries hundreds of entries and a report thousands, so every kind of
// such line has a window of its own and is written at most kPeerLineBurst
// times per kPeerLineWindowSecs seconds; the limiter counts the rest and
// names their number ("<function>:<line> <n> callbacks suppressed.") at the
// first line after the window.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"

namespace dovex::orvo::store::qn {

inline constexpr int32_t kPeerLineWindowSecs = 10;
inline constexpr int32_t kPeerLineBurst = 20;

// The window of one kind of line. The object that writes the line owns it, so
// that the leader's objects share one window per kind, and a test's objects
// start from windows of their own.
struct PeerLineLimit : common::RatelimitState {
  PeerLineLimit() : RatelimitState(kPeerLineWindowSecs, kPeerLineBurst) {}
};

}  // namespace dovex::orvo::store::qn

// QN_LOG(severity), written only when `limit` (a common::RatelimitState) lets
// it through. The limit is asked only when the level lets the line through,
// so lines below the threshold take nothing from its window.
#define QN_LIMITED_LOG(limit, severity)                                                        \
  for (bool qn_limited_pass_ =                                                                 \
           ::dovex::orvo::Logger::core_severity_level.load(std::memory_order_relaxed) <=       \
               ::dovex::orvo::logger::severity &&                                              \
           ::dovex::orvo::common::RatelimitRS((limit), __func__, __LINE__);                    \
       qn_limited_pass_; qn_limited_pass_ = false)                                             \
  QN_LOG(severity)
