// The scrub commands: the scrub scheduler's tasks ("scrub task add",
// "scrub task delete", "scrub task list") and the chunk scrub results the
// storage nodes pushed ("scrub result list", "scrub result show", "scrub
// result delete").
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/master/quarnel/console/command_common.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/pool/pool_text.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/console/scrub_cmd_response.h"
#include "store/master/quarnel/console/scrub_text.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// Turns the scrub console commands into calls on the ScrubScheduler singleton and its results into
// replies. Handlers deal with help first, then unknown keys, then the values, and reach the
// scheduler only once all of that has passed. The listing commands fill a response owned by a
// guard on the handler's stack. Task add and task delete share their guard with a completion, so
// the answer can outlive the handler. Show and delete of a chunk result collect plain text in a
// local stream and send it themselves.
constexpr int32_t kInvalidArguments = 11006;
// Results the scheduler can hand to a completion. The add completion has its own wording for 12201
// and 12206, the delete completion for 12207; other nonzero results are answered as "failed with
// error" and the number, so a 12201 from a delete takes that general form.
constexpr int32_t kPoolNotExist = 12201;
constexpr int32_t kConflictScrubTask = 12206;
constexpr int32_t kScrubTaskNotFound = 12207;

const std::set<std::string> kResultListKeys = {"pool_name", "pool_id", "pg_id", "help", "format"};
// Used by both "scrub result show" and "scrub result delete" through ShowArgs. There is no
// "format" here, so passing it to either command is refused as an unknown key.
const std::set<std::string> kResultShowKeys = {"chunk_id", "pg_id", "help"};
const std::set<std::string> kTaskAddKeys = {"pool_name", "pool_id", "repair_only", "deep",
                                            "pg_list",   "help",    "format"};
const std::set<std::string> kTaskDeleteKeys = {"pool_name", "pool_id", "help", "format"};
const std::set<std::string> kTaskListKeys = {"help", "format"};

constexpr char kResultListHelp[] =
    "cmd: scrub result list [--pool_name=<target_pool>|--pg_id=<target_pg>|"
    "--chunk_id=<target_chunk>]\n"
    "  eg 1:  scrub result list\n"
    "    -- List scrub result for all pools.\n"
    "  eg 2:  scrub result list --pool_name=volume1\n"
    "    -- List scrub result for pool volume1.\n"
    "  eg 3:  scrub result list --pg_id=1.2\n"
    "    -- List scrub result for pg 1.2.\n"
    "\n"
    "arguments:\n"
    "  pool_name Specify the pool name for which to list scrub result.\n"
    "  pg_id     Specify the pg for which to list scrub result.\n"
    "\n"
    "Result flags:\n"
    "  CI:         Chunk data chksums are inconsist.\n"
    "  CIC:        Chunk shards are incomplete.\n"
    "  DD:         Chunk data have destoried.\n"
    "  LI:         Chunk lengths of each shards are inconsist.\n";

constexpr char kResultShowHelp[] =
    "cmd: scrub result show --pg_id=<target_pg> --chunk_id=<target_chunk>\n"
    "\n"
    "  eg:  scrub result show --pg_id=2.3 --chunk_id=72057594037927941\n"
    "    -- Show scrub result detail for chunk 72057594037927941 in pg 2.3.\n"
    "\n"
    "arguments:\n"
    "  pg_id        Specify the PG Id in which the target chunk exist.\n"
    "  chunk_id     Specify the chunk Id.\n";

constexpr char kTaskAddHelp[] =
    "cmd: scrub task add --pool_id=<target_pool>|--pool_name=<target_pool_name>\n"
    "                    [--repair_only=(true|false)] [--deep=(true|false)]\n"
    "                    [--pg_list=<target_pg_list>]\n"
    "\n"
    "  eg 1:  scrub task add --pool_name=volume2\n"
    "    -- Create scrub task for pool with name=volume2.\n"
    "  eg 2:  scrub task add --pool_id=2\n"
    "    -- Create scrub task for pool with --id=2.\n"
    "  eg 3:  scrub task add --pool_name=volume2 --pg_list=2.1,2.2\n"
    "    -- Create scrub task for pg 2.1 and 2.2 of pool with id=2.\n"
    "  eg 4:  scrub task add --pool_name=volume2 --pg_list=2.1 --repair_only=true\n"
    "    -- Create repair task for pg 2.1 of pool with pool_name=volume2.\n"
    "\n"
    "arguments:\n"
    "  pool_name    Specify the pool name for which to create scrub task.\n"
    "  pool_id      Specify the pool id for which to create scrub task.\n"
    "  pg_list      Specify the pg list for which to create scrub task.\n"
    "  repair_only  Only schedule repair action.\n"
    "  deep         Create deep scrub task.\n";

