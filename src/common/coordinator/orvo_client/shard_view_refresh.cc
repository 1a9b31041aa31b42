// The slot view refresh of OrvoServiceStub: keeps the per-slot index server
// stubs in step with the slot master's view.
#include <chrono>

#include "common/coordinator/orvo_client/ks_server_stub.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/error_code.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

// Slot master attempts of one refresh.
constexpr int kRefreshAttempts = 4;

// The steady clock does not jump when the system time is set, so the gap between refreshes stays a
// true interval.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Codes that say the client's slot view is stale.
bool MeansStaleView(int code) {
  // The sign is dropped because callers pass both positive constants and codes as a server sent
  // them: -13602 and 13602 land on the same case.
  switch (code < 0 ? -code : code) {
    case error::APPEND_ERR_CONNECT_FAIL:
    case error::KVS_ERR_NOT_RESPONSIBLE_SUBQUEUE:
    case error::KVS_ERR_SLOT_ALREADY_CLOSED:
    case error::KC_ERR_SLOT_VIEW_NOT_MATCH:
    case error::KC_ERR_BRPC_CNTL_FAIL:
    case error::IDX_ERR_SHARD_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

}  // namespace

common::Error OrvoServiceStub::UpdateShardView() {
  bool idle = false;
  // Only the thread that turns the flag from false to true goes on. The flag also guards
  // last_refresh_ms_ and server_stubs_, which have no lock of their own, so they must not be
  // touched outside this section.
  if (!refreshing_.compare_exchange_strong(idle, true)) {
    ORVO_LOG(indexclient_logger, info) << "UpdateShardView task is already running";
    return {};
  }
  // Clears the flag on each way out below, the early returns included; a flag left set would turn
  // every later refresh away.
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clear_on_exit{refreshing_};

  const int64_t now = NowMs();
  ORVO_LOG(indexclient_logger, debug) << "last update time_ms=" << last_refresh_ms_ << ", current=" << now;
  // With a last refresh at 5000 and a gap of 1000, a call at 5999 is refused and one at 6000 is
  // accepted. The test for 0 lets the first refresh through whatever the clock reads.
  if (last_refresh_ms_ != 0 && last_refresh_ms_ + waits_.refresh_min_gap.count() > now) {
    ORVO_LOG_LIMIT(indexclient_logger, info, 1, 1)
        << "UpdateShardView refuse, The task is executing too frequently(once per second)";
    return {};
  }
  // Stamped before the master is asked, so a refresh that fails also holds off the next one for
  // the gap.
  last_refresh_ms_ = now;
  ORVO_LOG(indexclient_logger, debug) << "Begin update shard view";

  const int64_t old_version = km_stub_->view_version();
  common::Error err;
  // Each attempt sets up the master channel again, also when only UpdateRouter failed the last
  // time. The attempts follow each other without a pause, and err keeps the result of the last
  // one.
  for (int retry = 0; retry < kRefreshAttempts; ++retry) {
    err = km_stub_->InitKvMasterChannel();
    if (err.Code() == 0) {
      err = km_stub_->UpdateRouter();
    } else {
      ORVO_LOG(indexclient_logger, warning) << "InitKvMasterChannel Failed, message:" << err.Message()
                                            << ", retry InitKvMasterChannel, retry_num=" << retry;
    }
    if (err.Code() == 0) break;
  }
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "Update router Failed, message:" << err.Message();
    return err;
  }

  // Done before the versions are compared, so known servers get their maps updated even when the
  // view itself has not changed.
  RefreshServerStubs();
  // Binding is skipped only when the old version is positive, fits in 32 bits and equals the new
  // one. An old version of 0 therefore leads to a full binding.
  const int32_t old_low = static_cast<int32_t>(old_version);
  if (old_low > 0 && static_cast<int64_t>(old_low) == km_stub_->view_version()) {
    ORVO_LOG(indexclient_logger, info) << "Needn't update. Shard view version is equal :" << old_low;
    return {};
  }
  BindSlots();
  view_version_.store(static_cast<int32_t>(km_stub_->view_version()));
  ORVO_LOG(indexclient_logger, debug) << "End update slot view";
  return {};
}

// Runs only inside UpdateShardView, whose flag keeps a second thread away from server_stubs_.
void OrvoServiceStub::RefreshServerStubs() {
  const std::vector<std::string> addrs = km_stub_->server_addrs();
  ORVO_LOG(indexclient_logger, info) << "Server list size = " << addrs.size();
  for (const std::string& addr : addrs) {
    auto found = server_stubs_.find(addr);
    if (found != server_stubs_.end()) {
      found->second->UpdateShardSubQueueMap();  // logs its own failures; the old map stays
      continue;
    }
    auto stub = std::make_shared<KsServerStub>(addr);
    common::Error err = stub->Init(options_);
    if (err.Code() != 0) {
      ORVO_LOG(indexclient_logger, error) << "Init Server Stub failed: ret_code = " << err.Code()
                                          << " Message = " << err.Message();
      // The failed stub is not stored, so the next accepted refresh that still lists this address
      // makes a new one.
      continue;
    }
    server_stubs_.emplace(addr, std::move(stub));
  }
}

void OrvoServiceStub::BindSlots() {
  const std::unordered_map<int32_t, std::string> view = km_stub_->router()->slot_servers();
  for (const auto& [slot, addr] : view) {
    // True means that the slot already points at a stub with the right address. Otherwise the old
    // entry goes first, since InsertIfAbsent would not replace it; until the insert below, lookups
    // of this slot find nothing. The lambda names addr in an init-capture because C++17 does not
    // let a lambda capture a structured binding directly.
    const bool bound = slot_stubs_.EraseUnless(
        slot, [&addr = addr](const KsServerStub& stub) { return stub.server_addr() == addr; });
    if (bound) continue;
    auto found = server_stubs_.find(addr);
    if (found == server_stubs_.end()) {
      // The slot is left without an entry here, so requests to it get no channel.
      ORVO_LOG(indexclient_logger, error) << "No Stub found for server " << addr;
      continue;
    }
    slot_stubs_.InsertIfAbsent(slot, found->second);
  }
  // A slot that left the view keeps its stub: keys go to the view's first
  // shard, which is always one of its slots.
}

// The refresh result is ignored on purpose of the schedule: a failed or refused refresh still
// queues its successor, and a single failure does not end the cycle.
void OrvoServiceStub::PeriodUpdateSlotView() {
  ORVO_LOG(indexclient_logger, debug) << "Begin period update slot view";
  UpdateShardView();
  // The period counts from the end of this refresh, so a slow one delays the next instead of
  // overlapping it.
  timer_->DoExecuteAt("", 0, std::chrono::steady_clock::now() + waits_.refresh_period,
                      [this] { PeriodUpdateSlotView(); });
}

void OrvoServiceStub::AsyncUpdateShardView() {
  ORVO_LOG(indexclient_logger, info) << "Handle AsyncUpdateShardView:";
  // Without a timer, before Init has made it, the request is dropped. Many failing calls may queue
  // many refreshes; the running flag and the minimum gap turn the surplus ones into quick returns.
  if (timer_) timer_->DoExecuteAt("", 0, std::chrono::steady_clock::now(), [this] { UpdateShardView(); });
}

void OrvoServiceStub::HandleIOError(int code) {
  if (!MeansStaleView(code)) return;
  ORVO_LOG(indexclient_logger, info) << "Handle Io  async update indexview:" << code;
  AsyncUpdateShardView();
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
