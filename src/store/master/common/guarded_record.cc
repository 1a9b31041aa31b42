#include "store/master/common/guarded_record.h"

#include <algorithm>
#include <utility>

#include "orvo_log.h"
#include "store/master/common/db_client.h"

namespace dovex::orvo::store {
namespace {

// Pauses before the rewrites: from 1 s, doubling, up to 30 s.
constexpr uint32_t kFirstRewritePauseMs = 1000;
constexpr uint32_t kLongestRewritePauseMs = 30000;

// "at revision N", or "gone" for a record the store does not hold.
std::string StoredAt(bool present, int64_t revision) {
  return present ? "at revision " + std::to_string(revision) : "gone";
}

}  // namespace

GuardedRecord::GuardedRecord(std::string key, std::string name, ClientIntf* store, Fill fill,
                             Executors executors)
    : key_(std::move(key)),
      name_(std::move(name)),
      store_(store),
      fill_(std::move(fill)),
      executors_(std::move(executors)) {}

std::function<void()> GuardedRecord::Step(std::function<void(GuardedRecord&)> step) {
  return [alive = weak_from_this(), step = std::move(step)] {
    if (auto self = alive.lock()) step(*self);
  };
}

RecordWriteResult GuardedRecord::WriteSync(RecordWrite write) {
  Attempt attempt;
  attempt.write = std::move(write);
  attempt.write.guard_key = key_;
  attempt.write.guard_revision = revision_;
  attempt.filled = ++fills_;
  for (;;) {
    const uint64_t sent = ++sends_;
    RecordWriteResult result = store_->SaveRecordsToDBSync(attempt.write);
    if (!Answered(attempt, sent, &result)) return result;
  }
}

void GuardedRecord::Write(RecordWrite write, RecordWriteDone done, Fill refill) {
  auto attempt = std::make_shared<Attempt>();
  attempt->write = std::move(write);
  attempt->write.guard_key = key_;
  // The guard as its bytes were filled; taken again when it is sent, unless
  // a later write was filled meanwhile.
  attempt->write.guard_revision = revision_;
  attempt->refill = std::move(refill);
  attempt->filled = ++fills_;
  attempt->done = std::move(done);
  async_waiting_.push_back(std::move(attempt));
  StartNextAsync();
}

void GuardedRecord::AfterStored(std::function<void()> task) {
  waiters_.push_back({fills_, std::move(task)});
}

bool GuardedRecord::FillAgain(Attempt& attempt, const Fill& fill) {
  RecordWrite again;
  if (!fill || !fill(&again)) return false;
  attempt.write = std::move(again);
  attempt.write.guard_key = key_;
  attempt.filled = ++fills_;
  return true;
}

void GuardedRecord::StartNextAsync() {
  if (async_in_flight_) return;
  if (!async_waiting_.empty()) {
    std::shared_ptr<Attempt> attempt = std::move(async_waiting_.front());
    async_waiting_.pop_front();
    if (fills_ == attempt->filled) {
      // Only writes filled before it have been answered since: it goes over them.
      attempt->write.guard_revision = revision_;
    } else if (FillAgain(*attempt, attempt->refill)) {
      // A later write was filled while it waited: its bytes were older.
      attempt->write.guard_revision = revision_;
    }
    async_in_flight_ = true;
    return SendAsync(std::move(attempt));
  }
  if (rewrite_due_) {
    rewrite_due_ = false;
    Rewrite();
  }
}

void GuardedRecord::SendAsync(std::shared_ptr<Attempt> attempt) {
  const uint64_t sent = ++sends_;
  RecordWrite copy = attempt->write;
  store_->SaveRecordsToDB(std::move(copy), [post = executors_.post, alive = weak_from_this(),
                                            attempt, sent](const RecordWriteResult& result) {
    post([alive, attempt, sent, result = RecordWriteResult(result)]() mutable {
      auto self = alive.lock();
      if (self == nullptr) {
        if (attempt->done) attempt->done(result);
        return;
      }
      if (self->Answered(*attempt, sent, &result)) return self->SendAsync(attempt);
      self->Ended(attempt, result);
    });
  });
}

void GuardedRecord::Ended(const std::shared_ptr<Attempt>& attempt,
                          const RecordWriteResult& result) {
  async_in_flight_ = false;
  if (attempt->rewrite && !rewrite_pending_ && result.stored) {
    COMMON_LOG(info) << "the " << name_ << " is stored again, at revision " << result.revision;
  } else if (attempt->rewrite && rewrite_pending_) {
    // Not stored, or memory changed again while it was on its way.
    ScheduleRewrite();
    if (!result.stored && !result.superseded) {
      COMMON_LOG(warning) << "the " << name_ << " could not be written again (" << result.error
                          << "); next try in " << rewrite_pause_ms_ << " ms";
    }
  }
  if (attempt->done) attempt->done(result);
  StartNextAsync();
}

bool GuardedRecord::Answered(Attempt& attempt, uint64_t sent, RecordWriteResult* result) {
  const std::string* mine = attempt.write.GuardValue();
  if (result->guard_failed && result->guard_present && mine != nullptr &&
      result->guard_value == *mine) {
    // The store holds exactly this write: an earlier send of it landed.
    result->guard_failed = false;
    result->stored = true;
    result->code = 0;
    result->error.clear();
  }
  const std::string stored_value = std::move(result->guard_value);
  result->guard_value.clear();
  Learn(*result, sent);
  if (result->stored) {
    Stored(attempt);
    return false;
  }
  if (result->unknown) {
    attempt.may_land = true;
    if (!attempt.resent_unanswered) {
      // The same guard: this send lands only while no other write has
      // landed, so never after a later one of this master.
      attempt.resent_unanswered = true;
      COMMON_LOG(warning) << "a write of the " << name_ << " got no answer (" << result->error
                          << "); it is sent again to learn what the store holds";
      return true;
    }
    NeedRewrite();
    return false;
  }
  if (result->guard_failed) {
    return GuardFailed(attempt, result->guard_present, stored_value, result);
  }
  // Refused by the store, or by the fence before it was sent.
  if (attempt.may_land) {
    result->unknown = true;
    NeedRewrite();
  }
  return false;
}

bool GuardedRecord::GuardFailed(Attempt& attempt, bool present, const std::string& stored_value,
                                RecordWriteResult* result) {
  // The record moved on: no send of this write can land any more.
  attempt.may_land = false;
  if (stored_fill_ > attempt.filled) {
    // A write of this master filled after this one is stored: these bytes
    // are older than what it answered for.
    result->superseded = true;
    result->error = "a later write of the " + name_ + " by this master is stored";
    COMMON_LOG(info) << "a write of the " << name_ << " is dropped: a later one of this master "
                     << "is stored (the record is " << StoredAt(present, result->revision) << ")";
    if (MemoryDiffers(present, stored_value)) NeedRewrite();
    return false;
  }
  if (attempt.written_over) {
    NeedRewrite();
    return false;
  }
  attempt.written_over = true;
  COMMON_LOG(warning) << "the stored " << name_ << " is "
                      << StoredAt(present, result->revision) << ", not at revision "
                      << attempt.write.guard_revision
                      << " where this master last learned it: it is written over";
  if (attempt.refill) {
    if (!FillAgain(attempt, attempt.refill)) {
      NeedRewrite();
      return false;
    }
  } else if (fills_ != attempt.filled) {
    // Filled before a later write of this master, and nothing fills it again.
    NeedRewrite();
    return false;
  }
  attempt.write.guard_revision = revision_;
  return true;
}

void GuardedRecord::Stored(const Attempt& attempt) {
  if (attempt.filled < stored_fill_) {
    // Older than a write of this master already stored: it landed over a
    // record deleted under them.
    const std::string* value = attempt.write.GuardValue();
    if (MemoryDiffers(value != nullptr, value != nullptr ? *value : std::string())) NeedRewrite();
    return;
  }
  stored_fill_ = attempt.filled;
  if (attempt.filled > rewrite_needed_fill_) {
    rewrite_pending_ = false;
    rewrite_pause_ms_ = 0;
  }
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->after >= attempt.filled) {
      ++it;
      continue;
    }
    executors_.post(std::move(it->task));
    it = waiters_.erase(it);
  }
}