constexpr char kTaskDeleteHelp[] =
    "cmd: scrub task delete (--pool_name=<target_pool> | --pool_id=<target_pool_id>\n"
    "\n"
    "  eg 1:  scrub task delete --pool_name=volume2\n"
    "    -- Delete scrub task for pool with pool_name=volume2.\n"
    "  eg 2:  scrub task delete --pool_id=1\n"
    "    -- Delete scrub task for pool with pool_id=1.\n"
    "\n"
    "arguments:\n"
    "  pool_name  Specify the pool name for which to create delete task.\n"
    "  pool_id    Specify the pool id for which to create delete task.\n";

constexpr char kTaskListHelp[] = "cmd: scrub task add list\n";

// The key check of the reply commands: refused keys make the answer 11006
// with "Invalid argument(s): " and each key followed by a blank.
bool CheckScrubCmdParams(const CommandParams& params, const std::set<std::string>& accepted,
                         ScrubCmdResponse& response) {
  // The refused keys go to a stream of their own, so the response is left untouched when the check
  // passes and gets both code and text when it fails.
  std::ostringstream refused;
  if (CheckParamKeys(params, accepted, refused)) return true;
  response.r = kInvalidArguments;
  response.msg << refused.str();
  return false;
}

// A pool id of 1 to 255, read as ParseIntParam reads it.
bool PoolIdOf(const std::string& text, uint8_t* pool_id) {
  int value = 0;
  // The range is checked on the int before narrowing: cast straight to uint8_t, 257 would become
  // pool 1 and 256 would become 0. The output is written only on success.
  if (!ParseIntParam(text, &value) || value < 1 || value > 255) return false;
  *pool_id = static_cast<uint8_t>(value);
  return true;
}

// The pool a task command names: by name, or by an id of 1 to 255. False,
// with the answer written, for both keys, neither, or a bad id (answered
// `bad_id_text` and the value). Tasks change state, so the id is read whole,
// as the pool commands read it: "7abc" or 4294967297 never names pool 7 or 1.
struct PoolKey {
  // Exactly one form is filled by TaskPoolKey. When the name is set the id stays 0, so callers
  // must branch on the name and not on the id.
  std::optional<std::string> name;
  uint8_t id = 0;
};
bool TaskPoolKey(CommandParams& params, ScrubCmdResponse& response, const char* bad_id_text,
                 PoolKey* key) {
  const bool by_name = HasParam(params, "pool_name");
  const bool by_id = HasParam(params, "pool_id");
  // The refusal code is set up front so that the three early returns below carry 11006 without
  // repeating it. It has to be put back to 0 before returning true, since the handlers go on with
  // the same response.
  response.r = kInvalidArguments;
  if (by_name && by_id) {
    response.msg << "Invalid params: pool_name and pool_id cannot appear at the same time.\n";
    return false;
  }
  if (!by_name && !by_id) {
    response.msg << "Invalid params: At least one of pool_name and pool_id must be provided.\n";
    return false;
  }
  // params[...] would insert an empty entry for a missing key; by_id is tested first, so the key
  // is known to be present here.
  if (by_id && !ParsePoolIdText(params["pool_id"], &key->id)) {
    response.msg << bad_id_text << params["pool_id"] << "\n";
    return false;
  }
  // Clears the code set at the top. The delete completion relies on this: on success it writes
  // only text and leaves the code as it finds it.
  response.r = 0;
  // The name is copied without checking that such a pool exists. For an add, an unknown pool comes
  // back from the scheduler as 12201 and is worded by the completion.
  if (by_name) key->name = params["pool_name"];
  return true;
}

using SharedGuard = std::shared_ptr<ScrubCmdRespDoneGuard>;

// Names the pool the way the user did: with a name of volume2 it gives "pool 'volume2'", with a
// null name, id 3 and the prefix "pool with id=" it gives "pool with id=3". std::to_string widens
// the uint8_t to int, so the id appears as digits and not as a character.
std::string PoolWords(const std::string* name, uint8_t pool_id, const char* by_id_prefix) {
  if (name != nullptr) return "pool '" + *name + "'";
  return std::string(by_id_prefix) + std::to_string(pool_id);
}

