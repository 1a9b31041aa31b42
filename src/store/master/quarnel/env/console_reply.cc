#include "store/master/quarnel/env/console_reply.h"

#include <utility>

#include "common/thread_pool/thread_pool.h"
#include "orvo_log.h"
#include "orvoconsole.pb.h"

namespace dovex::orvo::store::qn {
namespace {

// The watchdog of the answer threads: a text that takes longer than this is
// taken for a hung thread.
constexpr uint32_t kAnswerThreadTimeoutSecs = 600;

}  // namespace

void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, std::string&& reply) {
  auto* response = dynamic_cast<::console::CommandResponse*>(ctx->response);
  if (response != nullptr) {
    response->set_result(std::move(reply));
  } else {
    QN_LOG(error) << "console reply has no CommandResponse to write into";
  }
  if (ctx->callback != nullptr) ctx->callback(ctx);
}

void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, const std::string& reply) {
  ReplyAndFinish(ctx, std::string(reply));
}

void AnswerRefusedCommand(const std::shared_ptr<RpcContext>& ctx, QuarnelUpdate::Refusal why) {
  if (ctx == nullptr) return;
  if (ctx->response == nullptr) return ctx->callback(ctx);
  switch (why) {
    case QuarnelUpdate::Refusal::kBusy:
      return ReplyAndFinish(ctx, "Command not run: the master is busy, try again.");
    case QuarnelUpdate::Refusal::kStopped:
      return ReplyAndFinish(ctx, "Command not run: the master is not running its update thread.");
    case QuarnelUpdate::Refusal::kNotLeader:
      return ReplyAndFinish(ctx, "Command not run: quarnel is not leader.");
  }
}

AnswerPool::Slot& AnswerPool::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    here_ = other.here_;
    other.pool_ = nullptr;
    other.here_ = false;
  }
  return *this;
}

void AnswerPool::Slot::Release() {
  if (pool_ != nullptr) pool_->taken_.fetch_sub(1);
  pool_ = nullptr;
  here_ = false;
}

void AnswerPool::Slot::Answer(std::shared_ptr<RpcContext> ctx,
                              std::function<std::string()> format) {
  if (!*this) return AnswerRefusedCommand(ctx, QuarnelUpdate::Refusal::kBusy);
  if (pool_ == nullptr) {
    Release();
    return ReplyAndFinish(ctx, format());
  }
  // The slot travels with the work and is free again when the caller has
  // its answer.
  auto held = std::make_shared<Slot>(std::move(*this));
  AnswerPool* pool = held->pool_;
  pool->Run([held, ctx = std::move(ctx), format = std::move(format)]() mutable {
    std::string text = format();
    format = nullptr;  // what the text was written from goes before the answer
    held->Release();
    ReplyAndFinish(ctx, std::move(text));
  });
}

AnswerPool& AnswerPool::GetInstance() {
  static AnswerPool* const instance = new AnswerPool(kProcessThreads, kProcessSlots);
  return *instance;
}

AnswerPool::AnswerPool(size_t threads, size_t slots) : slots_(slots < 1 ? 1 : slots) {
  if (threads == 0) return;
  common::ThreadPool* pool = common::ThreadPool::TreadPoolFactory();
  if (pool->TPInit(static_cast<uint32_t>(threads), 0, kAnswerThreadTimeoutSecs, false) == 0) {
    QN_LOG(error) << "the console answer threads did not start; answers are written on the "
                     "update thread";
    pool->TPStop();
    common::ThreadPool::ThreadPoolDestroy(pool);
    return;
  }
  threads_ = pool;
}

AnswerPool::~AnswerPool() {
  if (threads_ == nullptr) return;
  threads_->TPStop();
  common::ThreadPool::ThreadPoolDestroy(threads_);
}

AnswerPool::Slot AnswerPool::TakeSlot() {
  size_t taken = taken_.load();
  do {
    if (taken >= slots_) return Slot();
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  Slot slot;
  slot.pool_ = this;
  return slot;
}

void AnswerPool::Run(std::function<void()> work) {
  if (threads_ == nullptr) return work();
  auto* task = new common::threadpool::detail::Task(std::move(work));
  if (threads_->TPSubmitAsync(&common::threadpool::detail::Task::Run, task) == 0) return;
  // Never expected: the pool holds at most `slots_` answers.
  QN_LOG(error) << "the console answer threads refused an answer; it is written here";
  std::function<void()> here = std::move(*task);
  delete task;
  here();
}

AnswerPool::Slot TakeAnswerSlot(AnswerPool* pool) {
  if (pool != nullptr) return pool->TakeSlot();
  AnswerPool::Slot slot;
  slot.here_ = true;
  return slot;
}

void FormatAndReply(AnswerPool* pool, const std::shared_ptr<RpcContext>& ctx,
                    std::function<std::string()> format) {
  TakeAnswerSlot(pool).Answer(ctx, std::move(format));
}

}  // namespace dovex::orvo::store::qn
