#include "store/master/quarnel/console/scrub_cmd_response.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <iomanip>
#include <optional>
#include <string>

#include "store/master/quarnel/console/command_common.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/pg_id.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// One table line: each value right-aligned in its width, two blanks apart.
template <size_t N>
void TableLine(std::ostream& os, const int (&widths)[N], const std::string (&values)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) os << "  ";
    os << std::setw(widths[i]) << values[i];
  }
  os << "\n";
}

void WriteJson(std::ostream& os, const boost::json::object& document) {
  os << boost::json::serialize(document) << "\n";
}

boost::json::object BaseJson(int32_t r, const std::ostringstream& msg) {
  boost::json::object document;
  document["r"] = r;
  document["msg"] = msg.str();
  return document;
}

constexpr int kResultWidths[] = {7, 20, 9, 19, 15};
constexpr int kTaskWidths[] = {7, 20, 6, 7, 7, 4, 10, 8};

const char* TaskType(const ScrubTaskCtx& task) { return task.repair_only ? "Repair" : "Scrub"; }
uint32_t Running(const ScrubTaskCtx& task) {
  return task.progress.scrub_running + task.progress.repair_running;
}

}  // namespace

const std::string& PoolNames::Of(uint8_t pool_id) {
  std::optional<std::string>& name = names_[pool_id];
  if (!name) {
    std::string found;
    uint64_t version = 0;
    uint32_t data_num_product = 0;
    const bool known = pool_id != 0 && pools_.GetPoolSomeInfoByPoolId(pool_id, &found, &version,
                                                                      &data_num_product);
    name = known ? found : "(Not Found)";
  }
  return *name;
}

void ScrubCmdResponse::DumpOutputJson(std::ostream& os) const { WriteJson(os, BaseJson(r, msg)); }

void ScrubCmdResponse::DumpOutputText(std::ostream& os) const { os << msg.str(); }

std::string ScrubCmdResponse::Render() const {
  std::ostringstream rendered;
  if (json) {
    DumpOutputJson(rendered);
  } else {
    DumpOutputText(rendered);
  }
  return rendered.str();
}

void ScrubCmdResponse::Done() {
  if (ctx_ == nullptr) return;
  ReplyAndFinish(ctx_, Render());
  ctx_.reset();
}

void ScrubCmdResponse::Finish(std::unique_ptr<ScrubCmdResponse> response) {
  if (response->ctx_ == nullptr) return;
  response->NameThePools();
  const std::shared_ptr<RpcContext> ctx = std::move(response->ctx_);
  std::shared_ptr<const ScrubCmdResponse> held(std::move(response));
  FormatAndReply(held->answers, ctx, [held] { return held->Render(); });
}

void ScrubResultListResp::NameThePools() {
  for (const QNChunkScrubResult& row : rows) names_.Of(GetPoolIdByPGId(row.pg_id));
}

void ScrubTaskListResp::NameThePools() {
  for (const ScrubTaskCtx& task : rows) names_.Of(task.pool_id);
}

void ScrubResultListResp::Add(const QNChunkScrubResult& result) {
  if (rows.size() < kMaxRows) {
    rows.push_back(result);
  } else {
    ++left_out;
  }
}

std::string ScrubResultListResp::LeftOutLine() const {
  if (left_out == 0) return "";
  return std::to_string(left_out) + " more results not listed: a list shows " +
         std::to_string(kMaxRows) + " at most; --pg_id lists one PG's whole.\n";
}

void ScrubResultListResp::DumpOutputText(std::ostream& os) const {
  if (r != 0) return ScrubCmdResponse::DumpOutputText(os);
  TableLine(os, kResultWidths,
            {"POOL_ID", "POOL_NAME", "PG_ID", "CHUNK_ID", "RESULT_FLAGS"});
  os << "\n";
  PoolNames& names = names_;
  for (const QNChunkScrubResult& row : rows) {
    const uint8_t pool_id = GetPoolIdByPGId(row.pg_id);
    TableLine(os, kResultWidths,
              {std::to_string(pool_id), names.Of(pool_id),
               PGIDFormatter(row.pg_id).ToString(), std::to_string(row.chunk_id),
               ScrubResultFlagsToString(row.result_flags)});
  }
  os << LeftOutLine();
}

void ScrubResultListResp::DumpOutputJson(std::ostream& os) const {
  boost::json::object document = BaseJson(r, msg);
  if (left_out != 0) document["msg"] = msg.str() + LeftOutLine();
  boost::json::array list;
  PoolNames& names = names_;
  for (const QNChunkScrubResult& row : rows) {
    const uint8_t pool_id = GetPoolIdByPGId(row.pg_id);
    boost::json::object entry;
    entry["pool_id"] = pool_id;
    entry["pool_name"] = names.Of(pool_id);
    entry["pg_id"] = PGIDFormatter(row.pg_id).ToString();
    entry["chunk_id"] = std::to_string(row.chunk_id);
    entry["res_flags"] = ScrubResultFlagsToString(row.result_flags);
    list.emplace_back(std::move(entry));
  }
  document["res_list"] = std::move(list);
  WriteJson(os, document);
}

void ScrubTaskListResp::DumpOutputText(std::ostream& os) const {
  if (r != 0) return ScrubCmdResponse::DumpOutputText(os);
  TableLine(os, kTaskWidths,
            {"POOL_ID", "POOL_NAME", "TYPE", "IS_DEEP", "RUNNING", "WAIT", "WAIT_RETRY",
             "FINISHED"});
  os << "\n";
  PoolNames& names = names_;
  for (const ScrubTaskCtx& task : rows) {
    TableLine(os, kTaskWidths,
              {std::to_string(task.pool_id), names.Of(task.pool_id), TaskType(task),
               task.repair_only ? "-" : task.is_deep ? "Y" : "N", std::to_string(Running(task)),
               std::to_string(task.progress.wait), std::to_string(task.progress.wait_retry),
               std::to_string(task.progress.finished)});
  }
}

void ScrubTaskListResp::DumpOutputJson(std::ostream& os) const {
  boost::json::object document = BaseJson(r, msg);
  boost::json::array list;
  PoolNames& names = names_;
  for (const ScrubTaskCtx& task : rows) {
    boost::json::object entry;
    entry["pool_id"] = task.pool_id;
    entry["pool_name"] = names.Of(task.pool_id);
    entry["type"] = TaskType(task);
    entry["is_deep"] = task.is_deep;
    boost::json::object progress;
    progress["running"] = Running(task);
    progress["wait"] = task.progress.wait;
    progress["wait_retry"] = task.progress.wait_retry;
    progress["finished"] = task.progress.finished;
    entry["prog"] = std::move(progress);
    list.emplace_back(std::move(entry));
  }
  document["task_list"] = std::move(list);
  WriteJson(os, document);
}

}  // namespace dovex::orvo::store::qn