// The completion of "scrub task add": the scheduler's answer becomes the
// reply's result code and status line; the reply is sent when the scheduler
// lets the last copy go.
struct ScrubTaskAddDone {
  // Owning a copy of the guard keeps the response alive until the scheduler has called back, by
  // which time the handler may have returned.
  SharedGuard guard;
  // A copy and not a reference, because the handler's PoolKey is a local that can be gone when the
  // completion runs.
  std::optional<std::string> pool_name;  // set for the form by name
  uint8_t pool_id = 0;                   // the form by id

  void operator()(int result) const {
    ScrubCmdResponse& response = guard->response();
    // A null pointer selects the id form in PoolWords, so pool_id is read only when no name was
    // given.
    const std::string* by_name = pool_name ? &*pool_name : nullptr;
    response.r = result;
    switch (result) {
      case 0:
        response.msg << "Create scrub task succeed.\n";
        break;
      case kConflictScrubTask:
        response.msg << "Create scrub task failed. There is already a scrub task of "
                     << PoolWords(by_name, pool_id, "pool with id=") << ".\n";
        break;
      case kPoolNotExist:
        response.msg << "Create scrub task failed. There is not a "
                     << PoolWords(by_name, pool_id, "pool with id=") << " found.\n";
        break;
      default:
        response.msg << "Create scrub task failed with error " << result << ".\n";
        break;
    }
  }
};

// Builds the completion of "scrub task delete". It captures the guard and the name by value for
// the same reason as ScrubTaskAddDone: both must last until the scheduler calls back, after the
// handler's own copies may be gone.
ScrubScheduler::Done ScrubTaskDelCompletion(SharedGuard guard, std::optional<std::string> name,
                                            uint8_t pool_id) {
  return [guard, name, pool_id](int result) {
    ScrubCmdResponse& response = guard->response();
    const std::string* by_name = name ? &*name : nullptr;
    switch (result) {
      case 0:
        response.msg << "Delete scrub task succeed.\n";
        // Returns past the assignment at the end; the code is already 0 from TaskPoolKey. The
        // failure cases break out instead, so that the scheduler's result becomes the reply's
        // code.
        return;
      case kScrubTaskNotFound:
        response.msg << "Delete scrub task failed. There is no scrub task found for "
                     << PoolWords(by_name, pool_id, "pool with id=") << ".\n";
        break;
      default:
        response.msg << "Delete scrub task failed with error " << result << ".\n";
        break;
    }
    response.r = result;
  };
}

// The checks "scrub result show" and "scrub result delete" share: true with
// the PG and chunk ids, else false with the answer written to `os`. The
// delete changes state and reads its ids whole.
bool ShowArgs(bool help, const CommandParams& params, NumberReading reading, std::ostream& os,
              uint32_t* pg_id, uint64_t* chunk_id) {
  if (help) {
    os << kResultShowHelp;
    return false;
  }
  // CheckParamKeys writes its complaint straight into the answer stream, so nothing needs adding
  // before returning false.
  if (!CheckParamKeys(params, kResultShowKeys, os)) return false;
  auto pg = params.find("pg_id");
  if (pg == params.end()) {
    os << "Invalid params: no pg_id found.\n";
    return false;
  }
  auto chunk = params.find("chunk_id");
  if (chunk == params.end()) {
    os << "Invalid params: no chunk_id found.\n";
    return false;
  }
  // The ids may be partly filled when this function returns false, for example a good pg_id
  // followed by a bad chunk_id. Callers must use them only after true.
  if (!PGIdStrToPGId(pg->second, pg_id, reading)) {
    os << "Invalid param pg_id: " << pg->second << "\n";
    return false;
  }
  // Chunk id 0 is refused even though it is a number. The order of the two tests matters:
  // *chunk_id is looked at only after parsing has succeeded.
  if (!ParseChunkIdParam(chunk->second, chunk_id, reading) || *chunk_id == 0) {
    os << "Invalid param chunk_id: " << chunk->second << "\n";
    return false;
  }
  return true;
}

