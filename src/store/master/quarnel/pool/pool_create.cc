// "pool create": checks the options, sizes the pool on its root, has the PG
// registry create the PGs and publish the map, writes the pool list, and only
// then installs the pool and answers.
#include <mutex>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/pool/pool_text.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

// Comparing byte ranges keeps the result free of the locale and turns away every byte of a
// multi-byte UTF-8 character. A name of 64 characters passes, one of 65 does not.
bool IsValidPoolName(const PoolOptions& options) {
  const auto it = options.find("name");
  if (it == options.end() || it->second.empty() || it->second.size() > 64) return false;
  for (const char c : it->second) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The root and level the options name; "" when found, else the refusal.
std::string ChooseRoot(const PoolOptions& options, Topology& topo, int32_t* root_id,
                       ::store::PoolSLAType* sla) {
  // SLA_type wins when both options are given: topoid is then not even parsed.
  if (const std::string* sla_text = FindOption(options, "SLA_type")) {
    if (!PoolManager::SLATypeToEnum(*sla_text, sla)) return "SLA_type is error";
    const uint32_t root = topo.GetRootWithSLA(*sla);
    if (root == kTopoNotFoundId) return "not exist topo";
    *root_id = static_cast<int32_t>(root);
    return "";
  }
  const std::string* topoid = FindOption(options, "topoid");
  if (topoid == nullptr) return "master Fill in the parameter: SLA_type or topoid";
  uint64_t root = 0;
  // The bound of UINT32_MAX lets the casts below keep the whole value. GetSLAWithRoot also fills
  // in the level, so both ways of choosing a root set both outputs.
  if (!ParseUnsignedText(*topoid, UINT32_MAX, &root) ||
      !topo.GetSLAWithRoot(static_cast<uint32_t>(root), sla)) {
    return "topoid is not exist";
  }
  *root_id = static_cast<int32_t>(root);
  return "";
}

}  // namespace

