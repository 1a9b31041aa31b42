// "pool list" and "pg dump": the pools as text or JSON, and a pool's PGs as
// the PG printer's lines or as JSON (pg_dump_json.h). JSON is written
// pretty, every value a string.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/master/quarnel/pool/pg_dump_json.h"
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

// One "pg dump" on its way: the PGs are read and written on the update
// thread, up to kPGsPerSlice at a time, each PG whole within one task (a copy
// of the PGs would take about as much as their text); the answer leaves
// through an answer slot. A pool is shown whole or not at all: when the
// pool being read is changed (removed, modified, recreated or grown) between
// two slices, its part is dropped and it is read again from its first PG; a
// named pool that is gone by then answers as if the command had come after
// the change.
struct PoolManager::PGDumpJob {
  std::shared_ptr<RpcContext> ctx;
  AnswerPool::Slot slot;
  const std::string* name = nullptr;  // points into `options`; null: every pool
  PoolOptions options;
  bool json = false;
  int restarts = 0;
  // The pool being read: its record when it was first seen, how many PGs it
  // had, and the next index.
  uint32_t pool_id = 0;
  const PoolContext* record = nullptr;
  uint64_t version = 0;
  uint32_t count = 0;
  uint32_t next = 0;
  // What has been written: the text of the pools done, a part per slice,
  // and of the one being read from part `pool_parts_begin` on (each a block
  // of the answer as it is, so that nothing copies what the slices wrote);
  // or the named pool's JSON document, written by `json_writer`, slice by
  // slice as well.
  std::vector<std::string> text_parts;
  size_t pool_parts_begin = 0;
  AnswerText json_text;
  std::unique_ptr<PrettyJsonWriter> json_writer;
};

namespace {

// A slice of 512 PGs of 7 shards with a command each takes 2 to 5 ms of the
// update thread's CPU, up to about 15 ms on a loaded machine short of memory
// (console dump benchmark), so that a slice and a batch of heartbeats stay
// far below 50 ms.
constexpr uint32_t kPGsPerSlice = 512;
// A dump that finds its pool changed this often answers busy instead.
constexpr int kMaxDumpRestarts = 8;

}  // namespace

void PoolManager::PGDumpInfo(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  QN_LOG(info) << "start";
  AnswerPool::Slot slot = TakeAnswerSlot(env_.answers);
  if (!slot) return AnswerRefusedCommand(ctx, QuarnelUpdate::Refusal::kBusy);
  auto job = std::make_shared<PGDumpJob>();
  job->ctx = std::move(ctx);
  job->slot = std::move(slot);
  job->options = options;
  job->name = FindOption(job->options, "pool_name");
  // Without a name every pool is dumped as text, whatever the format.
  job->json = job->name != nullptr && WantsJson(job->options);
  ContinuePGDump(job);
}

bool PoolManager::StartDumpOfPool(PGDumpJob& job, uint32_t from_id) {
  for (uint32_t id = from_id; id < QN_MAX_POOL_CNT; ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    const PoolContext* pool = pool_entries_[id].get();
    if (pool == nullptr || (job.name != nullptr && pool->name_ != *job.name)) continue;
    job.pool_id = id;
    job.record = pool;
    job.version = pool->version_;
    job.count = pgs_ == nullptr ? 0 : static_cast<uint32_t>(pgs_->GetCurAvailPGCnt(pool->pool_id_));
    job.next = 0;
    job.pool_parts_begin = job.text_parts.size();
    if (job.json) {
      job.json_text = AnswerText();
      job.json_writer = std::make_unique<PrettyJsonWriter>(&job.json_text);
    }
    return true;
  }
  return false;
}

void PoolManager::ContinuePGDump(const std::shared_ptr<PGDumpJob>& job) {
  if (job->record == nullptr && !StartDumpOfPool(*job, 1)) {
    return FinishPGDump(job, job->name != nullptr);
  }
  std::shared_lock<std::shared_mutex> lock(pool_locks_[job->pool_id]);
  const PoolContext* pool = pool_entries_[job->pool_id].get();
  const bool same = pool == job->record && pool->version_ == job->version &&
                    (pgs_ == nullptr ? 0 : pgs_->GetCurAvailPGCnt(pool->pool_id_)) == job->count;
  if (!same) {
    lock.unlock();
    if (++job->restarts > kMaxDumpRestarts) {
      return AnswerRefusedCommand(job->ctx, QuarnelUpdate::Refusal::kBusy);
    }
    job->text_parts.resize(job->pool_parts_begin);
    const uint32_t from = job->name != nullptr ? 1 : job->pool_id;
    job->record = nullptr;
    if (!StartDumpOfPool(*job, from)) return FinishPGDump(job, job->name != nullptr);
    return ContinueLater(job);
  }
  const uint32_t end = std::min(job->count, job->next + kPGsPerSlice);
  if (job->json) {
    for (; job->next < end; ++job->next) {
      PGDump pg;
      if (pgs_->DumpPG(MakePGId(pool->pool_id_, job->next), &pg)) {
        WritePGJson(*job->json_writer, job->next, pg);
      }
    }
  } else {
    std::stringstream lines;
    for (; job->next < end; ++job->next) pgs_->PrintPGLine(MakePGId(pool->pool_id_, job->next), lines);
    job->text_parts.push_back(lines.str());
  }
  lock.unlock();
  if (job->next < job->count) return ContinueLater(job);
  if (job->name != nullptr || !StartDumpOfPool(*job, job->pool_id + 1)) {
    return FinishPGDump(job, false);
  }
  ContinueLater(job);
}

void PoolManager::ContinueLater(const std::shared_ptr<PGDumpJob>& job) {
  env_.update->ContinueOutside([this, job] { ContinuePGDump(job); },
                               [job](QuarnelUpdate::Refusal why) {
                                 AnswerRefusedCommand(job->ctx, why);
                               });
}

void PoolManager::FinishPGDump(const std::shared_ptr<PGDumpJob>& job, bool pool_missing) {
  if (pool_missing) return ReplyAndFinish(job->ctx, "pool not exist.");
  if (job->json) {
    job->json_writer->End();
    job->json_writer.reset();
    return job->slot.Answer(job->ctx, [job] { return std::move(job->json_text); });
  }
  // The slices' parts are the answer's blocks as they are.
  job->slot.Answer(job->ctx, [parts = std::move(job->text_parts)]() mutable {
    AnswerText text;
    for (std::string& part : parts) text.AppendBlock(std::move(part));
    return text;
  });
}

}  // namespace dovex::orvo::store::qn
