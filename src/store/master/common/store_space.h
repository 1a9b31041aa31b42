#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dovex::orvo::common::coordinator {
class Error;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {

// Whether the store has room for the master's writes, as their answers show.
//
// etcd refuses every write and every lease grant once its database has
// reached its quota ("etcdserver: mvcc: database space exceeded", its NOSPACE
// alarm), until an operator makes room and disarms the alarm; reads still
// work. The master keeps retrying what it must write meanwhile. This records
// the shortage from the first refusal until a write succeeds again, logs it at
// error with the cure (at most once a minute, over shortages that come and
// go too), and words it for "status", /health and a failed start-up.
//
// The store client feeds it the answer of every write and lease grant
// (db_client.h). Thread-safe.
class StoreSpace {
 public:
  using Clock = std::chrono::steady_clock;

  // How often at most a shortage is logged.
  static constexpr std::chrono::seconds kLogInterval{60};
  // What an operator does about a full etcd.
  static constexpr const char* kCure =
      "compact its old revisions and defragment it (etcdctl compact, etcdctl defrag), then "
      "disarm its NOSPACE alarm (etcdctl alarm disarm), or raise its --quota-backend-bytes";

  // The process's.
  static StoreSpace& GetInstance();

  // `now` reads the clock (a test hands a manual one).
  explicit StoreSpace(std::function<Clock::time_point()> now = &Clock::now);
  StoreSpace(const StoreSpace&) = delete;
  StoreSpace& operator=(const StoreSpace&) = delete;

  // The store's answer to one write or lease grant: a refusal for lack of
  // room begins or continues the shortage, a success ends it, other failures
  // change nothing.
  void Note(const common::coordinator::Error& answer);

  // While the store refuses writes for lack of room, one line that says so,
  // since when and the cure; "" otherwise.
  std::string Shortage() const;
  // `failure`, followed by the shortage when there is one: what a start-up
  // that failed reports.
  std::string WithCause(const std::string& failure) const;

 private:
  std::string ShortageLocked(Clock::time_point now) const;

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  bool short_ = false;
  std::string answer_;             // the store's text of the last refusal
  Clock::time_point since_{};      // the first refusal of the shortage
  bool logged_ = false;
  Clock::time_point logged_at_{};  // the last error line
  uint64_t refused_ = 0;           // refusals in the shortage
};

}  // namespace dovex::orvo::store
