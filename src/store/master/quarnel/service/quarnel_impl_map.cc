// The master service's methods over pools and chunk distribution maps. They
// run on the RPC layer's threads, under the managers' per-pool locks, and never
// wait for the update thread.
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/error_code.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/env/wire_field.h"
#include "store/master/quarnel/env/peer_answer_share.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/service/processor.h"
#include "store/master/quarnel/service/quarnel_impl.h"

namespace dovex::orvo::store::qn {
namespace {

std::string Remote(google::protobuf::RpcController* controller) {
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  return cntl != nullptr ? cntl->remote_side().ToString() : std::string();
}

std::string Local(google::protobuf::RpcController* controller) {
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  return cntl != nullptr ? cntl->local_side().ToString() : std::string();
}

// The most an allocation's answer takes per chunk id (a varint of the packed
// field) and besides its ids and its map (r, the field's tag and length).
constexpr uint64_t kMaxChunkIdBytes = 10;
constexpr uint64_t kMaxAllocHeadBytes = 32;

// A request's pool id as the 8-bit id of the managers; false for 0 and for
// values above 255, which are never cut down to another pool.
bool RequestPoolId(uint32_t requested, uint8_t* pool_id) {
  if (requested == QN_INVALID_POOL_ID || requested >= QN_MAX_POOL_CNT) return false;
  *pool_id = static_cast<uint8_t>(requested);
  return true;
}

// The served map goes out as its bytes, the wire form of the map field,
// after the response's other fields: answers share the bytes made at its
// install instead of copying the map message by message (a pool of 4,096
// PGs answers every allocation with a map of a quarter of a MiB). Through
// the RPC layer the answer's frame takes them as they are; otherwise they
// are copied into the response as its last, unknown, field. `head` holds
// the bytes of that field before the map's: its tag and length and what
// comes first in it; `field_number` and `inner` are the field and what
// follows its tag and length.
void PutLastField(google::protobuf::RpcController* controller, google::protobuf::Message* response,
                  uint32_t field_number, const std::string& inner,
                  const std::shared_ptr<const std::string>& map_bytes) {
  std::string head;
  AppendLengthDelimitedHead(field_number, inner.size() + map_bytes->size(), &head);
  head += inner;
  auto* cntl = dynamic_cast<rpc::Controller*>(controller);
  if (cntl != nullptr &&
      cntl->AppendResponseBytes(std::make_shared<const std::string>(std::move(head)))) {
    cntl->AppendResponseBytes(map_bytes);
    return;
  }
  std::string* field = response->GetReflection()->MutableUnknownFields(response)->AddLengthDelimited(
      field_number);
  field->reserve(inner.size() + map_bytes->size());
  *field = inner;
  field->append(*map_bytes);
}

void PutServedMap(google::protobuf::RpcController* controller, const CDMapMgt::ServedMap& served,
                  ::store::ChunkDistributionMapResponse* response) {
  response->set_r(0);
  response->set_is_incremental(false);
  response->set_req_pool_cdmap_ver(served.version);
  response->clear_cdmap();
  PutLastField(controller, response, ::store::ChunkDistributionMapResponse::kCdmapFieldNumber, "",
               served.bytes);
}

void PutServedMap(google::protobuf::RpcController* controller, const CDMapMgt::ServedMap& served,
                  ::store::ChunkAllocResponse* response) {
  // The answer's map is a ChunkDistributionMapResponse of the version and
  // the map.
  ::store::ChunkDistributionMapResponse head;
  head.set_req_pool_cdmap_ver(served.version);
  std::string inner = head.SerializeAsString();
  AppendLengthDelimitedHead(::store::ChunkDistributionMapResponse::kCdmapFieldNumber,
                            served.bytes->size(), &inner);
  PutLastField(controller, response, ::store::ChunkAllocResponse::kCdmapRspFieldNumber, inner,
               served.bytes);
}

}  // namespace

void QuarnelServiceImpl::DealChunkDistributionMapRequest(
    google::protobuf::RpcController* controller, const ::store::ChunkDistributionMapRequest* request,
    ::store::ChunkDistributionMapResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard done_guard(done);
  LogReceivedCall(controller);
  response->set_is_incremental(false);
  response->set_req_pool_cdmap_ver(request->pool_cdmap_ver());
  uint8_t pool_id = QN_INVALID_POOL_ID;
  if (!RequestPoolId(request->pool_id(), &pool_id)) {
    QN_LIMITED_LOG(invalid_pool_lines_, info)
        << "Invalid pool(" << request->pool_id() << ") from " << Remote(controller)
        << error::QN_ERR_CDMAP_NOT_EXIST << ".";
    response->set_r(error::QN_ERR_CDMAP_NOT_EXIST);
    return;
  }
  // The request's version is compared with the served map's, read with the
  // map under one hold of the pool's lock, not with GetCDMapVerByPoolId's
  // counter: that runs one ahead while a newer map is being written, and a
  // peer asking with a version it was never sent must get the map.
  CDMapMgt::ServedMap served;
  int32_t ret = 0;
  if (!CDMapMgt::GetInstance().GetCDMap(request->pool_cdmap_ver(), pool_id, &served)) {
    ret = error::QN_ERR_CDMAP_NOT_EXIST;
  } else if (served.version == request->pool_cdmap_ver()) {
    ret = error::QN_ERR_QN_SAME_CDMAP_VERSION_REQUEST_NOT;
    QN_LOG(debug) << "pool(" << request->pool_id() << ") same version: " << served.version
                  << ", ret: " << ret;
  } else {
    PutServedMap(controller, served, response);
  }
  QN_LOG(debug) << "pool(" << request->pool_id() << ") get cdmap ret: " << ret << ".";
  response->set_r(ret);
}

void QuarnelServiceImpl::DealChunkAllocRequest(google::protobuf::RpcController* controller,
                                               const ::store::ChunkAllocRequest* request,
                                               ::store::ChunkAllocResponse* response,
                                               google::protobuf::Closure* done) {
  rpc::ClosureGuard done_guard(done);
  LogReceivedCall(controller);
  const uint32_t wanted = request->chunk_cnt();
  uint8_t pool_id = QN_INVALID_POOL_ID;
  if (!RequestPoolId(request->pool_id(), &pool_id)) {
    QN_LIMITED_LOG(invalid_pool_lines_, info)
        << "Invalid pool(" << request->pool_id() << ") from " << Remote(controller)
        << error::QN_ERR_POOL_NOT_EXIST << ".";
    response->set_r(error::QN_ERR_POOL_NOT_EXIST);
    return;
  }
  const uint32_t max_count =
      MasterConfig::GetInstance().Get(&common::Configs::qn_max_alloc_chunk_cnt);
  if (wanted > max_count) {
    static common::RatelimitState too_many_limit(5, 1);
    if (common::RatelimitRS(too_many_limit, "DealChunkAllocRequest", __LINE__)) {
      QN_LOG(info) << "Received request from " << Remote(controller) << " to "
                   << Local(controller) << " want chunk " << wanted
                   << ", but max count conf:" << max_count << ".";
    }
    response->set_r(error::QN_ERR_ALLOC_CHUNK_COUNT_GREATER_CONFIG_DEFAULT);
    return;
  }
  // The ids grow with the count asked (the map is shared, not built per
  // answer): sized before any is taken.
  if (!AnswerFitsPeerShare(controller, "DealChunkAllocRequest",
                           kMaxAllocHeadBytes + uint64_t{wanted} * kMaxChunkIdBytes)) {
    return;
  }
  CDMapMgt& maps = CDMapMgt::GetInstance();
  std::vector<uint64_t> ids;
  if (!maps.AllocChunkID(pool_id, wanted, &ids)) {
    static common::RatelimitState no_pool_limit(5, 1);
    if (common::RatelimitRS(no_pool_limit, "DealChunkAllocRequest", __LINE__)) {
      QN_LOG(info) << "Received request from " << Remote(controller) << " to "
                   << Local(controller) << " want chunk " << wanted << ", but pool("
                   << request->pool_id() << ") is not exist.";
    }
    response->set_r(error::QN_ERR_POOL_NOT_EXIST);
    return;
  }
  int32_t ret = 0;
  if (ids.empty()) {
    static common::RatelimitState none_limit(5, 1);
    if (common::RatelimitRS(none_limit, "DealChunkAllocRequest", __LINE__)) {
      QN_LOG(info) << "Received request from " << Remote(controller) << " to "
                   << Local(controller) << " alloc chunk failed.";
    }
    ret = error::QN_ERR_ALLOC_CHUNKS_FAILS;
  } else if (ids.size() < wanted) {
    static common::RatelimitState fewer_limit(5, 1);
    if (common::RatelimitRS(fewer_limit, "DealChunkAllocRequest", __LINE__)) {
      QN_LOG(info) << "Received request from " << Remote(controller) << " to "
                   << Local(controller) << " alloc chunk: " << wanted << ", return "
                   << ids.size() << ".";
    }
    ret = error::QN_ERR_ALLOC_CHUNKS_LESS_WANTED;
  }
  response->mutable_chunk_id()->Add(ids.begin(), ids.end());
  CDMapMgt::ServedMap served;
  if (maps.GetCDMap(request->pool_cdmap_ver(), pool_id, &served)) {
    PutServedMap(controller, served, response);
  }
  QN_LOG(debug) << "pool_id: " << request->pool_id() << ", chunk_cnt:" << wanted
                << ", response:" << ids.size() << ", ret: " << ret;
  response->set_r(ret);
}

void QuarnelServiceImpl::DealPoolListRequest(google::protobuf::RpcController* controller,
                                             const ::store::PoolListRequest* /*request*/,
                                             ::store::PoolListResponse* response,
                                             google::protobuf::Closure* done) {
  rpc::ClosureGuard done_guard(done);
  LogReceivedCall(controller);
  CDMapMgt& maps = CDMapMgt::GetInstance();
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    ::store::PoolInfo pool;
    if (maps.GetServedPool(static_cast<uint8_t>(id), &pool)) {
      *response->add_pool_infos() = std::move(pool);
    }
  }
  response->set_r(0);
}

void QuarnelServiceImpl::DealPoolCapRequest(google::protobuf::RpcController* controller,
                                            const ::store::PoolCapacityRequest* request,
                                            ::store::PoolCapacityResponse* response,
                                            google::protobuf::Closure* done) {
  LogReceivedCall(controller);
  PoolManager::GetInstance().GetPoolCapacityByPoolId(
      std::make_shared<RpcContext>(request, response, done, &Processor::callback, controller));
}

void QuarnelServiceImpl::DealAskRequest(google::protobuf::RpcController* /*controller*/,
                                        const ::store::AskQuarnelRequest* /*request*/,
                                        ::store::AskQuarnelResponse* response,
                                        google::protobuf::Closure* done) {
  rpc::ClosureGuard done_guard(done);
  CDMapMgt::VersionList versions;
  CDMapMgt::GetInstance().ListCDMapVersion(&versions);
  response->set_success(true);
  for (const auto& [pool_id, version] : versions) {
    ::store::CDMapInfo* info = response->add_cdmap_info();
    info->set_pool_id(pool_id);
    info->set_cdmap_ver(version.first);
    info->set_pool_ver(version.second);
  }
}

}  // namespace dovex::orvo::store::qn
