// The console's pool commands ("pool create|modify|delete|list", "pg dump",
// "pool pg expand", "debug set poolid") and "cdmap dump". Numbers are read whole: a value that
// is not a number of the key's range is refused, never cut down to another
// pool, root or policy.
#include <limits>
#include <sstream>

#include "common/text_list.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/pool/pool_text.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/console/scrub_text.h"

namespace dovex::orvo::store::qn {
namespace {

// Screens the options of the pool, PG and chunk map commands before passing them on. A handler
// typically answers help first, then refuses unknown keys, then malformed or out-of-range numbers,
// and replies itself at the first failure. What passes goes to PoolManager or CDMapMgt, usually
// together with ctx, so that the reply then comes from there and the handler must not answer
// again. The numeric checks are driven by small tables of key and range, and the rows at the end
// bind the command texts to the handlers.
constexpr char kCreateHelp[] =
    "cmd: pool create <--name=pool_name> "
    "<--SLA_type=LevelCapacity|LevelEfficiency|LevelPerformance|LevelHighPerformance|"
    "LevelExtreamHighPerformance > {--topoid=int} {--policy_number=int} "
    "{--chunk_size=128M}{comp_alg=int(ZLIB=1, LZ4=2, SNAPPY=3, ZSTD=4, BROTLT=5)} "
    "{comp_uint_size=int}";
constexpr char kModifyHelp[] =
    "cmd: pool modify <--poolid=int> {--chunk_size=128M} {--comp_alg=int} {--comp_uint_size=int}";
constexpr char kDeleteHelp[] = "cmd: pool delete <--name=pool_name> <--are_you_sure=yes>";
constexpr char kListHelp[] = "cmd: pool list {--name=pool_name} {--format=json}";
constexpr char kDumpPGHelp[] = "cmd: pg dump <--pool_name=poolname> {--format=json}";
constexpr char kCDMapDumpHelp[] = "cmd: cdmap dump <--pool_id=1>";
constexpr char kExpandHelp[] = "cmd: pool pg expand <--pool_id=int>";

// The range of one numeric option, both bounds included.
struct NumberKey {
  const char* key;
  uint64_t min;
  uint64_t max;
};

// A present key must be written without sign or leading zero and lie within
// its range.
bool NumberFits(const CommandParams& params, const NumberKey& number) {
  const auto it = params.find(number.key);
  // A missing key passes, as these options may be left out; a handler that needs a key has to test
  // for it separately.
  if (it == params.end()) return true;
  uint64_t value = 0;
  // The order matters: `value` is compared with the minimum only after the parse has filled it.
  // With a maximum of 255, "255" passes, while "256", "+7" and "07" are refused.
  return common::IsPlainDecimal(it->second) &&
         ParseUnsignedText(it->second, number.max, &value) && value >= number.min;
}

// The refusal of the first key of `keys` (in their order) that is present
// and not a number of its range; "" when none.
std::string CheckNumbers(const CommandParams& params, std::initializer_list<NumberKey> keys) {
  // The order of the list decides which key is named when several are wrong: with comp_alg listed
  // before folding_size, two bad values are reported as comp_alg.
  for (const NumberKey& number : keys) {
    if (!NumberFits(params, number)) {
      return std::string("parameter: ") + number.key + " is error";
    }
  }
  return "";
}

constexpr uint64_t kUint32Max = std::numeric_limits<uint32_t>::max();
// Used for policy_number, which therefore ends at 2147483647, while topoid may use the full
// unsigned range up to 4294967295.
constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// Checks just the key names and the numbers. The pool name, SLA_type and chunk_size go on
// unexamined in params, and whether a mandatory one is missing is not tested here either.
void CommandHandle::CommandCreatePool(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kCreateHelp);
  std::string refusal = UnknownKeyAnswer(params, {"name", "SLA_type", "topoid", "policy_number",
                                            "chunk_size", "comp_alg", "comp_uint_size"});
  if (refusal.empty()) {
    refusal = CheckNumbers(params, {{"topoid", 0, kUint32Max},
                                    {"policy_number", 0, kInt32Max},
                                    {"comp_alg", 0, kMaxCompSetting},
                                    {"comp_uint_size", 0, kMaxCompSetting}});
  }
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  PoolManager::GetInstance().CreatePool(params, ctx);
}

// Has two outcomes. Without "folding_syn" the whole option map goes to ModifyPool; with it, only
// the pool id and the folding flag are used, through SetFoldingSize, and the other options are
// checked but take no further part.
void CommandHandle::CommandModifyPool(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kModifyHelp);
  std::string refusal = UnknownKeyAnswer(params, {"poolid", "chunk_size", "comp_alg", "comp_uint_size",
                                            "folding_size", "folding_syn"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  const auto poolid = params.find("poolid");
  if (poolid == params.end()) return ReplyAndFinish(ctx, "parameter poolid must fill");
  if (!common::IsPlainDecimal(poolid->second)) {
    return ReplyAndFinish(ctx, "parameter poolid is error");
  }
  // poolid is known to be present here, so a size of 1 means it came alone and there is nothing to
  // modify.
  if (params.size() == 1) return ReplyAndFinish(ctx, "parameter count >= 2");
  refusal = CheckNumbers(params, {{"comp_alg", 0, kMaxCompSetting},
                                  {"comp_uint_size", 0, kMaxCompSetting},
                                  {"folding_size", 0, 255}});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);

  const auto folding_syn = params.find("folding_syn");
  if (folding_syn == params.end()) return PoolManager::GetInstance().ModifyPool(params, ctx);
  // The immediate folding change: the flag is one byte, signed.
  int32_t folding = 0;
  // The range covers a byte written either way, signed from -128 or unsigned up to 255, so the
  // conversion below loses nothing but the spelling.
  if (!ParseInt32Text(folding_syn->second, &folding) || folding < -128 || folding > 255) {
    return ReplyAndFinish(ctx, "parameter: folding_syn is error");
  }
  uint8_t pool_id = QN_INVALID_POOL_ID;
  // The text is already known to be a plain decimal, so a failure here means it is no usable pool
  // id, and the answer is that of a pool that does not exist.
  if (!ParsePoolIdText(poolid->second, &pool_id)) return ReplyAndFinish(ctx, "pool is not exist");
  // Masking to eight bits and passing through uint8_t gives both spellings one value: 255 and -1
  // become 0xFF and arrive as -1, and 200 arrives as -56.
  PoolManager::GetInstance().SetFoldingSize(
      pool_id, static_cast<int8_t>(static_cast<uint8_t>(folding & 0xFF)), ctx);
}

// Only the key names are checked here. The confirmation "are_you_sure" is not looked at: it
// travels in params to DeletePool along with the name.
void CommandHandle::CommandDeletePool(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kDeleteHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"name", "are_you_sure"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  PoolManager::GetInstance().DeletePool(params, ctx);
}

void CommandHandle::CommandListPool(bool help, CommandParams& params,
                                    std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kListHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"name", "format"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  PoolManager::GetInstance().ListPoolInfo(params, ctx);
}

void CommandHandle::CommandDumpPG(bool help, CommandParams& params,
                                  std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kDumpPGHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"pool_name", "format"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  PoolManager::GetInstance().PGDumpInfo(params, ctx);
}

// Grows the pool's PGs to the minimum count its root calls for, at once.
void CommandHandle::CommandExpandPoolPG(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kExpandHelp);
  std::string reply;
  if (!CheckMandatoryParam(params, "pool_id", &reply)) return ReplyAndFinish(ctx, reply);
  // at() cannot throw here, since the mandatory check above has returned for a missing key.
  const std::string& value = params.at("pool_id");
  uint8_t pool_id = QN_INVALID_POOL_ID;
  // A malformed number and one that is no pool id share this answer; a proper id without a pool
  // behind it gets its own answer further down.
  if (!common::IsPlainDecimal(value) || !ParsePoolIdText(value, &pool_id)) {
    return ReplyAndFinish(ctx, "parameter: pool_id is error");
  }
  PoolManager& pools = PoolManager::GetInstance();
  PoolContext pool;
  // Fetches the pool's context and tells whether the pool exists in one call, so `pool` is passed
  // on only after it has been filled.
  if (!pools.GetPoolContextByPoolId(pool_id, &pool)) {
    return ReplyAndFinish(ctx, "pool_id(" + value + ") is not exist.");
  }
  pools.ExpandPoolPGs(pool, ctx);
}

