#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace dovex::orvo::common {
class ThreadPool;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store::qn {

// The closing step of every console command, wherever it ends (a handler, or
// a manager's completion): answers `reply` as the response's `result` (a
// console::CommandResponse) and completes the call through the context's
// callback. Call it exactly once per command.
//
// Through the RPC layer the answer's blocks go out after the (empty)
// response as the encoding of its `result`, as they are: the answer is never
// copied into the response or its frame. A context of no RPC layer gets the
// text in the response. An answer the RPC layer would refuse to send (above
// max_response_body_size) is replaced by "Answer not sent: it is <n> bytes,
// more than the master sends in one answer (max_response_body_size=<limit>
// bytes).".
void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, AnswerText reply);

// The answer of a command the update thread will not run: "Command not run:
// the master is busy, try again.", "Command not run: the master is not
// running its update thread." or "Command not run: quarnel is not leader.".
void AnswerRefusedCommand(const std::shared_ptr<RpcContext>& ctx, QuarnelUpdate::Refusal why);

// Where the console's long answers (the dumps) are finished, a few at a
// time.
//
// A command takes a slot before it reads any state; on the update thread, in
// bounded slices or at once, it either copies the state it needs, the
// slot's Answer then writing the text on one of the pool's threads, or
// writes the text itself where a copy would take more than the text (the
// tree's tables, the PG dumps), Answer then only handing it on. A slot is
// held from that first read until the text is handed to the RPC layer, so
// that operators looping large dumps hold at most `slots` copies and texts
// at once; a command that finds every slot taken answers "Command not run:
// the master is busy, try again." before it reads anything.
class AnswerPool {
 public:
  static constexpr size_t kProcessThreads = 2;
  static constexpr size_t kProcessSlots = 2;

  // One answer being made; empty when none could be taken. Movable only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    explicit operator bool() const { return pool_ != nullptr || here_; }

    // Runs `format` on a thread of the pool (on this thread for a slot of no
    // pool), answers `ctx` with its text and frees the slot; an empty slot
    // answers busy. Leaves the slot empty.
    void Answer(std::shared_ptr<RpcContext> ctx, std::function<AnswerText()> format);

   private:
    friend class AnswerPool;
    friend Slot TakeAnswerSlot(AnswerPool* pool);
    void Release();

    AnswerPool* pool_ = nullptr;
    bool here_ = false;  // of no pool: written on the thread that answers
  };

  // The process's: kProcessThreads threads, kProcessSlots slots; its threads
  // start at first use and live as long as the process.
  static AnswerPool& GetInstance();

  // `threads` 0: Answer writes the text on the caller's thread (tests of the
  // managers, with an inline update runner). `slots` at least 1.
  AnswerPool(size_t threads, size_t slots);
  // Waits for the answers being written.
  ~AnswerPool();
  AnswerPool(const AnswerPool&) = delete;
  AnswerPool& operator=(const AnswerPool&) = delete;

  // A free slot, or an empty one when all are taken. Any thread.
  Slot TakeSlot();
  size_t slots_taken() const { return taken_.load(); }

 private:
  void Run(std::function<void()> work);

  const size_t slots_;
  std::atomic<size_t> taken_{0};
  common::ThreadPool* threads_ = nullptr;  // owned; null: on the caller's thread
};

// A slot of `pool`, empty when all are taken; for a null pool (a manager
// without one, in tests) a slot that writes its answer on the thread that
// answers, never empty.
AnswerPool::Slot TakeAnswerSlot(AnswerPool* pool);

// Takes a slot of `pool` (as TakeAnswerSlot) and answers `ctx` with
// format()'s text; answers busy when no slot is free. For an answer whose
// state `format` has already copied.
void FormatAndReply(AnswerPool* pool, const std::shared_ptr<RpcContext>& ctx,
                    std::function<AnswerText()> format);

}  // namespace dovex::orvo::store::qn
