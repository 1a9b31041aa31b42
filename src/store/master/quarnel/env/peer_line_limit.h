// Log lines that peers' requests cause, limited so that a flood of requests
// cannot flood the log: a storage node's batch carries hundreds of entries
// and a report thousands. Every kind of such line has a window of its own and
// is written at most `burst` times per `window` seconds (kPeerLineBurst per
// kPeerLineWindowSecs unless the window says otherwise); the limiter counts
// the rest and names their number ("<function>:<line> <n> callbacks
// suppressed.") at the first line after the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"

namespace dovex::orvo::store::qn {

inline constexpr int32_t kPeerLineWindowSecs = 10;
inline constexpr int32_t kPeerLineBurst = 20;

// The window of one kind of line. The object that writes the line owns it, so
// that the leader's objects share one window per kind, and a test's objects
// start from windows of their own; a line whose writer owns none takes the
// window of its call site (QN_SITE_LINE_LIMIT). An object that writes many
// kinds owns a PeerLineLimits.
struct PeerLineLimit : common::RatelimitState {
  explicit PeerLineLimit(int32_t window_secs = kPeerLineWindowSecs,
                         int32_t burst = kPeerLineBurst)
      : RatelimitState(window_secs, burst) {}
};

// The windows of an object that writes many kinds of such line: one per call
// site, made at the site's first line and kept as long as the object
// (QN_OWN_LINE_LIMIT).
class PeerLineLimits {
 public:
  PeerLineLimit& At(const char* func, int line) {
    std::lock_guard<std::mutex> lock(mu_);
    return windows_.try_emplace({func, line}).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<const char*, int>, PeerLineLimit> windows_;
};

// True when the line at `func`:`line` may be written under `limit`; a null
// limit lets every line through.
inline bool PassesLineLimit(common::RatelimitState& limit, const char* func, int line) {
  return common::RatelimitRS(limit, func, line);
}
inline bool PassesLineLimit(common::RatelimitState* limit, const char* func, int line) {
  return limit == nullptr || common::RatelimitRS(*limit, func, line);
}

}  // namespace dovex::orvo::store::qn

// QN_LOG(severity), written only when `limit` lets it through: a window (a
// PeerLineLimit or another common::RatelimitState), or a pointer to one, null
// for a line that is not limited. `limit` is evaluated, and its window asked,
// only when the level lets the line through, so lines below the threshold
// take nothing from it.
#define QN_LIMITED_LOG(limit, severity)                                                        \
  for (bool qn_limited_pass_ =                                                                 \
           ::dovex::orvo::Logger::core_severity_level.load(std::memory_order_relaxed) <=       \
               ::dovex::orvo::logger::severity &&                                              \
           ::dovex::orvo::store::qn::PassesLineLimit((limit), __func__, __LINE__);             \
       qn_limited_pass_; qn_limited_pass_ = false)                                             \
  QN_LOG(severity)

// The PeerLineLimit of the call site where it is written, made at its first
// use and kept for the process; its arguments, if any, are PeerLineLimit's.
#define QN_SITE_LINE_LIMIT(...)                                                                \
  ([]() -> ::dovex::orvo::store::qn::PeerLineLimit& {                                          \
    static ::dovex::orvo::store::qn::PeerLineLimit qn_site_line_limit_{__VA_ARGS__};           \
    return qn_site_line_limit_;                                                                \
  }())

// The window of the call site where it is written among those `limits` (a
// PeerLineLimits) holds.
#define QN_OWN_LINE_LIMIT(limits) ((limits).At(__func__, __LINE__))
