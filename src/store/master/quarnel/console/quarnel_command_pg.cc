// The console's PG commands: force-up of PGs whose recovery is uncertain
// (by events, or by rewriting their shard sets and force-sealing them), the
// removal of one recovery shard, and the migration of one shard. They run on
// the update thread, which owns the PG registry, and answer before they
// return; the force seals they send complete later (pg_force_up.h).
#include <string>
#include <vector>

#include "store/master/quarnel/pg_management/pg_force_up.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/console/quarnel_command.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr char kForceUpHelp[] =
    "cmd: debug pg force_up {--pg_id=x.x | --pool_id=x}\n"
    "pg_id: error pg id.\n"
    "pool_id: error pool id.\n";

enum class PGIdError { kNone, kNotTwoPieces, kNotDecimal };

// A PG id option: exactly two strict decimals joined by one "." (pool,
// index) forming the id. These commands change PGs, so a pool past 255 or an
// index past 24 bits is not a decimal of the id (kNotDecimal): cut down to
// fit, it would name another PG.
PGIdError ParsePGIdText(const std::string& text, uint32_t* pg_id) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || text.find('.', dot + 1) != std::string::npos) {
    return PGIdError::kNotTwoPieces;
  }
  const std::optional<uint32_t> pool = DecimalValue(text.substr(0, dot));
  const std::optional<uint32_t> index = DecimalValue(text.substr(dot + 1));
  if (!pool || !index || *pool > 0xFFu || *index > 0xFFFFFFu) return PGIdError::kNotDecimal;
  *pg_id = (*pool << 24) | *index;
  return PGIdError::kNone;
}

// The PGs a force-up command works on: the one of "pg_id", else every PG of
// "pool_id", else every PG of every pool. False with the answer when an
// option is wrong or the PG does not exist.
bool SelectPGs(PGMgt& pgs, const CommandParams& params, std::vector<PGInfo*>* selected,
               std::string* answer) {
  auto pg_text = params.find("pg_id");
  if (pg_text != params.end()) {
    uint32_t pg_id = 0;
    switch (ParsePGIdText(pg_text->second, &pg_id)) {
      case PGIdError::kNotTwoPieces:
        *answer = "Invalid param pg_id:" + pg_text->second;
        return false;
      case PGIdError::kNotDecimal:
        *answer = "parameter: pg_id(" + pg_text->second + ") is error";
        return false;
      case PGIdError::kNone:
        break;
    }
    PGInfo* pg = pgs.GetPGInfoByPGId(pg_id);
    if (pg == nullptr) {
      *answer = pg_text->second + "is not exist.";
      return false;
    }
    selected->push_back(pg);
    return true;
  }
  uint32_t first = 1, last = 255;
  auto pool_text = params.find("pool_id");
  if (pool_text != params.end()) {
    const std::optional<uint32_t> pool = DecimalValue(pool_text->second);
    if (!pool) {
      *answer = "parameter: pool_id(" + pool_text->second + ") is error";
      return false;
    }
    if (*pool < 1 || *pool > 255) {
      *answer = "invalid pool_id(" + pool_text->second + ") is error";
      return false;
    }
    first = last = *pool;
  }
  for (uint32_t pool = first; pool <= last; ++pool) {
    for (const auto& entry : pgs.GetAllPGsByPoolId(static_cast<uint8_t>(pool))) {
      selected->push_back(entry.second.get());
    }
  }
  return true;
}

}  // namespace

void CommandHandle::CommandDebugForceUp(bool help, CommandParams& params,
                                        std::shared_ptr<RpcContext> ctx) {
  ForceUpCommand(ForceUpPG, help, params, ctx);
}

void CommandHandle::CommandDebugDangerForceUp(bool help, CommandParams& params,
                                              std::shared_ptr<RpcContext> ctx) {
  ForceUpCommand(DangerForceUpPG, help, params, ctx);
}