// Takes no notice of the help flag.
void CommandHandle::CommandSetPoolidDebug(bool /*help*/, CommandParams& params,
                                          std::shared_ptr<RpcContext> ctx) {
  const auto id = params.find("id");
  if (id == params.end()) return ReplyAndFinish(ctx, "set failed");
  if (!common::IsPlainDecimal(id->second)) {
    return ReplyAndFinish(ctx, "parameter: id is error");
  }
  uint8_t pool_id = QN_INVALID_POOL_ID;
  if (!ParsePoolIdText(id->second, &pool_id)) return ReplyAndFinish(ctx, "set failed");
  // The maximum is set one below the id typed: "id=8" passes 7.
  PoolManager::GetInstance().SetMaxPoolidDebug(pool_id - 1u);
  ReplyAndFinish(ctx, "set success");
}

// Dumps one pool's map. The id is checked in three steps, each needed by the next: it parses as a
// number, it lies in the range of pool ids, and a pool with it exists.
void CommandHandle::CommandCDMapDump(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, kCDMapDumpHelp);
  const std::string refusal = UnknownKeyAnswer(params, {"pool_id"});
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);
  const auto it = params.find("pool_id");
  // A missing pool_id has no answer of its own; it goes through the same parse as an empty text.
  const std::string value = it == params.end() ? "" : it->second;
  // A read-only dump reads the id as a stream does: " 7" and "7x" are pool 7.
  int number = 0;
  // The range is tested on the int, before the cast to uint8_t below: cast unchecked, 257 would
  // become 1 and name another pool.
  if (!ParseIntParam(value, &number) || number < 1 || number > int{QN_MAX_POOL_CNT - 1}) {
    return ReplyAndFinish(ctx, "Invalid param pool_id: " + value + "\n");
  }
  const auto pool_id = static_cast<uint8_t>(number);
  if (!PoolManager::GetInstance().IsExistPool(pool_id)) {
    return ReplyAndFinish(ctx, "Pool_id(" + value + ") don't exist.\n");
  }
  CDMapMgt::GetInstance().DumpCDMap(pool_id, ctx);
}

// The command texts here are repeated by hand in the help constants at the top, so a renamed
// command needs changing in both places.
std::vector<CommandRow> PoolCommandRows() {
  return {
      {"pool create", RunHandler<&CommandHandle::CommandCreatePool>},
      {"pool modify", RunHandler<&CommandHandle::CommandModifyPool>},
      {"pool delete", RunHandler<&CommandHandle::CommandDeletePool>},
      {"pool list", RunHandler<&CommandHandle::CommandListPool>},
      {"pg dump", RunHandler<&CommandHandle::CommandDumpPG>},
      {"pool pg expand", RunHandler<&CommandHandle::CommandExpandPoolPG>},
      {"debug set poolid", RunHandler<&CommandHandle::CommandSetPoolidDebug>},
      {"cdmap dump", RunHandler<&CommandHandle::CommandCDMapDump>},
  };
}

}  // namespace dovex::orvo::store::qn