// The shard table of "scrub result show".
void WriteShardTable(std::ostream& os, const QNChunkScrubResult& result) {
  // Writes one row of right-aligned cells joined by two blanks. setw applies to the next output
  // only, so it is repeated for each cell, and it pads without cutting: a longer value shifts the
  // rest of its row.
  auto line = [&os](const std::vector<std::string>& values) {
    // One width per column, matching the header cells or the widest fixed content: a checksum of
    // "0x" and eight digits takes 10. A row must not hold more than these six values, because the
    // index is not checked; a new column needs a width here as well as a cell in all three kinds
    // of row.
    static constexpr int kWidths[] = {7, 9, 10, 9, 10, 9};
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) os << "  ";
      os << std::setw(kWidths[i]) << values[i];
    }
    os << "\n";
  };
  line({"DISK_ID", "SHARD_IDX", "LENGTH", "IS_SEALED", "CHECK_SUM", "DESTORIED"});
  os << "\n";
  for (const auto& [key, shard] : result.shards) {
    // An entry without shard data still gets a row, so the gap is visible; only its key is known,
    // and it is shown in the DISK_ID column.
    if (!shard) {
      line({std::to_string(key), "-", "-", "-", "-", "-"});
      continue;
    }
    // Both cells stay "-" when the shard has no checksum record, since the destroyed flag is
    // stored in that record. "-" therefore means not known, which differs from "N".
    std::string checksum = "-";
    std::string destroyed = "-";
    if (shard->checksum) {
      // A separate stream keeps hex mode and the '0' fill, which persist once set, from leaking
      // into the rest of the table. The width applies to the digits after "0x": a checksum of
      // 0x1a2b is shown as 0x00001a2b.
      std::ostringstream hex;
      hex << "0x" << std::hex << std::setw(8) << std::setfill('0') << shard->checksum->chksum;
      checksum = hex.str();
      destroyed = shard->checksum->data_destroyed ? "Y" : "N";
    }
    line({std::to_string(shard->disk_id), std::to_string(shard->shard_idx),
          std::to_string(shard->len), shard->is_sealed ? "Y" : "N", checksum, destroyed});
  }
}

// The reply builders handed to the scheduler: each copies what the scheduler
// shows it into the command's answer.
ScrubScheduler::TaskFn ScrubTaskCollector(ScrubTaskListResp& response) {
  // The callback holds a reference to the response, so it must not run after the response is gone.
  // The task is copied into rows, which therefore do not depend on the scheduler's object
  // afterwards.
  return [&response](const ScrubTaskCtx& task) { response.rows.push_back(task); };
}

ScrubScheduler::ResultFn ScrubResultCollector(ScrubResultListResp& response) {
  // Captures by reference as well: the response has to outlive the walk over the results.
  return [&response](const QNChunkScrubResult& result) { response.Add(result); };
}

// Leaves `found` empty if the scheduler never calls back, which is how the show command recognises
// a missing result. Were it called more than once, the last result would remain.
ScrubScheduler::ResultFn ScrubResultPicker(std::optional<QNChunkScrubResult>& found) {
  return [&found](const QNChunkScrubResult& result) { found = result; };
}

}  // namespace

// Lists chunk results, narrowed by at most one of pool name, pool id or PG id. The scheduler's
// walks feed the same collector, so the choice of selector affects which results arrive and not
// how they are stored.
void CommandHandle::CommandScrubResultList(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  PoolManager& pools = PoolManager::GetInstance();
  auto owned = std::make_unique<ScrubResultListResp>(ctx, pools);
  // The reference is taken before ownership moves to the guard. Moving a unique_ptr leaves the
  // object where it is, so the reference stays valid for as long as the guard lives.
  ScrubResultListResp& response = *owned;
  ScrubCmdRespDoneGuard guard(std::move(owned));
  if (help) {
    response.msg << kResultListHelp;
    return;
  }
  response.json = IsJsonFormat(params);
  response.answers = disks_->env().answers;
  if (!CheckScrubCmdParams(params, kResultListKeys, response)) return;
  // Counts the selectors present: pool_name together with pg_id gives 2 and is refused, while 0 is
  // allowed and lists everything.
  const int given = HasParam(params, "pool_name") + HasParam(params, "pool_id") +
                    HasParam(params, "pg_id");
  if (given > 1) {
    response.r = kInvalidArguments;
    response.msg << "Invalid params. Only one of pool_name, pool_id and pg_id can be provided.\n";
    return;
  }
  ScrubScheduler& scrubs = ScrubScheduler::GetInstance();
  const ScrubScheduler::ResultFn collect = ScrubResultCollector(response);
  if (HasParam(params, "pool_name")) {
    const std::string& name = params["pool_name"];
    // The lookup returns the pool's id, with 0 standing for no such pool. This is why pool ids
    // start at 1 in the checks above.
    const uint8_t pool_id = pools.IsExistPool(name);
    if (pool_id == 0) {
      response.r = kInvalidArguments;
      response.msg << "Invalid param pool_name:" << name << "\n";
      return;
    }
    scrubs.ForEachScrubResultOfChunkByPoolId(pool_id, collect);
  } else if (HasParam(params, "pool_id")) {
    uint8_t pool_id = 0;
    if (!PoolIdOf(params["pool_id"], &pool_id)) {
      response.r = kInvalidArguments;
      response.msg << "Invalid param pool_id:" << params["pool_id"] << "\n";
      return;
    }
    scrubs.ForEachScrubResultOfChunkByPoolId(pool_id, collect);
  } else if (HasParam(params, "pg_id")) {
    uint32_t pg_id = 0;
    // No reading mode is passed here, so the parser's default applies; the commands that change
    // state ask for kWhole explicitly.
    if (!PGIdStrToPGId(params["pg_id"], &pg_id)) {
      response.r = kInvalidArguments;
      response.msg << "Invalid param pg_id:" << params["pg_id"] << "\n";
      return;
    }
    scrubs.ForEachScrubResultOfChunkByPGId(pg_id, collect);
  } else {
    scrubs.ForEachChunkScrubResult(collect);
  }
  response.r = 0;
}