void CommandHandle::ForceUpCommand(void (*force_up)(PGInfo&), bool help, CommandParams& params,
                                   const std::shared_ptr<RpcContext>& ctx) {
  if (help) return ReplyAndFinish(ctx, kForceUpHelp);
  std::vector<PGInfo*> selected;
  std::string answer;
  if (!SelectPGs(pgs(), params, &selected, &answer)) return ReplyAndFinish(ctx, answer);
  for (PGInfo* pg : selected) force_up(*pg);
  ReplyAndFinish(ctx, "success");
}

void CommandHandle::CommandDeleteRecoveryShard(bool help, CommandParams& params,
                                               std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: delete recovery_shard <--pg_id=string> <--vdisk_id=int>");
  std::string answer;
  if (!CheckMandatoryParam(params, "pg_id", &answer) ||
      !CheckMandatoryParam(params, "vdisk_id", &answer)) {
    return ReplyAndFinish(ctx, answer);
  }
  const std::string& pg_text = params["pg_id"];
  const std::string& vdisk_text = params["vdisk_id"];
  uint32_t pg_id = 0;
  if (ParsePGIdText(pg_text, &pg_id) != PGIdError::kNone) {
    return ReplyAndFinish(ctx, "parameter: pg_id(" + pg_text + ") is invalid");
  }
  const std::optional<uint32_t> vdisk = IdParam(params, "vdisk_id");
  if (!vdisk) return ReplyAndFinish(ctx, "parameter: vdisk_id(" + vdisk_text + ") is invalid");
  PGInfo* pg = pgs().GetPGInfoByPGId(pg_id);
  if (pg == nullptr) return ReplyAndFinish(ctx, "Error: pg_id(" + pg_text + ") is not exist.");
  if (pg->recovery_set.count(*vdisk) == 0) {
    return ReplyAndFinish(ctx, "Error: pg_id(" + pg_text + ") don't have shard " + vdisk_text + ".");
  }
  pg->ShardDelete(kRecoveryShardFSM, *vdisk);
  ReplyAndFinish(ctx, "success");
}

void CommandHandle::CommandMigratePG(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) {
    return ReplyAndFinish(ctx,
                          "cmd: pg migrate <--pg_id=1.1> <--src_vdisk_id=int> <--dst_vdisk_id=int>");
  }
  std::string answer;
  for (const char* key : {"pg_id", "src_vdisk_id", "dst_vdisk_id"}) {
    if (!CheckMandatoryParam(params, key, &answer)) return ReplyAndFinish(ctx, answer);
  }
  uint32_t pg_id = 0;
  switch (ParsePGIdText(params["pg_id"], &pg_id)) {
    case PGIdError::kNotTwoPieces:
      return ReplyAndFinish(ctx, "Invalid param pg_id:" + params["pg_id"]);
    case PGIdError::kNotDecimal:
      return ReplyAndFinish(ctx, "parameter: pg_id is error");
    case PGIdError::kNone:
      break;
  }
  const std::optional<uint32_t> src = IdParam(params, "src_vdisk_id");
  if (!src) return ReplyAndFinish(ctx, "parameter: src_vdisk_id is error");
  const std::optional<uint32_t> dst = IdParam(params, "dst_vdisk_id");
  if (!dst) return ReplyAndFinish(ctx, "parameter: dst_vdisk_id is error");
  std::string message = "Success\n";
  pgs().MigratePG(pg_id, *src, *dst, message);
  ReplyAndFinish(ctx, message);
}

std::vector<CommandRow> PGCommandRows() {
  return {
      {"debug pg force_up", RunHandler<&CommandHandle::CommandDebugForceUp>},
      {"debug pg danger force_up", RunHandler<&CommandHandle::CommandDebugDangerForceUp>},
      {"delete recovery_shard", RunHandler<&CommandHandle::CommandDeleteRecoveryShard>},
      {"pg migrate", RunHandler<&CommandHandle::CommandMigratePG>},
  };
}

}  // namespace dovex::orvo::store::qn
