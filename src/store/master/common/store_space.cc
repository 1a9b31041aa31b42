/*
 * Turns the stream of write answers into one state, short of room or not, and into the lines that
 * report it. Note moves the state and decides what to log; Shortage and WithCause only read it,
 * and all of them share one mutex. ShortageLocked words the shortage for both the log and the
 * callers, and expects that mutex to be held already.
 */
#include "store/master/common/store_space.h"

#include <sstream>
#include <utility>

#include "common/coordinator/error.h"
#include "orvo_log.h"

namespace dovex::orvo::store {

namespace {

// Whole seconds, cut off: 1.9 s counts as 1.
int64_t SecondsBetween(StoreSpace::Clock::time_point from, StoreSpace::Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

StoreSpace& StoreSpace::GetInstance() {
  static StoreSpace instance;
  return instance;
}

StoreSpace::StoreSpace(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void StoreSpace::Note(const common::coordinator::Error& answer) {
  const bool refused = common::coordinator::IsNoSpaceError(answer);
  if (!refused && !answer.Ok()) return;
  std::string error_line;
  std::string info_line;
  {
    // The lines are built under the lock but logged after it is released, so logging never holds
    // up other callers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refused && !short_) return;
    const Clock::time_point now = now_();
    if (!refused) {
      std::ostringstream line;
      line << "the store takes writes again, after refusing " << refused_
           << " for lack of room over " << SecondsBetween(since_, now) << " s";
      info_line = line.str();
      // The time of the last error line survives the end of a shortage. Logged at 0 s, over at 10
      // s and back at 20 s, it stays silent until a refusal at 60 s or later.
      short_ = false;
      refused_ = 0;
    } else {
      if (!short_) {
        short_ = true;
        since_ = now;
      }
      answer_ = answer.Message();
      ++refused_;
      if (!logged_ || now - logged_at_ >= kLogInterval) {
        std::ostringstream line;
        line << ShortageLocked(now) << "; " << refused_
             << " write(s) refused so far, the master retries what it must write";
        error_line = line.str();
        logged_ = true;
        logged_at_ = now;
      }
    }
  }
  if (!error_line.empty()) QN_LOG(error) << error_line;
  if (!info_line.empty()) QN_LOG(info) << info_line;
}

std::string StoreSpace::Shortage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return short_ ? ShortageLocked(now_()) : std::string();
}

std::string StoreSpace::WithCause(const std::string& failure) const {
  const std::string shortage = Shortage();
  return shortage.empty() ? failure : failure + " Cause: " + shortage;
}

std::string StoreSpace::ShortageLocked(Clock::time_point now) const {
  std::ostringstream line;
  line << "the store refuses writes for lack of room (" << answer_ << ")";
  const int64_t seconds = SecondsBetween(since_, now);
  if (seconds > 0) line << " for " << seconds << " s";
  line << ": " << kCure;
  return line.str();
}

}  // namespace dovex::orvo::store