bool GuardedRecord::MemoryDiffers(bool present, const std::string& stored_value) const {
  // Only from the asynchronous answers: a synchronous writer may hold the
  // lock that `fill_` takes.
  if (!fill_) return false;  // never written again on its own
  RecordWrite now;
  if (!fill_(&now)) return true;
  now.guard_key = key_;
  const std::string* value = now.GuardValue();
  return !present || value == nullptr || *value != stored_value;
}

void GuardedRecord::Learn(const RecordWriteResult& result, uint64_t sent) {
  if (!result.stored && !result.guard_failed) return;
  if (sent < learned_from_) return;  // an answer older than one already taken
  learned_from_ = sent;
  revision_ = result.revision;
}

void GuardedRecord::NeedRewrite() {
  rewrite_needed_fill_ = fills_;
  if (!fill_) return;
  rewrite_pending_ = true;
  ScheduleRewrite();
}

void GuardedRecord::ScheduleRewrite() {
  if (rewrite_queued_) return;
  rewrite_pause_ms_ = rewrite_pause_ms_ == 0
                          ? kFirstRewritePauseMs
                          : std::min(rewrite_pause_ms_ * 2, kLongestRewritePauseMs);
  rewrite_queued_ = true;
  executors_.post_after(rewrite_pause_ms_, Step([](GuardedRecord& self) {
                          self.rewrite_queued_ = false;
                          self.Rewrite();
                        }));
}

void GuardedRecord::Rewrite() {
  if (!rewrite_pending_) return;
  if (async_in_flight_) {
    rewrite_due_ = true;
    return;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->rewrite = true;
  if (!FillAgain(*attempt, fill_)) return ScheduleRewrite();
  attempt->refill = fill_;
  attempt->write.guard_revision = revision_;
  async_in_flight_ = true;
  SendAsync(std::move(attempt));
}

}  // namespace dovex::orvo::store
