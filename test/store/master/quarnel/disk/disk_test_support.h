#pragma once

// The disk manager as the leader holds it, over fakes: a topology over an
// in-memory store (TopologyWorld, with its manual timer and inline update
// thread), a store for the disk view whose writes a test can hold, fail and
// count, and calls of the storage nodes' batches that record their answers.

#include <google/protobuf/service.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "master_etcd.pb.h"
#include "memory_coordination_client.h"
#include "quarnel.pb.h"
#include "store/master/common/db_client.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn::testing {

// The disk view `store` holds; version 0 and no disks when absent.
inline ::master_etcd::PDiskView StoredDiskView(ClientIntf& store) {
  std::string value, error;
  EXPECT_TRUE(store.LoadDataByKeyFromDB(kDiskViewKey, &value, &error)) << error;
  ::master_etcd::PDiskView view;
  EXPECT_TRUE(view.ParseFromString(value));
  return view;
}

// The store of the disk view: asynchronous writes complete at once, fail, or
// wait until the test releases them, in order.
class ScriptedStore : public DBClient {
 public:
  enum class Mode { kComplete, kFail, kHold };

  ScriptedStore() { SetClient(std::make_shared<dovex::orvo::testing::MemoryCoordinationClient>()); }

  void SaveRecordsToDB(RecordWrite write, RecordWriteDone done) override {
    ++writes;
    if (mode == Mode::kFail) return done(Refused());
    if (mode == Mode::kHold) {
      held_.push_back({std::move(write), std::move(done)});
      return;
    }
    DBClient::SaveRecordsToDB(std::move(write), std::move(done));
  }

  // Completes the oldest held write: stored and reported when ok.
  void Release(bool ok) {
    ASSERT_FALSE(held_.empty());
    Held held = std::move(held_.front());
    held_.pop_front();
    if (!ok) return held.done(Refused());
    DBClient::SaveRecordsToDB(std::move(held.write), std::move(held.done));
  }
  size_t held() const { return held_.size(); }

  // The stored disk view; version 0 and no disks when absent.
  ::master_etcd::PDiskView StoredView() { return StoredDiskView(*this); }

  Mode mode = Mode::kComplete;
  int writes = 0;  // asynchronous writes asked for

 private:
  static RecordWriteResult Refused() {
    RecordWriteResult result;
    result.code = -1;
    result.error = "injected failure";
    return result;
  }
  struct Held {
    RecordWrite write;
    RecordWriteDone done;
  };
  std::deque<Held> held_;
};

// A closure that runs `record` when the call completes.
class RecordAnswer : public google::protobuf::Closure {
 public:
  explicit RecordAnswer(std::function<void()> record) : record_(std::move(record)) {}
  void Run() override { record_(); }

 private:
  std::function<void()> record_;
};

// "ok" or the refusal's reason.
template <class Answer>
std::string AnswerText(const Answer& answer) {
  return answer.success() ? "ok" : answer.reason();
}

// One batch call: the request, the acknowledgement and whether (and how
// often) the call completed.
template <class Request, class Ack>
struct BatchCall {
  BatchCall() : done([this] { ++completions; }) {}
  bool answered() const { return completions == 1; }

  Request request;
  Ack ack;
  int completions = 0;
  RecordAnswer done;
};
using HeartbeatBatch = BatchCall<::store::BatchHeartbeatRequest, ::store::BatchHeartbeatAck>;
using BootstrapBatch = BatchCall<::store::BatchBootstrapRequest, ::store::BatchBootstrapAck>;
using RegisterBatch = BatchCall<::store::BatchRegisterDiskRequest, ::store::BatchRegisterDiskAck>;

// A registration record as a storage node fills it, with the addresses that
// TopologyWorld::Register gives its vdisks.
inline ::store::RegisterDiskRequest NodeRecord(const std::string& uuid, uint64_t disk_id = 0,
                                               const std::string& wwn = "wwn-1") {
  ::store::RegisterDiskRequest record;
  record.set_disk_uuid(uuid);
  record.set_disk_addr("127.0.0.2:7000");
  record.set_qna_addr("127.0.0.3:9000");
  record.set_disk_id(disk_id);
  record.set_qn_wwn(wwn);
  return record;
}

