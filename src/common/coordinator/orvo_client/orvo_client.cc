/*
 * Builds the orvo client around one service stub. NewClient starts the stub from the endpoints and
 * wraps it in an OrvoClient only once Init has succeeded; the key-value and watch components are
 * then made over that same stub, and Completion is passed on to it.
 */
#include "common/coordinator/orvo_client/orvo_client.h"

#include "common/coordinator/orvo_client/orvo_kv.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/orvo_watch.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

OrvoClient::OrvoClient(std::shared_ptr<OrvoServiceStub> stub) : stub_(std::move(stub)) {
  kv_ = std::make_unique<OrvoKV>(stub_);
  watcher_ = std::make_unique<OrvoWatch>(stub_);
}

OrvoClient::~OrvoClient() {
  ORVO_LOG(indexclient_logger, info) << "Destroy OrvoClient Instance!";
  // Gives up only this object's reference; OrvoKV stores its own, so the stub need not end here.
  stub_.reset();
}

std::shared_ptr<Election> OrvoClient::NewElection(const std::string&, int64_t) { return nullptr; }

int OrvoClient::Completion(int n) { return stub_->Completion(n); }

std::shared_ptr<Client> NewClient(const ClientConf& conf) { return NewClient(conf, Waits()); }

std::shared_ptr<Client> NewClient(const ClientConf& conf, const Waits& waits) {
  if (!conf.user.empty() || !conf.password.empty()) {
    ORVO_LOG(indexclient_logger, warning)
        << "the user and password of the client settings have no effect on the orvo backend";
  }
  auto stub = std::make_shared<OrvoServiceStub>(waits);
  common::Error err = stub->Init(conf.endpoints);
  // Init must succeed before the stub is handed on, because OrvoClient's constructor expects a
  // started one.
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "fail to init stub, error=" << err.Code()
                                        << " , message=" << err.Message();
    return nullptr;
  }
  return std::make_shared<OrvoClient>(std::move(stub));
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