// Runs in two parts. Everything up to the PG registry call happens within this call, and a refusal
// there leaves no PGs and no stored state. The rest runs in callbacks: PGs created, then the pool
// list written, then the pool installed by CallbackForCreatePool. The callbacks share ownership of
// ctx and pool, which must outlive this call.
void PoolManager::CreatePool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  QN_LOG(info) << "start";
  // creating_ stays set from just before the PGs are made until the list write has its outcome, so
  // one creation at a time is under way.
  if (creating_ != nullptr) return ReplyAndFinish(ctx, "other pool is creating, please try later");
  Topology* topo = topology().GetTopo().get();
  if (topo == nullptr) return ReplyAndFinish(ctx, "not exist topo");

  if (!IsValidPoolName(options)) {
    return ReplyAndFinish(ctx,
                          "The pool name should only consists of letters or numbers and be not "
                          "longer than 64 characters");
  }
  // at() cannot throw here, as IsValidPoolName has found the option.
  const std::string& name = options.at("name");
  if (IsExistPool(name) != QN_INVALID_POOL_ID) return ReplyAndFinish(ctx, "pool is exist");

  int32_t root_id = 0;
  ::store::PoolSLAType sla = ::store::TYPE_INVALID;
  const std::string refusal = ChooseRoot(options, *topo, &root_id, &sla);
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);

  // Without the option, policy 0 of the root is used.
  int32_t policy_number = 0;
  if (const std::string* text = FindOption(options, "policy_number")) {
    if (!ParseInt32Text(*text, &policy_number)) {
      return ReplyAndFinish(ctx, "parameter: policy_number is error");
    }
  }
  // The text is only checked, not kept: the pool gets kPoolChunkSize either way.
  if (const std::string* text = FindOption(options, "chunk_size")) {
    if (!IsSupportedChunkSizeText(*text)) return ReplyAndFinish(ctx, "only support: 128M");
  }
  uint32_t comp_alg = 0;
  uint32_t comp_uint_size = 0;
  if (const std::string* text = FindOption(options, "comp_alg");
      text != nullptr && !ParseCompSettingText(*text, &comp_alg)) {
    return ReplyAndFinish(ctx, "parameter: comp_alg is error");
  }
  if (const std::string* text = FindOption(options, "comp_uint_size");
      text != nullptr && !ParseCompSettingText(*text, &comp_uint_size)) {
    return ReplyAndFinish(ctx, "parameter: comp_uint_size is error");
  }

  // A policy without any strategy gives no PG shape to place.
  StrategyLevels levels;
  if (!topo->GetPolicyInfoWithTopoid(static_cast<uint32_t>(root_id), policy_number, &levels) ||
      levels.empty()) {
    return ReplyAndFinish(ctx, "get policy info failed");
  }
  const uint8_t pool_id = GetNotUsedPoolId();
  if (pool_id == QN_INVALID_POOL_ID) return ReplyAndFinish(ctx, "no poolid can be assigned");
  QN_LOG(info) << "pool name=" << name << ", poolid=" << static_cast<uint32_t>(pool_id);

  auto pool = std::make_shared<PoolContext>();
  pool->pool_id_ = pool_id;
  pool->name_ = name;
  // The level comes from ChooseRoot, so a pool created by topoid gets the level of that root.
  pool->pool_type_ = static_cast<uint32_t>(sla);
  pool->topo_id_ = root_id;
  pool->policy_number_ = policy_number;
  pool->chunk_size_ = kPoolChunkSize;
  pool->comp_alg_ = comp_alg;
  pool->comp_uint_size_ = comp_uint_size;
  pool->is_scrubing_ = false;
  // The number is used up even if the creation fails later: with max_version_ at 7 this pool takes
  // 8, and the next attempt takes 9.
  pool->version_ = ++max_version_;
  // Only the chosen policy is copied, not the root's other policies.
  pool->pool_strategy_[policy_number] = levels;

  {
    // This engine serves only to size the pool: the two PG counts are kept and the engine goes at
    // the end of the block.
    PlacementEnv placement;
    placement.topology = topology().GetTopo();
    PGDistPolicyEngine engine(placement);
    const bool success = engine.Init(static_cast<uint32_t>(root_id), kPGDistRandom, levels);
    ORVO_ASSERT(true == success);
    pool->total_pg_cnt_ = engine.total_pg_cnt();
    pool->available_pg_cnt_ = engine.avail_pg_cnt();
  }
  QN_LOG(info) << "createpool: write pool " << *pool;
  // Refused before creating_ is set, so that later creations are not blocked.
  if (pgs_ == nullptr) {
    QN_LOG(error) << "no PG registry: pool " << name << " gets no PGs";
    return ReplyAndFinish(ctx, "create pg failed");
  }

  // The map must leave the store room for the shards a failure adds.
  if (maps_ != nullptr) {
    const std::string no_room = maps_->MapRoomRefusal(*pool, pool->available_pg_cnt_);
    if (!no_room.empty()) {
      QN_LOG(error) << "pool " << name << " refused: " << no_room;
      return ReplyAndFinish(ctx, "create pg failed: " + no_room);
    }
  }

  // Must come before the registry call. The callback clears creating_ and may run before that call
  // returns; set afterwards, it would stay set and every later creation would be turned away.
  creating_ = pool;
  // The PG registry calls back on the update thread, possibly before
  // returning.
  pgs_->ExpandPGsByPoolId(*pool, 0, pool->available_pg_cnt_, nullptr, [this, pool, ctx](void*, bool ok) {
    if (!ok) {
      // Nothing of the pool stays: its PGs go, and so does its map, which
      // was never written or is removed again.
      const std::string no_room = maps_ != nullptr ? maps_->MapTooLargeRefusal(pool->pool_id_) : "";
      pgs_->DeletePGsByPoolId(pool->pool_id_);
      creating_ = nullptr;
      return ReplyAndFinish(ctx, no_room.empty() ? "create pg failed" : "create pg failed: " + no_room);
    }
    PendingListWrite write;
    // The pool is not in pool_entries_ yet, so the list write has to be handed it.
    write.put = pool;
    write.done = [this, pool, ctx](ListWrite outcome, const std::string& error) {
      // Each outcome must clear creating_ and answer once. An encoding failure does both here; the
      // other outcomes clear it through CallbackForCreatePool.
      switch (outcome) {
        case ListWrite::kEncodeFailed:
          creating_ = nullptr;
          ReplyAndFinish(ctx, "create pool failed");
          pgs_->DeletePGsByPoolId(pool->pool_id_);
          return;
        case ListWrite::kUnanswered:
          // The pool may be stored: it stays, and the list is written
          // again from memory until the store holds it.
          CallbackForCreatePool(true, error, std::make_unique<PoolContext>(*pool), nullptr);
          // The callback above got a null ctx, so it installed the pool without reporting success,
          // and this is the only answer.
          ReplyAndFinish(ctx, kStoreDidNotAnswer);
          return;
        case ListWrite::kWritten:
        case ListWrite::kStoreFailed:
        case ListWrite::kPoolGone:
          // Only kWritten counts as success; the other two take the path that deletes the PGs. The
          // callback gets its own copy because the registry entry has a single owner, while this
          // pool is shared with the list write.
          CallbackForCreatePool(outcome == ListWrite::kWritten, error,
                                std::make_unique<PoolContext>(*pool), ctx);
          return;
      }
    };
    WritePoolList(std::move(write));
  });
}

// Ends a creation whose list write has an outcome: installs the pool, or answers with the failure
// and deletes its PGs. CreatePool passes a null ctx only together with success.
void PoolManager::CallbackForCreatePool(bool success, const std::string& error,
                                        std::unique_ptr<PoolContext> pool,
                                        std::shared_ptr<RpcContext> ctx) {
  // Cleared before any answer goes out, so an operator who retries on the answer is not told that
  // another pool is being created.
  creating_ = nullptr;
  if (!success) {
    QN_LOG(error) << "cratepool:write db is fail, err info: " << error;
    ReplyAndFinish(ctx, "create pool write db failed");
    if (pgs_ != nullptr) pgs_->DeletePGsByPoolId(pool->pool_id_);
    return;
  }
  // Read now, because the pool is moved from below.
  const uint8_t id = pool->pool_id_;
  // Exclusive, as readers such as GetPoolCapacityByPoolId look at the entry under a shared lock:
  // they see no pool or the complete one.
  std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
  QN_LOG(info) << "CreatePool: success " << *pool;
  pool_entries_[id] = std::move(pool);
  // Takes the id just installed without comparing: after id 5 and then id 3 it holds 3.
  max_poolid_ = id;
  if (ctx != nullptr) ReplyAndFinish(ctx, "add pool success");
}

}  // namespace dovex::orvo::store::qn
