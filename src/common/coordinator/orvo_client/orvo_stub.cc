/*
 * Brings up the client's shared object and answers its slot and channel lookups. Init depends on
 * its order: the options come first because the master stub takes its channel option from them,
 * then the master stub that a refresh queries, then one refresh on the calling thread, and the
 * timer last. Lookups go from key to slot through the router and from slot to channel through
 * slot_stubs_, which the refresh fills.
 */
#include "common/coordinator/orvo_client/orvo_stub.h"

#include "common/coordinator/orvo_client/ks_server_stub.h"
#include "common/error_code.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

OrvoServiceStub::OrvoServiceStub(Waits waits) : waits_(waits) {}

OrvoServiceStub::~OrvoServiceStub() = default;

common::Error OrvoServiceStub::Init(const std::string& master) {
  ORVO_LOG(indexclient_logger, info) << "Init orvo service stub, master:" << master;
  LoadConfig();
  km_stub_ = std::make_unique<KmMasterStub>();
  common::Error err = km_stub_->Init(master, options_.channel_option);
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << " Init kv master stub failed:" << err.Message();
    return err;
  }
  ORVO_LOG(indexclient_logger, info) << "Init kv master stub Successfully";
  // Success here means that the master gave a view; an index server stub that failed to start is
  // only logged by the refresh, and its slots then have no channel.
  err = UpdateShardView();
  if (err.Code() != 0) return err;
  ORVO_LOG(indexclient_logger, info) << "Uptate ShardView Successfully";
  timer_ = NewTimer();
  if (const int rc = timer_->Start(); rc != 0) {
    ORVO_LOG(indexclient_logger, error) << "Error Init Timer for OrvoServiceStub code=" << rc;
    return common::Error(error::KC_ERR_CANNOT_INIT_KVCLIENT_SUCCESS);
  }
  // The refresh inside this call is refused when the one above was accepted less than
  // refresh_min_gap ago, but the next periodic run is scheduled either way.
  PeriodUpdateSlotView();
  return {};
}

int OrvoServiceStub::LoadConfig() {
  options_ = kc::LoadOptions();
  if (waits_.connect_timeout_ms > 0) options_.channel_option.connect_timeout_ms = waits_.connect_timeout_ms;
  if (waits_.timeout_ms > 0) options_.channel_option.timeout_ms = waits_.timeout_ms;
  ORVO_LOG(indexclient_logger, info) << "option [ km_endpoints: " << options_.km_endpoints
                                     << ", poll task num: " << options_.poll_task_num
                                     << ", connect_km_max_retry_num: " << options_.connect_km_max_retry_num
                                     << ", max thread inflight io numbers : " << options_.max_inflight_io_num
                                     << ", max thread inflight io bytes : " << options_.max_inflight_io_bytes
                                     << ", io_timeout: " << options_.io_timeout;
  return 0;
}

int32_t OrvoServiceStub::SlotOfKey(const std::string& key) const {
  router::ShardRouter* router = km_stub_ ? km_stub_->router() : nullptr;
  return router ? router->GetSlotByKey(key) : router::kNoSlot;
}

// Find returns a shared pointer, so the stub outlives this call even if a refresh unbinds the slot
// in the meantime.
std::shared_ptr<rpc::Channel> OrvoServiceStub::GetRpcChannelBySlot(int32_t slot) const {
  auto stub = slot_stubs_.Find(slot);
  return stub ? stub->rpc_channel() : nullptr;
}

std::shared_ptr<rpc::Channel> OrvoServiceStub::GetStreamChannelBySlot(int32_t slot) const {
  auto stub = slot_stubs_.Find(slot);
  return stub ? stub->stream_rpc_channel() : nullptr;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