// Looks up one chunk's result and prints a summary line and the shard table. Refusals from
// ShowArgs are in the same stream, so the single reply at the end covers help, errors, a missing
// result and a found one.
void CommandHandle::CommandScrubResultShow(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  std::ostringstream os;
  uint32_t pg_id = 0;
  uint64_t chunk_id = 0;
  if (ShowArgs(help, params, NumberReading::kAsStream, os, &pg_id, &chunk_id)) {
    std::optional<QNChunkScrubResult> found;
    ScrubScheduler::GetInstance().QueryScrubResult(pg_id, chunk_id, ScrubResultPicker(found));
    if (!found) {
      // Repeats the PG as the user typed it, whereas the found case prints it formatted from the
      // parsed id.
      os << "No scrub result for chunk(" << chunk_id << ") of PG(" << params["pg_id"]
         << ") found.\n";
    } else {
      // Flags are turned into their short text form; the table that follows goes into the same
      // stream and must come after this line.
      os << "CHUNK_ID=" << chunk_id << ", PG=" << PGIDFormatter(pg_id).ToString()
         << ", RESULT_FLAGS=\"" << ScrubResultFlagsToString(found->result_flags) << "\"\n";
      WriteShardTable(os, *found);
    }
  }
  ReplyAndFinish(ctx, os.str());
}

// Removes one chunk's stored result. ShowArgs writes only when it refuses or shows help, so after
// a deletion the reply text is empty.
void CommandHandle::CommandScrubResultDelete(bool help, CommandParams& params,
                                             std::shared_ptr<RpcContext> ctx) {
  std::ostringstream os;
  uint32_t pg_id = 0;
  uint64_t chunk_id = 0;
  if (ShowArgs(help, params, NumberReading::kWhole, os, &pg_id, &chunk_id)) {
    // The chunk id comes first here, the reverse of QueryScrubResult. Both are unsigned integers,
    // so swapped arguments could convert silently instead of failing to compile.
    ScrubScheduler::GetInstance().ScrubResultDelete(chunk_id, pg_id);
  }
  ReplyAndFinish(ctx, os.str());
}

