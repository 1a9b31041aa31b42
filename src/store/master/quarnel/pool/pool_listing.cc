// "pool list" and "pg dump": the pools as text or JSON, and a pool's PGs as
// the PG printer's lines or as JSON. JSON is written pretty, every value a
// string.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <mutex>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/console_reply.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/topology_types.h"
#include "store/pg_id.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

using boost::property_tree::ptree;

bool WantsJson(const PoolOptions& options) {
  const std::string* format = FindOption(options, "format");
  return format != nullptr && *format == "json";
}

std::string PrettyJson(const ptree& tree) {
  std::stringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

ptree LevelNode(const StrategyInfo& info) {
  ptree node;
  node.put("fault_domain", BucketType2Str(info.fault_domain));
  node.put("protect_policy", ProtectPolicyToStr(info.protect_policy));
  node.put("EC_type", ECTypeToStr(info.EC_type));
  node.put("wr_policy", WritePolicyToStr(info.wr_policy));
  node.put("data_num", static_cast<uint32_t>(info.data_num));
  node.put("crc_num", static_cast<uint32_t>(info.crc_num));
  node.put("degrade_size", static_cast<uint32_t>(info.degrade_size));
  node.put("stripe_unit_size", info.stripe_unit_size);
  return node;
}

ptree ShardNode(const std::string& pg_text, const PGShardDump& shard) {
  ptree node;
  node.put("pg_id", pg_text);
  node.put("pg_gen", shard.pg_gen);
  node.put("protect_idx", shard.protect_idx);
  node.put("gen", shard.gen);
  node.put("idx", shard.idx);
  node.put("state", shard.state);
  node.put("max_sealed_chunk", shard.max_sealed_chunk);
  return node;
}

std::string JoinIds(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text;
}

struct CommandEntry {
  const char* key;
  PGCommandSlot slot;
  const char* set_key;
};

// The command entries of a PG's JSON form, in their order.
constexpr CommandEntry kCommandEntries[] = {
    {"recover_sealing", kSlotRSeal, "auth_set"},
    {"migration_sealing", kSlotMSeal, "auth_set"},
    {"force_sealing", kSlotFSeal, "auth_set"},
    {"recovering", kSlotRecover, "auth_set"},
    {"backfilling", kSlotBackfill, "auth_set"},
    {"migration", kSlotMigration, "auth_set"},
    {"migration_check", kSlotMigrationCheck, "check_set"},
    {"recover_check", kSlotRecoverCheck, "check_set"},
};

ptree PGNode(const PGDump& pg) {
  const std::string pg_text = PGIdText(pg.pg_id);
  ptree node;
  node.put("pg_id", pg_text);
  node.put("gen", pg.gen);
  node.put("pool_ver", pg.pool_ver);
  node.put("max_sealed_chunk", pg.max_sealed_chunk);
  node.put("RW_state", pg.rw_state);
  node.put("recover_state", pg.recover_state);
  node.put("migration_state", pg.migration_state);
  node.put("scrub_state", pg.scrub_state);
  const std::pair<const char*, const std::vector<PGShardDump>*> sets[] = {
      {"init_shard_vdisk_id: ", &pg.init_set},
      {"recover_shard_vdisk_id: ", &pg.recovery_set},
      {"migration_shard_vdisk_id: ", &pg.migration_set},
  };
  for (const auto& [prefix, shards] : sets) {
    for (const PGShardDump& shard : *shards) {
      node.add_child(prefix + std::to_string(shard.vdisk_id), ShardNode(pg_text, shard));
    }
  }
  for (const CommandEntry& entry : kCommandEntries) {
    const std::optional<PGCommandDump>& command = pg.commands[entry.slot];
    if (!command.has_value()) continue;
    ptree child;
    child.put("src_vdisk_id", command->src_vdisk_id);
    child.put(entry.set_key, JoinIds(command->vdisk_set));
    child.put("pg_gen", command->pg_gen);
    child.put("cdmap_version", command->cdmap_version);
    child.put("result", command->result);
    child.put("complete_percent(%)", command->progress);
    node.add_child(entry.key, child);
  }
  return node;
}

}  // namespace

