// The capacity query of peers: each asked pool's root capacity, and the
// cluster's, in bytes. Runs on the RPC worker thread.
#include <bitset>
#include <mutex>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/peer_answer_share.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

// The most an answer takes besides its entries (r and the cluster's two
// figures, each a tag and a varint of up to 10 bytes), and per entry (a
// PoolCapInfo of four such fields, behind its own tag and length).
constexpr uint64_t kMaxCapacityHeadBytes = 3 * 11;
constexpr uint64_t kMaxPoolCapInfoBytes = 2 + 4 * 11;

}  // namespace

void PoolManager::GetPoolCapacityByPoolId(std::shared_ptr<RpcContext> ctx) {
  const auto* request =
      ctx == nullptr ? nullptr : dynamic_cast<const ::store::PoolCapacityRequest*>(ctx->request);
  auto* response =
      ctx == nullptr ? nullptr : dynamic_cast<::store::PoolCapacityResponse*>(ctx->response);
  if (request == nullptr || response == nullptr) {
    QN_LOG(error) << "ctx is null";
    return;
  }
  auto refuse = [&] {
    response->Clear();
    response->set_r(error::QN_ERR_POOL_NOT_EXIST);
    ctx->callback(ctx);
  };
  // Each pool once, in the order first asked: a repeated id is answered by
  // its first entry, so that the answer never outgrows the 255 pools.
  std::vector<uint8_t> asked;
  std::bitset<QN_MAX_POOL_CNT> seen;
  for (const uint32_t requested : request->pool_ids()) {
    // Only 1 to 255 name a pool: a wider value is never cut down to one.
    if (requested == QN_INVALID_POOL_ID || requested >= QN_MAX_POOL_CNT) {
      QN_LIMITED_LOG(unknown_pool_lines_, error) << "poolid is error, poolid=" << requested;
      return refuse();
    }
    if (seen.test(requested)) continue;
    seen.set(requested);
    asked.push_back(static_cast<uint8_t>(requested));
  }
  if (!AnswerFitsPeerShare(ctx->controller, "DealPoolCapRequest",
                           kMaxCapacityHeadBytes + asked.size() * kMaxPoolCapInfoBytes)) {
    response->Clear();
    return ctx->callback(ctx);
  }
  const std::shared_ptr<Topology> topo = topology().GetTopo();
  for (const uint8_t pool_id : asked) {
    int32_t topo_id = 0;
    bool exists = false;
    {
      std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
      if (pool_entries_[pool_id] != nullptr) {
        exists = true;
        topo_id = pool_entries_[pool_id]->topo_id_;
      }
    }
    if (!exists) {
      QN_LIMITED_LOG(unknown_pool_lines_, error)
          << "poolid is error, poolid=" << static_cast<uint32_t>(pool_id);
      return refuse();
    }
    uint64_t capacity = 0;
    uint64_t available = 0;
    if (topo == nullptr ||
        !topo->GetSingleTopoCapacityBySafe(static_cast<uint32_t>(topo_id), &capacity,
                                           &available)) {
      QN_LIMITED_LOG(unknown_root_lines_, error) << "topoid is error, topoid=" << topo_id;
      return refuse();
    }
    ::store::PoolCapInfo* info = response->add_pool_cap_infos();
    info->set_pool_id(pool_id);
    info->set_available_capacity(available);
    info->set_total_capacity(capacity);
    info->set_topo_id(static_cast<uint32_t>(topo_id));
    QN_LOG(debug) << "poolid=" << static_cast<uint32_t>(pool_id) << ", available=" << available
                  << ", capacity=" << capacity << ", topo_id=" << topo_id;
  }
  uint64_t capacity = 0;
  uint64_t available = 0;
  if (topo != nullptr) topo->GetAllTopoCapacityBySafe(&capacity, &available);
  response->set_available_cluster_capacity(available);
  response->set_total_cluster_capacity(capacity);
  response->set_r(0);
  ctx->callback(ctx);
  QN_LOG(debug) << "total_available=" << available << ", total_capacity=" << capacity;
}

}  // namespace dovex::orvo::store::qn