void CommandHandle::CommandScrubTaskAdd(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  // Shared because the completion needs a copy. On an early return this is the only copy and the
  // reply goes out as the handler ends; once a task is submitted, the completion's copy holds the
  // reply back.
  auto guard = std::make_shared<ScrubCmdRespDoneGuard>(std::make_unique<ScrubCmdResponse>(ctx));
  ScrubCmdResponse& response = guard->response();
  if (help) {
    response.msg << kTaskAddHelp;
    return;
  }
  response.json = IsJsonFormat(params);
  if (!CheckScrubCmdParams(params, kTaskAddKeys, response)) return;
  PoolKey pool;
  if (!TaskPoolKey(params, response, "Invalid params pool_id: ", &pool)) return;
  bool repair_only = false;
  bool deep = false;
  if (HasParam(params, "repair_only")) ParseBoolParam(params["repair_only"], &repair_only);
  if (HasParam(params, "deep")) ParseBoolParam(params["deep"], &deep);
  // Without pg_list the set stays empty and is passed on like that; no PGs are looked up here.
  std::set<uint32_t> pgs;
  // The task changes state: its PGs are read whole.
  if (HasParam(params, "pg_list") &&
      !PGIdStrListToSet(params["pg_list"], &pgs, NumberReading::kWhole)) {
    // One list that cannot be read refuses the whole command before anything reaches the
    // scheduler.
    response.r = kInvalidArguments;
    response.msg << "Invalid param pg_list: " << params["pg_list"] << "\n";
    return;
  }
  // Repair-only implies deep and overrides the parameter: --repair_only=true --deep=false is
  // submitted with deep true. This has to come after both values have been parsed.
  if (repair_only) deep = true;
  ScrubScheduler& scrubs = ScrubScheduler::GetInstance();
  // Picks the overload by name or by id. The completion gets the matching form, with 0 or nullopt
  // as a filler for the other, which PoolWords then ignores. Nothing may touch the response after
  // the submission, as the completion may already be using it.
  if (pool.name) {
    scrubs.AddScrubTaskAsync(*pool.name, pgs, deep, repair_only,
                             ScrubTaskAddDone{guard, pool.name, 0});
  } else {
    scrubs.AddScrubTaskAsync(pool.id, pgs, deep, repair_only,
                             ScrubTaskAddDone{guard, std::nullopt, pool.id});
  }
}

// Validates like the add command, then leaves the result text to the completion. As there, an
// early return drops the only guard and so ends the call at once, while a submitted deletion is
// answered when the scheduler releases its copy.
void CommandHandle::CommandScrubTaskDelete(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  auto guard = std::make_shared<ScrubCmdRespDoneGuard>(std::make_unique<ScrubCmdResponse>(ctx));
  ScrubCmdResponse& response = guard->response();
  if (help) {
    response.msg << kTaskDeleteHelp;
    return;
  }
  response.json = IsJsonFormat(params);
  if (!CheckScrubCmdParams(params, kTaskDeleteKeys, response)) return;
  PoolKey pool;
  if (!TaskPoolKey(params, response, "Invalid param pool_id: ", &pool)) return;
  ScrubScheduler& scrubs = ScrubScheduler::GetInstance();
  if (pool.name) {
    scrubs.DelScrubTaskAsync(*pool.name, ScrubTaskDelCompletion(guard, pool.name, 0));
  } else {
    scrubs.DelScrubTaskAsync(pool.id, ScrubTaskDelCompletion(guard, std::nullopt, pool.id));
  }
}

// Gathers the scheduler's tasks into the response's rows. No completion is involved, so a guard
// local to this function is enough, and the reply goes out when it returns.
void CommandHandle::CommandScrubTaskList(bool help, CommandParams& params,
                                         std::shared_ptr<RpcContext> ctx) {
  auto owned = std::make_unique<ScrubTaskListResp>(ctx, PoolManager::GetInstance());
  ScrubTaskListResp& response = *owned;
  ScrubCmdRespDoneGuard guard(std::move(owned));
  if (help) {
    response.msg << kTaskListHelp;
    return;
  }
  response.json = IsJsonFormat(params);
  response.answers = disks_->env().answers;
  if (!CheckScrubCmdParams(params, kTaskListKeys, response)) return;
  // The collector refers to the response owned by the guard above, which is why the walk has to
  // finish before this function does.
  ScrubScheduler::GetInstance().ForEachScrubTask(ScrubTaskCollector(response));
}

// Ties the typed command words to their handlers. A new scrub handler needs a row here in addition
// to its accepted keys and help text.
std::vector<CommandRow> ScrubCommandRows() {
  return {
      {"scrub result list", RunHandler<&CommandHandle::CommandScrubResultList>},
      {"scrub result show", RunHandler<&CommandHandle::CommandScrubResultShow>},
      {"scrub result delete", RunHandler<&CommandHandle::CommandScrubResultDelete>},
      {"scrub task add", RunHandler<&CommandHandle::CommandScrubTaskAdd>},
      {"scrub task delete", RunHandler<&CommandHandle::CommandScrubTaskDelete>},
      {"scrub task list", RunHandler<&CommandHandle::CommandScrubTaskList>},
  };
}

}  // namespace dovex::orvo::store::qn