void PoolManager::ListPoolInfo(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  QN_LOG(info) << "start";
  if (WantsJson(options)) return ListPoolInfoByJson(options, ctx);
  std::stringstream out;
  if (const std::string* name = FindOption(options, "name")) {
    for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
      std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
      if (pool_entries_[id] != nullptr && pool_entries_[id]->name_ == *name) {
        out << *pool_entries_[id] << "\n";
        return ReplyAndFinish(ctx, out.str());
      }
    }
    return ReplyAndFinish(ctx, "pool is not exist");
  }
  out << "max_version = " << max_version_ << "\n";
  uint32_t listed = 0;
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    if (pool_entries_[id] == nullptr) continue;
    out << "num." << ++listed << ": " << *pool_entries_[id] << "\n";
  }
  ReplyAndFinish(ctx, out.str());
}

void PoolManager::ListPoolInfoByJson(const PoolOptions& options,
                                     std::shared_ptr<RpcContext> ctx) {
  ptree tree;
  const std::string* name = FindOption(options, "name");
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    const PoolContext* pool = pool_entries_[id].get();
    if (pool == nullptr) continue;
    if (name == nullptr) {
      FillPoolInfo(&tree, pool);
    } else if (pool->name_ == *name) {
      FillPoolInfo(&tree, pool);
      return ReplyAndFinish(ctx, PrettyJson(tree));
    }
  }
  if (name != nullptr) return ReplyAndFinish(ctx, "pool not exist.");
  ReplyAndFinish(ctx, PrettyJson(tree));
}

void PoolManager::FillPoolInfo(ptree* tree, const PoolContext* pool) {
  ptree node;
  node.put("pool_name", pool->name_);
  node.put("poolid", static_cast<uint32_t>(pool->pool_id_));
  node.put("pool_type", PoolTypeName(pool->pool_type_));
  node.put("total_pg_cnt", pool->total_pg_cnt_);
  node.put("available_pg_cnt", pool->available_pg_cnt_);
  node.put("version", pool->version_);
  node.put("chunk_size", pool->chunk_size_);
  node.put("topo_id", pool->topo_id_);
  node.put("policy_number", pool->policy_number_);
  const auto policy = pool->pool_strategy_.find(pool->policy_number_);
  if (policy != pool->pool_strategy_.end()) {
    for (const auto& [level, info] : policy->second) {
      node.add_child("level " + std::to_string(level), LevelNode(info));
    }
  }
  tree->add_child("poolinfo_" + std::to_string(pool->pool_id_), node);
}

void PoolManager::PGDumpInfo(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  QN_LOG(info) << "start";
  std::stringstream out;
  const std::string* name = FindOption(options, "pool_name");
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    const PoolContext* pool = pool_entries_[id].get();
    if (pool == nullptr) continue;
    if (name == nullptr) {
      DumpPgMap(out, pool);
    } else if (pool->name_ == *name) {
      if (WantsJson(options)) {
        DumpPgMapJson(out, pool);
      } else {
        DumpPgMap(out, pool);
      }
      return ReplyAndFinish(ctx, out.str());
    }
  }
  if (name != nullptr) return ReplyAndFinish(ctx, "pool not exist.");
  ReplyAndFinish(ctx, out.str());
}

void PoolManager::DumpPgMap(std::stringstream& os, const PoolContext* pool) {
  if (pgs_ == nullptr) return;
  const uint32_t count = pgs_->GetCurAvailPGCnt(pool->pool_id_);
  for (uint32_t index = 0; index < count; ++index) {
    pgs_->PrintPGLine(MakePGId(pool->pool_id_, index), os);
  }
}

void PoolManager::DumpPgMapJson(std::stringstream& os, const PoolContext* pool) {
  ptree tree;
  if (pgs_ != nullptr) {
    const uint32_t count = pgs_->GetCurAvailPGCnt(pool->pool_id_);
    for (uint32_t index = 0; index < count; ++index) {
      PGDump pg;
      if (pgs_->DumpPG(MakePGId(pool->pool_id_, index), &pg)) {
        tree.add_child("pg" + std::to_string(index), PGNode(pg));
      }
    }
  }
  os << PrettyJson(tree);
}

}  // namespace dovex::orvo::store::qn
