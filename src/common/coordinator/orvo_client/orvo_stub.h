// The one shared object behind a client of the key-value service backend: its
// options, the slot master stub with the shard router, the index server stubs
// per address and per slot, the timer of the slot view refresh and the queue
// of callbacks that the owner of the client runs through Completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/coordinator/orvo_client/kc_options.h"
#include "common/coordinator/orvo_client/km_master_stub.h"
#include "common/coordinator/orvo_client/slot_stub_map.h"
#include "common/coordinator/orvo_client/task_queue.h"
#include "common/coordinator/orvo_client/waits.h"
#include "common/error.h"
#include "common/executor.h"
#include "rpc/channel.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class KsServerStub;

// Shared by the client, its key-value and its watch component (and by calls
// in flight). Every operation but Init may be called from any thread once
// Init has succeeded.
class OrvoServiceStub {
 public:
  explicit OrvoServiceStub(Waits waits = {});
  // Stops the timer (a refresh in progress completes, scheduled ones are
  // dropped) and discards the queued tasks without running them.
  ~OrvoServiceStub();
  OrvoServiceStub(const OrvoServiceStub&) = delete;
  OrvoServiceStub& operator=(const OrvoServiceStub&) = delete;

  // Reads the options, finds the slot master leader among `master` (a list of
  // host:port items), loads the first slot view with its index server stubs
  // and starts the timer of the periodic refresh. Called once.
  common::Error Init(const std::string& master);
  // Fills the options from scope "kvclient" of the product's configuration
  // file "/etc/orvo/orvo.conf", not the file the program was started with
  // (the waits' time-outs override the channel's); returns 0.
  int LoadConfig();

  // Runs up to n queued tasks on the calling thread; returns how many ran.
  int Completion(int n) { return tasks_.Run(n); }
  TaskQueue& tasks() { return tasks_; }

  // The slot of key: the current view's first shard, the same for every key
  // (router::kNoSlot before a view).
  int32_t SlotOfKey(const std::string& key) const;
  // Version of the slot view requests are stamped with.
  int64_t view_version() const { return km_stub_ ? km_stub_->view_version() : 0; }
  // The channel for unary calls (or for watch streams) to the index server of
  // slot; empty when no index server stub serves the slot.
  std::shared_ptr<rpc::Channel> GetRpcChannelBySlot(int32_t slot) const;
  std::shared_ptr<rpc::Channel> GetStreamChannelBySlot(int32_t slot) const;

  // One slot view refresh on the calling thread: refused (with success) while
  // another runs or within refresh_min_gap of the last accepted one; the slot
  // master's error when it could not be reached in four attempts.
  common::Error UpdateShardView();
  // UpdateShardView, then again refresh_period later on the timer.
  void PeriodUpdateSlotView();
  // Queues one UpdateShardView on the timer and returns at once.
  void AsyncUpdateShardView();
  // Queues a refresh when code (either sign) means the slot view is stale:
  // 12308, 13103, 13122, 13331, 13336 or 13602.
  void HandleIOError(int code);

  KmMasterStub* km_stub() const { return km_stub_.get(); }
  const kc::Options& options() const { return options_; }
  const Waits& waits() const { return waits_; }
  // The stub of slot, or empty.
  std::shared_ptr<KsServerStub> ServerStubOfSlot(int32_t slot) const { return slot_stubs_.Find(slot); }

 private:
  // The index server stub of each address of the view, made or refreshed.
  void RefreshServerStubs();
  // Points every slot of the view at the stub of its server.
  void BindSlots();

  const Waits waits_;
  int64_t last_refresh_ms_ = 0;  // steady clock; 0: never
  std::atomic<bool> refreshing_{false};
  std::unique_ptr<KmMasterStub> km_stub_;
  std::atomic<int32_t> view_version_{0};  // low 32 bits of the last fully applied view
  SlotStubMap slot_stubs_;
  std::unordered_map<std::string, std::shared_ptr<KsServerStub>> server_stubs_;  // refresh thread only
  kc::Options options_;
  TaskQueue tasks_;
  std::unique_ptr<TimedExecutor> timer_;  // last: stopped first
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
