#include "store/master/quarnel/env/console_reply.h"

#include <utility>
#include <vector>

#include <google/protobuf/service.h>

#include "common/thread_pool/thread_pool.h"
#include "orvo_log.h"
#include "orvoconsole.pb.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "store/master/quarnel/env/wire_field.h"

namespace dovex::orvo::store::qn {
namespace {

// The watchdog of the answer threads: a text that takes longer than this is
// taken for a hung thread.
constexpr uint32_t kAnswerThreadTimeoutSecs = 600;

// Room left in an answer's frame for its meta and the result's field head.
constexpr uint64_t kAnswerFrameRoom = 1024;

// An answer the RPC layer would refuse to send (the caller would see only a
// failed call) is replaced by one that says why.
void FitAnswer(AnswerText* reply) {
  const auto limit = static_cast<uint64_t>(rpc::FLAGS_max_response_body_size);
  const uint64_t size = reply->size();
  if (size + kAnswerFrameRoom <= limit) return;
  QN_LOG(warning) << "a console answer of " << size
                  << " bytes is above max_response_body_size (" << limit << "); not sent";
  *reply = AnswerText("Answer not sent: it is " + std::to_string(size) +
                      " bytes, more than the master sends in one answer (max_response_body_size=" +
                      std::to_string(limit) + " bytes).\n");
}

// The answer as the response's `result`: handed to the RPC layer block by
// block when the call came through it, else put in the message.
void PutAnswer(google::protobuf::RpcController* controller, ::console::CommandResponse* response,
               AnswerText reply) {
  FitAnswer(&reply);
  const size_t size = reply.size();
  std::vector<std::string> blocks = reply.TakeBlocks();
  if (size == 0) return;  // an empty text is no field at all
  auto* cntl = dynamic_cast<rpc::Controller*>(controller);
  std::string head;
  AppendLengthDelimitedHead(::console::CommandResponse::kResultFieldNumber, size, &head);
  if (cntl != nullptr &&
      cntl->AppendResponseBytes(std::make_shared<const std::string>(std::move(head)))) {
    for (std::string& block : blocks) {
      cntl->AppendResponseBytes(std::make_shared<const std::string>(std::move(block)));
    }
    return;
  }
  if (blocks.size() == 1) return response->set_result(std::move(blocks.front()));
  std::string* result = response->mutable_result();
  result->reserve(size);
  for (const std::string& block : blocks) result->append(block);
}

}  // namespace

void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, AnswerText reply) {
  auto* response = dynamic_cast<::console::CommandResponse*>(ctx->response);
  if (response != nullptr) {
    PutAnswer(ctx->controller, response, std::move(reply));
  } else {
    QN_LOG(error) << "console reply has no CommandResponse to write into";
  }
  if (ctx->callback != nullptr) ctx->callback(ctx);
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
                              std::function<AnswerText()> format) {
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
    AnswerText text = format();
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
                    std::function<AnswerText()> format) {
  TakeAnswerSlot(pool).Answer(ctx, std::move(format));
}

}  // namespace dovex::orvo::store::qn
