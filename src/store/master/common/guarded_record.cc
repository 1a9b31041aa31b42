#include "store/master/common/guarded_record.h"

#include <algorithm>
#include <utility>

#include "orvo_log.h"
#include "store/master/common/db_client.h"

namespace dovex::orvo::store {
namespace {

// Pauses between rewrites that fail: from 1 s, doubling, up to 30 s.
constexpr uint32_t kFirstRewritePauseMs = 1000;
constexpr uint32_t kLongestRewritePauseMs = 30000;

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
  write.guard_key = key_;
  write.guard_revision = revision_;
  RecordWriteResult result = store_->SaveRecordsToDBSync(write);
  if (Answered(result, true)) {
    write.guard_revision = revision_;
    result = store_->SaveRecordsToDBSync(write);
    Answered(result, false);
  }
  return result;
}

void GuardedRecord::Write(RecordWrite write, RecordWriteDone done) {
  write.guard_key = key_;
  write.guard_revision = revision_;
  Send(std::move(write), true, std::move(done));
}

void GuardedRecord::Send(RecordWrite write, bool may_resend, RecordWriteDone done) {
  RecordWrite sent = write;  // `write` stays for a resend
  store_->SaveRecordsToDB(
      std::move(sent), [post = executors_.post, alive = weak_from_this(), write = std::move(write),
                        may_resend, done = std::move(done)](const RecordWriteResult& result) mutable {
        post([alive, write = std::move(write), may_resend, done = std::move(done),
              result]() mutable {
          auto self = alive.lock();
          if (self != nullptr && self->Answered(result, may_resend)) {
            write.guard_revision = self->revision_;
            return self->Send(std::move(write), false, std::move(done));
          }
          if (done) done(result);
        });
      });
}

bool GuardedRecord::Answered(const RecordWriteResult& result, bool may_resend) {
  if (result.stored) {
    revision_ = std::max(revision_, result.revision);
    rewrite_pending_ = false;
    rewrite_pause_ms_ = 0;
    return false;
  }
  if (result.guard_failed) {
    revision_ = std::max(revision_, result.revision);
    if (may_resend) {
      COMMON_LOG(warning) << "the stored " << name_ << " was written at revision "
                          << result.revision
                          << " since this master last wrote it (a write the store had not "
                             "answered landed late): it is written over";
      return true;
    }
  }
  rewrite_pending_ = true;
  if (!rewrite_queued_) RewriteAfter(0);
  return false;
}

void GuardedRecord::RewriteAfter(uint32_t msec) {
  rewrite_queued_ = true;
  executors_.post_after(msec, Step([](GuardedRecord& self) {
                          self.rewrite_queued_ = false;
                          self.Rewrite();
                        }));
}

void GuardedRecord::Rewrite() {
  if (!rewrite_pending_) return;
  RecordWrite write;
  if (!fill_(&write)) return;
  write.guard_key = key_;
  write.guard_revision = revision_;
  store_->SaveRecordsToDB(std::move(write), [alive = weak_from_this(),
                                             post = executors_.post](const RecordWriteResult& result) {
    post([alive, result] {
      if (auto self = alive.lock()) self->Rewritten(result);
    });
  });
}

// Any write that is stored holds memory as it was when it was filled, and
// a change since is either stored by its own write or undone: the tries end.
void GuardedRecord::Rewritten(const RecordWriteResult& result) {
  if (result.stored) {
    revision_ = std::max(revision_, result.revision);
    if (rewrite_pending_) {
      rewrite_pending_ = false;
      rewrite_pause_ms_ = 0;
      COMMON_LOG(info) << "the " << name_ << " is stored again, at revision " << result.revision;
    }
    return;
  }
  if (!rewrite_pending_ || rewrite_queued_) return;
  if (result.guard_failed) {
    // A late write landed since: written over at once.
    revision_ = std::max(revision_, result.revision);
    return RewriteAfter(0);
  }
  rewrite_pause_ms_ = rewrite_pause_ms_ == 0
                          ? kFirstRewritePauseMs
                          : std::min(rewrite_pause_ms_ * 2, kLongestRewritePauseMs);
  COMMON_LOG(warning) << "the " << name_ << " could not be written again (" << result.error
                      << "); next try in " << rewrite_pause_ms_ << " ms";
  RewriteAfter(rewrite_pause_ms_);
}

}  // namespace dovex::orvo::store
