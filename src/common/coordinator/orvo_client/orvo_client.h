// Entry point of the key-value service backend ("orvo"): the coordination
// API over the product's own key-value cluster (its slot masters and index
// servers). It offers key-value operations and key watches with
// notifications; no transactions, leases, locks or elections.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/orvo_client/waits.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class OrvoServiceStub;

// Holds the service stub that its key-value and watch components share.
// Watch and notification callbacks run only inside Completion, so a program
// that uses them calls Completion regularly.
class OrvoClient : public Client {
 public:
  // stub has been started (its Init succeeded).
  explicit OrvoClient(std::shared_ptr<OrvoServiceStub> stub);
  ~OrvoClient() override;

  // No elections here: empty.
  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) override;
  // Runs up to n queued watch and notification callbacks on this thread;
  // returns how many ran.
  int Completion(int n) override;

 private:
  std::shared_ptr<OrvoServiceStub> stub_;
};

// The factory of backend type "orvo". conf.endpoints lists the slot masters
// (host:port items separated by ',' or ';'); the other settings have no
// effect on this backend (a warning says so when a user or password is set).
// Blocks until the slot master leader is found and the first slot view is
// loaded; empty, with an error line, when that fails.
std::shared_ptr<Client> NewClient(const ClientConf& conf);
// The same with the backend's waits given (tests shorten them).
std::shared_ptr<Client> NewClient(const ClientConf& conf, const Waits& waits);

}  // namespace dovex::orvo::common::coordinator::orvoclient