inline void AddHeartbeat(HeartbeatBatch* batch, uint32_t disk_id, uint64_t session,
                         uint64_t send_timestamp = 12345) {
  auto* req = batch->request.add_req();
  req->mutable_disk_info()->set_disk_id(disk_id);
  req->set_session_id(session);
  req->set_send_timestamp(send_timestamp);
}

inline void AddBootstrap(BootstrapBatch* batch, uint64_t disk_id, uint64_t stamp) {
  auto* req = batch->request.add_req();
  req->set_disk_id(disk_id);
  req->set_bootstrap_stamp(stamp);
}

// A started disk manager over a topology; the manager shares the topology's
// manual timer and inline update thread. A world over the stores of an
// earlier one is the next leader.
class DiskWorld {
 public:
  explicit DiskWorld(ScriptedStore* store = nullptr, TestStore* topology_store = nullptr)
      : DiskWorld(static_cast<ClientIntf*>(store != nullptr ? store : &own_store_),
                  topology_store) {
    scripted_ = store != nullptr ? store : &own_store_;
  }
  // Over another store of the disk view (store() is not offered).
  explicit DiskWorld(ClientIntf* store, TestStore* topology_store = nullptr)
      : topology(topology_store),
        store_(store),
        manager_(std::make_unique<DiskManager>(
            MasterEnv{&topology.timer, &topology.update, store_}, &topology.wrapper)) {}

  // Init, with the stored view loaded and the liveness check armed.
  void Start() { ASSERT_EQ(manager().Init(), 0); }
  // A new manager over the same store and topology, started: a restart.
  void Restart() {
    topology.timer.CancelAllEvents();
    manager_ = std::make_unique<DiskManager>(MasterEnv{&topology.timer, &topology.update, store_},
                                             &topology.wrapper);
    Start();
  }

  DiskManager& manager() { return *manager_; }
  ScriptedStore& store() { return *scripted_; }

  // One liveness pass (and the write it starts, when the store completes it).
  void Pass() { topology.timer.Advance(std::chrono::milliseconds(200)); }

  void Heartbeat(HeartbeatBatch* batch, const std::string& peer = "127.0.0.5:1") {
    manager().HandleHeartbeatRequest(&batch->request, &batch->ack, &batch->done, peer);
  }
  void Bootstrap(BootstrapBatch* batch, const std::string& peer = "127.0.0.5:1") {
    manager().HandleBootstrapRequest(&batch->request, &batch->ack, &batch->done, peer);
  }
  // Bootstraps one registered disk and completes the write: its session.
  uint64_t BringUp(uint32_t disk_id, uint64_t stamp = 1) {
    BootstrapBatch boot;
    AddBootstrap(&boot, disk_id, stamp);
    Bootstrap(&boot);
    Pass();
    EXPECT_TRUE(boot.answered());
    EXPECT_EQ(AnswerText(boot.ack.ack(0)), "ok");
    return boot.ack.ack(0).session_id();
  }
  QNDiskState StateOf(uint64_t disk_id) {
    const DataDisk* disk = manager().FindDisk(disk_id);
    return disk != nullptr ? disk->state() : DiskInit;
  }

  TopologyWorld topology;

 private:
  ScriptedStore own_store_;
  ClientIntf* store_;
  ScriptedStore* scripted_ = nullptr;  // null over another store
  std::unique_ptr<DiskManager> manager_;
};

// Bootstraps `disk` (boot stamp 5) with the view write holding it kept by
// `store` (a HeldStore): on return that write is the one pending.
template <class HeldStore>
void BootIntoAHeldWrite(DiskWorld& world, HeldStore& store, uint32_t disk, BootstrapBatch* boot) {
  store.Hold(true);
  AddBootstrap(boot, disk, 5);
  world.Bootstrap(boot);
  world.Pass();
  ASSERT_EQ(store.Pending().size(), 1u);
}

}  // namespace dovex::orvo::store::qn::testing
