// The answers of the scrub console commands that list results or tasks, or
// that create or delete a task and so may finish on the scrub scheduler's
// side. A reply collects a result code, a message text and, for the lists,
// the rows; it is rendered (text, or JSON for "--format=json") and sent once,
// when its guard goes: the pools the rows name are looked up there, and the
// text is written off the update thread when the reply has an answer pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <ostream>
#include <sstream>
#include <vector>

#include "store/chunk_scrub_result.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace dovex::orvo::store::qn {

class AnswerPool;
class PoolManager;

// The names of the pools rows name, each looked up (the name alone, not the
// pool's whole context) once per answer: a result list holds up to one row
// per chunk, mostly of a few pools.
class PoolNames {
 public:
  explicit PoolNames(PoolManager& pools) : pools_(pools) {}
  // The pool's name, or "(Not Found)".
  const std::string& Of(uint8_t pool_id);

 private:
  PoolManager& pools_;
  std::array<std::optional<std::string>, 256> names_;
};

class ScrubCmdResponse {
 public:
  explicit ScrubCmdResponse(std::shared_ptr<RpcContext> ctx) : ctx_(std::move(ctx)) {}
  virtual ~ScrubCmdResponse() = default;
  ScrubCmdResponse(const ScrubCmdResponse&) = delete;
  ScrubCmdResponse& operator=(const ScrubCmdResponse&) = delete;

  // Text: the message as written. JSON: {"r":code,"msg":message} and "\n".
  virtual void DumpOutputJson(std::ostream& os) const;
  virtual void DumpOutputText(std::ostream& os) const;

  // Renders the reply into the call's response and completes the call; a
  // second Done sends nothing.
  void Done();
  // The same for a reply handed over whole: what it reads of the pools is
  // read here, and the text is written on a thread of `answers` (here
  // without one; busy when no answer slot is free).
  static void Finish(std::unique_ptr<ScrubCmdResponse> response);

  bool json = false;
  int32_t r = 0;
  std::ostringstream msg;
  AnswerPool* answers = nullptr;

 protected:
  // Looks up now what rendering reads of the pools.
  virtual void NameThePools() {}
  AnswerText Render() const;

  std::shared_ptr<RpcContext> ctx_;  // empty once done
};

// "scrub result list": POOL_ID, POOL_NAME, PG_ID, CHUNK_ID, RESULT_FLAGS.
// At most kMaxRows rows; the results left out are named on a line of their
// own after the table (the "msg" of the JSON form).
class ScrubResultListResp : public ScrubCmdResponse {
 public:
  // About 6 MB of text; a PG's results (ScrubScheduler::kMaxScrubResultsPerPG)
  // are always listed whole.
  static constexpr size_t kMaxRows = 65536;

  ScrubResultListResp(std::shared_ptr<RpcContext> ctx, PoolManager& pools)
      : ScrubCmdResponse(std::move(ctx)), names_(pools) {}
  void DumpOutputJson(std::ostream& os) const override;
  void DumpOutputText(std::ostream& os) const override;

  // A row while fewer than kMaxRows are kept; else counted as left out.
  void Add(const QNChunkScrubResult& result);
  // The line naming the results left out; "" when none was.
  std::string LeftOutLine() const;

  std::vector<QNChunkScrubResult> rows;
  uint64_t left_out = 0;

 private:
  void NameThePools() override;
  mutable PoolNames names_;
};

// "scrub task list": POOL_ID, POOL_NAME, TYPE, IS_DEEP, RUNNING, WAIT,
// WAIT_RETRY, FINISHED.
class ScrubTaskListResp : public ScrubCmdResponse {
 public:
  ScrubTaskListResp(std::shared_ptr<RpcContext> ctx, PoolManager& pools)
      : ScrubCmdResponse(std::move(ctx)), names_(pools) {}
  void DumpOutputJson(std::ostream& os) const override;
  void DumpOutputText(std::ostream& os) const override;

  std::vector<ScrubTaskCtx> rows;

 private:
  void NameThePools() override;
  mutable PoolNames names_;
};

// Owns one reply and sends it when destroyed. A command that goes on at the
// scrub scheduler holds its guard by shared pointer, one share per
// continuation: the answer leaves with the last share.
class ScrubCmdRespDoneGuard {
 public:
  explicit ScrubCmdRespDoneGuard(std::unique_ptr<ScrubCmdResponse> response)
      : response_(std::move(response)) {}
  ~ScrubCmdRespDoneGuard() {
    if (response_ != nullptr) ScrubCmdResponse::Finish(std::move(response_));
  }
  ScrubCmdRespDoneGuard(const ScrubCmdRespDoneGuard&) = delete;
  ScrubCmdRespDoneGuard& operator=(const ScrubCmdRespDoneGuard&) = delete;

  ScrubCmdResponse& response() { return *response_; }

 private:
  std::unique_ptr<ScrubCmdResponse> response_;
};

}  // namespace dovex::orvo::store::qn
