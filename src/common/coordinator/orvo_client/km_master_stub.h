// The key-value client's connection to the slot master ("kvmaster"): finds the
// leader among the configured slot masters, keeps one channel to it and
// applies the slot views it hands out to the shard router.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/coordinator/orvo_client/kc_options.h"
#include "common/error.h"
#include "common/router/shard_router.h"
#include "rpc/channel.h"

namespace slotmasterpb {
class DiscoveryService_Stub;
}

namespace dovex::orvo::common::coordinator::orvoclient {

class LeaderDiscovery;

// Init, InitKvMasterChannel and UpdateRouter run on one thread at a time (the
// start-up thread, then the view refresh). view_version and router may be
// read from any thread.
class KmMasterStub {
 public:
  KmMasterStub();
  ~KmMasterStub();
  KmMasterStub(const KmMasterStub&) = delete;
  KmMasterStub& operator=(const KmMasterStub&) = delete;

  // Takes the channel time-outs, parses the address list (see ParseKmAddrs)
  // and returns InitKvMasterChannel's result.
  common::Error Init(const std::string& addr_text, const network::ManageChannelOption& option);
  // Success at once when the leader channel is usable. Otherwise asks every
  // slot master for the leader at once and waits until a leader is named and
  // every query has completed, for at most 1.1 times the call time-out; then
  // opens the channel to the first leader named. -13213 without a leader.
  common::Error InitKvMasterChannel();
  // Fetches the slot view from the leader and applies it when it is newer
  // than the applied one (an older one is refused with an error line; both
  // return success). A failed call or the answer 13212 (not the leader) makes
  // the next InitKvMasterChannel look for the leader again.
  common::Error UpdateRouter();

  // The router's server of slot: success, or -1 when the view has none (or
  // before the first view).
  common::Error GetSingleSlotView(int32_t slot, std::string* server) const;
  // A copy of the router's table with its size and version; -13332 before the
  // first view.
  common::Error GetAllSlotsView(int64_t* version, int32_t* count,
                                std::unordered_map<int32_t, std::string>* slots) const;

  // Version of the last applied view; 0 before the first.
  int64_t view_version() const { return view_version_.load(std::memory_order_acquire); }
  // The index server addresses of the last applied view, in its order. Read
  // only on the thread that runs UpdateRouter.
  const std::vector<std::string>& server_addrs() const { return server_addrs_; }
  // Null until the first view answer; then lives as long as this stub.
  router::ShardRouter* router() const { return router_.load(std::memory_order_acquire); }
  const std::vector<std::string>& km_addrs() const { return km_addrs_; }

 private:
  rpc::ChannelOptions channel_options_;
  std::vector<std::string> km_addrs_;
  std::shared_ptr<LeaderDiscovery> discovery_;  // shared with the queries in flight
  std::unique_ptr<rpc::Channel> leader_channel_;
  std::unique_ptr<slotmasterpb::DiscoveryService_Stub> discovery_stub_;
  std::string leader_addr_;
  bool channel_ready_ = false;
  std::atomic<int64_t> view_version_{0};
  std::vector<std::string> server_addrs_;
  std::atomic<router::ShardRouter*> router_{nullptr};  // owned
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
