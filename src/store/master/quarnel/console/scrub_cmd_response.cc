/*
 * Renders the answers of the scrub console commands as text or JSON and sends them through the
 * call's context. Finish looks up the pool names the rows need, takes the context out of the
 * response and hands over a render step that may run on another thread. The lists share one name
 * cache between the lookup and the rendering, so after Finish has filled it the render step asks
 * the pool manager nothing. A nonzero result code reduces a list's text form to the bare message,
 * while its JSON form still carries the list.
 */
#include "store/master/quarnel/console/scrub_cmd_response.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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
    // The width holds for the next value alone, so it is set again for each column. It is a
    // minimum: a 25-character pool name in a 20-wide column is written whole and shifts the rest
    // of the line by 5.
    os << std::setw(widths[i]) << values[i];
  }
  os << "\n";
}

// The JSON answers are written as boost::json serializes the whole
// document, one row at a time: {"r":<r>,"msg":<msg> and the closing "}\n"
// around the list, if any, each row serialized on its own.
void OpenJson(std::ostream& os, int32_t r, const std::string& msg) {
  // The object is left open, and the caller must write its closing brace. Serializing the message
  // as a JSON value adds the quotes and escapes line ends inside it.
  os << "{\"r\":" << boost::json::serialize(boost::json::value(r))
     << ",\"msg\":" << boost::json::serialize(boost::json::value(msg));
}

// `,"<key>":[` and each row `write` gives, parted by commas, then `]}` and
// the line end.
template <class Rows, class Row>
void JsonList(std::ostream& os, const char* key, const Rows& rows, Row write) {
  // The key goes out unescaped, so it must need no escaping. With no rows the key is still
  // written, with an empty array.
  os << ",\"" << key << "\":[";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) os << ',';
    first = false;
    os << boost::json::serialize(write(row));
  }
  os << "]}\n";
}

// One width per column, in heading order. TableLine deduces its column count from the widths and
// the values together, so a row with a column too many or too few does not compile.
constexpr int kResultWidths[] = {7, 20, 9, 19, 15};
constexpr int kTaskWidths[] = {7, 20, 6, 7, 7, 4, 10, 8};

const char* TaskType(const ScrubTaskCtx& task) { return task.repair_only ? "Repair" : "Scrub"; }
// Both counters go into one figure: 3 scrubs and 2 repairs running show as 5.
uint32_t Running(const ScrubTaskCtx& task) {
  return task.progress.scrub_running + task.progress.repair_running;
}

}  // namespace

const std::string& PoolNames::Of(uint8_t pool_id) {
  std::optional<std::string>& name = names_[pool_id];
  // A failed lookup fills the slot too, so an unknown pool is also asked for once. Filled slots
  // are not written again, and the returned reference stays good as long as this object. Nothing
  // locks the array, so calls that may fill a slot must not overlap.
  if (!name) {
    std::string found;
    uint64_t version = 0;
    uint32_t data_num_product = 0;
    // Pool id 0 counts as unknown without asking the pool manager. The version and the data number
    // are read only because the call returns them.
    const bool known = pool_id != 0 && pools_.GetPoolSomeInfoByPoolId(pool_id, &found, &version,
                                                                      &data_num_product);
    name = known ? found : "(Not Found)";
  }
  return *name;
}

void ScrubCmdResponse::DumpOutputJson(std::ostream& os) const {
  OpenJson(os, r, msg.str());
  os << "}\n";
}

void ScrubCmdResponse::DumpOutputText(std::ostream& os) const { os << msg.str(); }

AnswerText ScrubCmdResponse::Render() const {
  AnswerText rendered;
  if (json) {
    DumpOutputJson(rendered.stream());
  } else {
    DumpOutputText(rendered.stream());
  }
  return rendered;
}

void ScrubCmdResponse::Done() {
  // Unlike Finish, this renders on the calling thread without naming the pools first, so a list
  // looks them up while its rows are written. The emptied context is what makes a second call do
  // nothing.
  if (ctx_ == nullptr) return;
  ReplyAndFinish(ctx_, Render());
  ctx_.reset();
}

void ScrubCmdResponse::Finish(std::unique_ptr<ScrubCmdResponse> response) {
  if (response->ctx_ == nullptr) return;
  // This must stay ahead of FormatAndReply: it fills the cache on the caller's thread, and the
  // renderer then finds each slot it needs already set.
  response->NameThePools();
  const std::shared_ptr<RpcContext> ctx = std::move(response->ctx_);
  // The lambda's share keeps the response alive until its text is written, even if this function
  // has returned by then.
  std::shared_ptr<const ScrubCmdResponse> held(std::move(response));
  FormatAndReply(held->answers, ctx, [held] { return held->Render(); });
}

void ScrubResultListResp::NameThePools() {
  // The returned names are dropped, since the calls are made to fill the cache. A list of 65536
  // rows from three pools costs three lookups.
  for (const QNChunkScrubResult& row : rows) names_.Of(GetPoolIdByPGId(row.pg_id));
}

void ScrubTaskListResp::NameThePools() {
  for (const ScrubTaskCtx& task : rows) names_.Of(task.pool_id);
}

void ScrubResultListResp::Add(const QNChunkScrubResult& result) {
  // The rows kept are the first ones added, and later ones cost a count but no memory: 65540
  // results leave 65536 rows and left_out at 4.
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
  // The cache is mutable, so this const method can still fill a slot that was not named
  // beforehand.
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
  // The left-out line follows the message directly, with no separator, and its line end becomes an
  // escape inside the JSON string.
  OpenJson(os, r, left_out != 0 ? msg.str() + LeftOutLine() : msg.str());
  PoolNames& names = names_;
  JsonList(os, "res_list", rows, [&names](const QNChunkScrubResult& row) {
    const uint8_t pool_id = GetPoolIdByPGId(row.pg_id);
    boost::json::object entry;
    entry["pool_id"] = pool_id;
    entry["pool_name"] = names.Of(pool_id);
    entry["pg_id"] = PGIDFormatter(row.pg_id).ToString();
    // As a string the id keeps all its digits in readers that hold JSON numbers as doubles, which
    // are exact only up to 2^53.
    entry["chunk_id"] = std::to_string(row.chunk_id);
    entry["res_flags"] = ScrubResultFlagsToString(row.result_flags);
    return entry;
  });
}

void ScrubTaskListResp::DumpOutputText(std::ostream& os) const {
  if (r != 0) return ScrubCmdResponse::DumpOutputText(os);
  TableLine(os, kTaskWidths,
            {"POOL_ID", "POOL_NAME", "TYPE", "IS_DEEP", "RUNNING", "WAIT", "WAIT_RETRY",
             "FINISHED"});
  os << "\n";
  PoolNames& names = names_;
  for (const ScrubTaskCtx& task : rows) {
    // A repair shows a dash under IS_DEEP whatever the flag holds; the JSON form gives the flag as
    // it stands.
    TableLine(os, kTaskWidths,
              {std::to_string(task.pool_id), names.Of(task.pool_id), TaskType(task),
               task.repair_only ? "-" : task.is_deep ? "Y" : "N", std::to_string(Running(task)),
               std::to_string(task.progress.wait), std::to_string(task.progress.wait_retry),
               std::to_string(task.progress.finished)});
  }
}

void ScrubTaskListResp::DumpOutputJson(std::ostream& os) const {
  OpenJson(os, r, msg.str());
  PoolNames& names = names_;
  JsonList(os, "task_list", rows, [&names](const ScrubTaskCtx& task) {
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
    return entry;
  });
}

}  // namespace dovex::orvo::store::qn
