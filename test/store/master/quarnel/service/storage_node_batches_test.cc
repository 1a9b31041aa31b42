// A storage node's batches sent over the master service to a disk manager on
// fakes: the answers of a disk that refuses them, and the log they leave.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "disk_test_support.h"
#include "log_test_support.h"
#include "loopback_server.h"
#include "quarnel.pb.h"
#include "storage_node_client.h"
#include "store/master/common/leader_fence.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/service/quarnel_impl.h"

namespace dovex::orvo::store::qn::testing {
namespace {

using dovex::orvo::testing::LoopbackServer;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kStamp = 7;  // the boot the disk was brought up with

// One registered disk of a started disk manager, answered over the master
// service through the world's inline update thread.
class OneDiskWorld {
 public:
  OneDiskWorld()
      : service_(world_.topology.update, LeaderFence::GetInstance(), &world_.manager()),
        served_({&service_}) {
    world_.Start();
    disk_ = world_.topology.Register("u1");
  }

  bool ok() const { return served_.ok(); }
  DiskWorld& world() { return world_; }
  uint32_t disk() const { return disk_; }
  StorageNodeClient& node() { return node_; }

  // Moves the registered disk into the tree, under a host of a root.
  void Attach() {
    TopologyWorld& topology = world_.topology;
    const uint32_t root = topology.AddRoot("r1", kBucketHost);
    const uint32_t host = topology.AddHost("h1", root, kBucketRoot);
    std::unique_lock<std::shared_mutex> lock(topology.topo().rwlock());
    ASSERT_EQ(topology.wrapper.AttachVdiskNotSafe(disk_, host, kBucketHost), kTopoOk);
  }

  // Up with a session; then silent past its heartbeat time-out, one liveness
  // pass later it is persisting for down (or down, when the store completes).
  uint64_t BringUp() { return session_ = world_.BringUp(disk_, kStamp); }
  void TimeOut() {
    world_.manager().SetDiskDownTimeMs(disk_, session_, 100);
    world_.Pass();
  }
  // A bootstrap that the world sends itself, kept until its write ends.
  void StartBootstrap(uint64_t stamp) {
    AddBootstrap(&held_boot_, disk_, stamp);
    world_.Bootstrap(&held_boot_);
  }

  // The node's one-disk batches, sent as peers send them: the answer's text.
  // A heartbeat names the cluster `wwn` when it is not empty.
  std::string Heartbeat(const std::string& wwn = "") {
    ::store::BatchHeartbeatRequest batch;
    *batch.add_req() = StorageNodeClient::Beat(disk_, session_, 1);
    if (!wwn.empty()) {
      *batch.mutable_req(0)->mutable_register_info() =
          StorageNodeClient::Registration("u1", disk_, wwn);
    }
    ::store::BatchHeartbeatAck ack;
    std::string failure;
    if (!node_.Heartbeat(batch, &ack, &failure)) return "<failed: " + failure + ">";
    return ack.ack_size() == 1 ? AnswerText(ack.ack(0)) : "<no answer>";
  }
  std::string Bootstrap(uint64_t stamp) {
    ::store::BatchBootstrapRequest batch;
    *batch.add_req() = StorageNodeClient::Boot(disk_, stamp);
    ::store::BatchBootstrapAck ack;
    std::string failure;
    if (!node_.Bootstrap(batch, &ack, &failure)) return "<failed: " + failure + ">";
    return ack.ack_size() == 1 ? AnswerText(ack.ack(0)) : "<no answer>";
  }

 private:
  BootstrapBatch held_boot_;  // outlives the disk, which answers it when it goes
  DiskWorld world_;
  QuarnelServiceImpl service_;
  LoopbackServer served_;
  // What a batch answers decides these tests, never how long it took: a batch
  // of hundreds of entries logged at debug may take seconds on a crowded
  // machine (more under a sanitizer).
  StorageNodeClient node_{served_.address(), /*timeout_ms=*/120000};
  uint32_t disk_ = 0;
  uint64_t session_ = 0;
};

struct RefusalCase {
  const char* name;
  std::function<void(OneDiskWorld&)> reach;  // takes the disk to the state
  QNDiskState state;
  const char* heartbeat;  // the refusal of a heartbeat
  const char* bootstrap;  // of a bootstrap of a new boot; null: it is taken
};

// The refusal is the batch's only (so its last) answer, which completes the
// call. Also run under AddressSanitizer: a refusal that read the call after
// completing it would read freed memory.
TEST(StorageNodeBatchesTest, ARefusalThatEndsTheBatchAnswersTheNode) {
  QuarnelElection::GetInstance().GenWWN();
  using Mode = ScriptedStore::Mode;
  const RefusalCase cases[] = {
      {"down",
       [](OneDiskWorld& w) {
         w.BringUp();
         w.TimeOut();
         w.world().Pass();
       },
       DiskDown, "Disk In DiskDown State", nullptr},
      {"persisting for down",
       [](OneDiskWorld& w) {
         w.BringUp();
         w.world().store().mode = Mode::kHold;
         w.TimeOut();
       },
       PersistingForDown, "Disk In Persisting For DiskDown State",
       "Disk In Persisting For DiskDown State"},
      {"dead",  // a first bootstrap whose write failed
       [](OneDiskWorld& w) {
         w.world().store().mode = Mode::kFail;
         w.StartBootstrap(kStamp);
         w.world().Pass();
         w.world().store().mode = Mode::kComplete;
       },
       DiskDead, "Disk is In DeadState", nullptr},
      {"persisting for up",
       [](OneDiskWorld& w) {
         w.world().store().mode = Mode::kHold;
         w.StartBootstrap(kStamp);
         w.world().Pass();
       },
       PersistingForUp, "Disk already In PersistingForDiskUp, try again later",
       "Disk already In PersistingForDiskUp, try again later"},
      {"persisting for dead",
       [](OneDiskWorld& w) {
         w.BringUp();
         w.TimeOut();
         w.world().Pass();
         w.world().store().mode = Mode::kHold;
         w.world().manager().SetDiskDeadTimeMs(w.disk(), 0);
         w.world().Pass();
       },
       PersistingForDead, "Disk is In PersistingForDeadState, try again later",
       "Disk is In PersistingForDeadState, try again later"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneDiskWorld w;
    ASSERT_TRUE(w.ok());
    c.reach(w);
    ASSERT_EQ(w.world().StateOf(w.disk()), c.state);
    // Twice: the process lives on and answers the next batch alike.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(w.Heartbeat(), c.heartbeat);
    if (c.bootstrap != nullptr) {
      for (int round = 0; round < 2; ++round) EXPECT_EQ(w.Bootstrap(kStamp + 1), c.bootstrap);
    }
    EXPECT_EQ(w.world().StateOf(w.disk()), c.state);
  }
}

// A node of another cluster beats on and on: its heartbeats are answered, and
// the line that says so stays rare.
TEST(StorageNodeBatchesTest, HeartbeatsOfAnotherClusterAreLoggedAtALimitedRate) {
  QuarnelElection::GetInstance().GenWWN();
  OneDiskWorld w;
  ASSERT_TRUE(w.ok());
  w.BringUp();
  dovex::orvo::testing::LogCapture capture;
  constexpr int kBeats = 40;
  for (int i = 0; i < kBeats; ++i) ASSERT_EQ(w.Heartbeat("another-cluster"), "ok");
  int lines = 0;
  for (const auto& record : capture.Records()) {
    if (record.message.find("Wrong Quarnel WWN! ") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 3);  // one per window of seconds, however slow the machine
}

// A node sends batch after batch whose every entry causes a line (the records
// of heartbeats and registrations, a bootstrap of a boot already up): each
// kind of line keeps to its window's burst however many entries arrive, and
// the entries are still answered.
TEST(StorageNodeBatchesTest, LinesThatEveryEntryCausesAreLoggedAtALimitedRate) {
  QuarnelElection::GetInstance().GenWWN();
  constexpr int kBatches = 10;
  constexpr int kEntries = 500;
  constexpr char kWwn[] = "wwn-1";  // the world's cluster
  enum class Batch { kHeartbeat, kRegister, kBootstrap };
  // The disk id a registration record names: none, the world's disk's, or
  // the one id no disk may have.
  enum class Id { kNone, kTheDisk, kNoDisk };
  struct Case {
    const char* what;
    Batch batch;
    // The registration record of heartbeats and registrations: entry i of
    // batch b names the uuid `uuid` b "-" i (the disk's own, "u1", when
    // null), the id and the cluster.
    const char* uuid;
    Id id;
    const char* wwn;
    const char* line;  // a text of the line each entry causes
    int32_t window_secs;
    int32_t burst;
  };
  const Case cases[] = {
      {"heartbeats naming the disk's id under another uuid", Batch::kHeartbeat, "other-",
       Id::kTheDisk, kWwn, "has been assigned to another vdisk, please check Disk ID", 10, 20},
      {"heartbeats registering a new vdisk each", Batch::kHeartbeat, "new-", Id::kNone, kWwn,
       "registered successfully, disk ID: ", 10, 20},
      {"heartbeats whose registration is refused", Batch::kHeartbeat, "bad-", Id::kNoDisk, kWwn,
       " not registered: ", 10, 20},
      {"heartbeats of another cluster", Batch::kHeartbeat, nullptr, Id::kTheDisk, "another",
       "Wrong Quarnel WWN! ", 5, 1},
      {"registrations of the disk's uuid without its id", Batch::kRegister, nullptr, Id::kNone,
       kWwn, "registered successfully, disk ID: ", 10, 20},
      {"registrations of new vdisks", Batch::kRegister, "new-", Id::kNone, kWwn,
       "registered successfully, disk ID: ", 10, 20},
      {"registrations confirming the disk's id", Batch::kRegister, nullptr, Id::kTheDisk, kWwn,
       " already registered.", 10, 20},
      {"registrations of the disk's id under another cluster", Batch::kRegister, nullptr,
       Id::kTheDisk, "another", " may belong to another quarnel ", 10, 20},
      {"registrations of the disk's id under another uuid", Batch::kRegister, "other-",
       Id::kTheDisk, kWwn, "exist same vdisk_id: ", 10, 20},
      {"bootstraps of the boot that is up", Batch::kBootstrap, nullptr, Id::kTheDisk, kWwn,
       " response success", 10, 20},
  };
  const auto record = [](const Case& c, uint32_t disk, int b, int i) {
    const std::string uuid = c.uuid == nullptr
                                 ? "u1"
                                 : c.uuid + std::to_string(b) + "-" + std::to_string(i);
    const uint64_t id = c.id == Id::kNone ? 0 : c.id == Id::kTheDisk ? disk : 4294967295ull;
    return StorageNodeClient::Registration(uuid, id, c.wwn);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneDiskWorld w;
    ASSERT_TRUE(w.ok());
    w.Attach();
    const uint64_t session = w.BringUp();
    dovex::orvo::testing::LogCapture capture;
    const Clock::time_point start = Clock::now();
    for (int b = 0; b < kBatches; ++b) {
      std::string failure;
      if (c.batch == Batch::kHeartbeat) {
        ::store::BatchHeartbeatRequest batch;
        for (int i = 0; i < kEntries; ++i) {
          ::store::HeartbeatRequest* beat = batch.add_req();
          *beat = StorageNodeClient::Beat(w.disk(), session, i);
          *beat->mutable_register_info() = record(c, w.disk(), b, i);
        }
        ::store::BatchHeartbeatAck ack;
        ASSERT_TRUE(w.node().Heartbeat(batch, &ack, &failure)) << failure;
        ASSERT_EQ(ack.ack_size(), kEntries);
        EXPECT_EQ(AnswerText(ack.ack(kEntries - 1)), "ok");
      } else if (c.batch == Batch::kRegister) {
        ::store::BatchRegisterDiskRequest batch;
        for (int i = 0; i < kEntries; ++i) *batch.add_reqs() = record(c, w.disk(), b, i);
        ::store::BatchRegisterDiskAck ack;
        ASSERT_TRUE(w.node().Register(batch, &ack, &failure)) << failure;
        ASSERT_EQ(ack.acks_size(), kEntries);
      } else {
        ::store::BatchBootstrapRequest batch;
        for (int i = 0; i < kEntries; ++i) {
          *batch.add_req() = StorageNodeClient::Boot(w.disk(), kStamp);
        }
        ::store::BatchBootstrapAck ack;
        ASSERT_TRUE(w.node().Bootstrap(batch, &ack, &failure)) << failure;
        ASSERT_EQ(ack.ack_size(), kEntries);
        EXPECT_EQ(AnswerText(ack.ack(kEntries - 1)), "ok");
        EXPECT_EQ(ack.ack(kEntries - 1).session_id(), session);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int lines = 0;
    for (const auto& logged : capture.Records()) {
      if (logged.message.find(c.line) != std::string::npos) ++lines;
    }
    // A burst for every window the flood reached, however slow the machine.
    const int windows = static_cast<int>(seconds) / c.window_secs + 2;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, c.burst * windows)
        << kBatches * kEntries << " entries in " << seconds << " s";
  }
}

// A node names a disk id and bucket id near the top of the id space, in a
// registration or in a heartbeat's record: nothing is registered and the
// highest ids stay where they were, stored and in memory, so the next
// vdisk gets the next ids. The registration's refusal names the id and the
// highest one.
TEST(StorageNodeBatchesTest, IdsNamedFarAboveTheHighestAreRefusedAndRaiseNothing) {
  constexpr char kMaxIdsKey[] = "/qn/topo/maxbucketID&maxdiskID";
  constexpr uint64_t kFar = 4294967294u;
  for (const bool in_heartbeat : {false, true}) {
    SCOPED_TRACE(in_heartbeat ? "a heartbeat's record" : "a registration");
    OneDiskWorld w;  // its disk u1 holds disk id 1 and bucket id 1
    ASSERT_TRUE(w.ok());
    const std::string stored = w.world().topology.store().Get(kMaxIdsKey);
    ::store::RegisterDiskRequest evil = StorageNodeClient::Registration("evil-x", kFar, "wwn-1");
    evil.set_bucket_id(kFar);
    std::string failure;
    if (in_heartbeat) {
      const uint64_t session = w.BringUp();
      ::store::BatchHeartbeatRequest batch;
      *batch.add_req() = StorageNodeClient::Beat(w.disk(), session, 1);
      *batch.mutable_req(0)->mutable_register_info() = evil;
      ::store::BatchHeartbeatAck ack;
      ASSERT_TRUE(w.node().Heartbeat(batch, &ack, &failure)) << failure;
      EXPECT_EQ(AnswerText(ack.ack(0)), "ok");
    } else {
      ::store::BatchRegisterDiskRequest batch;
      *batch.add_reqs() = evil;
      ::store::BatchRegisterDiskAck ack;
      ASSERT_TRUE(w.node().Register(batch, &ack, &failure)) << failure;
      EXPECT_FALSE(ack.acks(0).success());
      EXPECT_EQ(ack.acks(0).disk_id(), 0u);
      EXPECT_EQ(ack.acks(0).reason(),
                "Vdisk evil-x not registered: disk id 4294967294 lies too far above 1, the "
                "highest disk id handed out: a storage node may name ids up to " +
                    std::to_string(1 + kNamedIdMargin));
    }
    Topology& topo = *w.world().topology.wrapper.GetTopo();
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    EXPECT_EQ(topo.FindDisk("evil-x"), 0u);
    EXPECT_EQ(topo.allocator().GetMaxDiskId(), 1u);
    EXPECT_EQ(topo.allocator().GetMaxBucketId(), 1u);
    EXPECT_EQ(w.world().topology.store().Get(kMaxIdsKey), stored);
  }
}

// A node's registration record whose texts pass their bounds, or are empty
// or blank, registers nothing, whether it comes in a registration or in a
// heartbeat: the registration's answer names the field, and the log shows
// the text cut and escaped, never a line of the node's own.
TEST(StorageNodeBatchesTest, RecordsWhoseTextsPassTheirBoundsRegisterNothing) {
  QuarnelElection::GetInstance().GenWWN();
  using Record = ::store::RegisterDiskRequest;
  struct Case {
    const char* what;
    std::function<void(Record*)> spoil;
    std::string reason;  // within the registration's answer; "": registered
  };
  const Case cases[] = {
      {"a uuid of 1 MiB", [](Record* r) { r->set_disk_uuid(std::string(1 << 20, 'u')); },
       "disk_uuid of 1048576 bytes is longer than 64"},
      {"an empty uuid", [](Record* r) { r->set_disk_uuid(""); }, "disk_uuid is empty"},
      {"a blank uuid", [](Record* r) { r->set_disk_uuid("   "); },
       "disk_uuid \"   \" holds a blank, a control character or a byte beyond ASCII"},
      {"a uuid holding a line of its own",
       [](Record* r) { r->set_disk_uuid("u-9\n[error] forged"); },
       "disk_uuid \"u-9\\x0a[error] forged\" holds a blank"},
      {"a disk address that is no address",
       [](Record* r) { r->set_disk_addr("not-an-address"); },
       "disk_addr \"not-an-address\" is not ip:port"},
      {"an agent address of 70,000 characters",
       [](Record* r) { r->set_qna_addr(std::string(70000, '1')); },
       "...(70000 bytes)\" is not ip:port"},
      {"a host name of 65 characters",
       [](Record* r) { r->set_host_name(std::string(65, 'h')); },
       "host_name of 65 bytes is longer than 64"},
      {"a uuid and a host name at their bound",
       [](Record* r) {
         r->set_disk_uuid(std::string(64, 'u'));
         r->set_host_name(std::string(64, 'h'));
       },
       ""},
  };
  for (const Case& c : cases) {
    for (const bool in_heartbeat : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (in_heartbeat ? " in a heartbeat" : " registered"));
      OneDiskWorld w;  // its disk u1 is the only one
      ASSERT_TRUE(w.ok());
      Record record = StorageNodeClient::Registration("new-vdisk", 0, "wwn-1");
      c.spoil(&record);
      dovex::orvo::testing::LogCapture capture;
      std::string failure;
      if (in_heartbeat) {
        ::store::BatchHeartbeatRequest batch;
        *batch.add_req() = StorageNodeClient::Beat(w.disk(), 0, 1);
        *batch.mutable_req(0)->mutable_register_info() = record;
        ::store::BatchHeartbeatAck ack;
        ASSERT_TRUE(w.node().Heartbeat(batch, &ack, &failure)) << failure;
      } else {
        ::store::BatchRegisterDiskRequest batch;
        *batch.add_reqs() = record;
        ::store::BatchRegisterDiskAck ack;
        ASSERT_TRUE(w.node().Register(batch, &ack, &failure)) << failure;
        ASSERT_EQ(ack.acks_size(), 1);
        if (c.reason.empty()) {
          EXPECT_TRUE(ack.acks(0).success()) << ack.acks(0).reason();
        } else {
          EXPECT_FALSE(ack.acks(0).success());
          EXPECT_EQ(ack.acks(0).disk_id(), 0u);
          EXPECT_NE(ack.acks(0).reason().find(c.reason), std::string::npos)
              << ack.acks(0).reason();
        }
      }
      {
        Topology& topo = *w.world().topology.wrapper.GetTopo();
        std::shared_lock<std::shared_mutex> lock(topo.rwlock());
        EXPECT_EQ(topo.CountDisks(), c.reason.empty() ? 2u : 1u);
      }
      bool refusal_logged = c.reason.empty();
      for (const auto& logged : capture.Records()) {
        EXPECT_LT(logged.message.size(), 2048u) << logged.message.substr(0, 200);
        EXPECT_EQ(logged.message.find("\n[error]"), std::string::npos) << logged.message;
        refusal_logged |= logged.message.find(" refused: ") != std::string::npos;
      }
      EXPECT_TRUE(refusal_logged);
    }
  }
}

// A node may leave its agent address out: its disk's agent is then at the
// disk's address, as a stored disk without one loads, and the node's later
// records, which leave it out too, are its own.
TEST(StorageNodeBatchesTest, ARecordWithoutAnAgentAddressNamesTheDiskAddress) {
  QuarnelElection::GetInstance().GenWWN();
  OneDiskWorld w;
  ASSERT_TRUE(w.ok());
  ::store::BatchRegisterDiskRequest batch;
  *batch.add_reqs() = StorageNodeClient::Registration("new-vdisk", 0, "wwn-1");
  batch.mutable_reqs(0)->set_qna_addr("");
  uint64_t disk_id = 0;
  for (const char* step : {"registered", "confirmed"}) {
    ::store::BatchRegisterDiskAck ack;
    std::string failure;
    ASSERT_TRUE(w.node().Register(batch, &ack, &failure)) << failure;
    ASSERT_EQ(ack.acks_size(), 1);
    EXPECT_TRUE(ack.acks(0).success()) << step << ": " << ack.acks(0).reason();
    if (disk_id == 0) disk_id = ack.acks(0).disk_id();
    EXPECT_EQ(ack.acks(0).disk_id(), disk_id) << step;
  }
  Topology& topo = *w.world().topology.wrapper.GetTopo();
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  const Disk* disk = topo.FindDiskById(static_cast<uint32_t>(disk_id));
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->qna_addr, "127.0.0.2:7000");
}

// A second node names an attached disk's uuid, with its disk id or without,
// from addresses of its own: it is refused, in a registration and in a
// heartbeat's record, and the disk keeps the host name its own node gave;
// the own node is confirmed as before.
TEST(StorageNodeBatchesTest, AnotherNodeCannotClaimARegisteredDisk) {
  QuarnelElection::GetInstance().GenWWN();
  OneDiskWorld w;
  ASSERT_TRUE(w.ok());
  w.Attach();
  const uint64_t session = w.BringUp();
  // The own node's addresses are those the world registered the disk with.
  const ::store::RegisterDiskRequest own =
      StorageNodeClient::Registration("u1", w.disk(), "wwn-1", "node-1");
  ::store::RegisterDiskRequest claimant = own;
  claimant.set_host_name("intruder");
  claimant.set_disk_addr("127.0.0.9:7000");
  claimant.set_qna_addr("127.0.0.9:9000");
  const auto register_record = [&](const ::store::RegisterDiskRequest& record) {
    ::store::BatchRegisterDiskRequest batch;
    *batch.add_reqs() = record;
    ::store::BatchRegisterDiskAck ack;
    std::string failure;
    EXPECT_TRUE(w.node().Register(batch, &ack, &failure)) << failure;
    return ack.acks_size() == 1 ? ack.acks(0) : ::store::RegisterDiskAck();
  };
  const auto beat_with = [&](const ::store::RegisterDiskRequest& record) {
    ::store::BatchHeartbeatRequest batch;
    *batch.add_req() = StorageNodeClient::Beat(w.disk(), session, 1);
    *batch.mutable_req(0)->mutable_register_info() = record;
    ::store::BatchHeartbeatAck ack;
    std::string failure;
    EXPECT_TRUE(w.node().Heartbeat(batch, &ack, &failure)) << failure;
    return ack.ack_size() == 1 ? AnswerText(ack.ack(0)) : "<no answer>";
  };
  const auto host_name = [&] {
    Topology& topo = *w.world().topology.wrapper.GetTopo();
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    const Disk* disk = topo.GetBucketByDiskIdNotSafe(w.disk());
    return disk != nullptr ? disk->hostname : "<no disk>";
  };
  ASSERT_TRUE(register_record(own).success());
  ASSERT_EQ(host_name(), "node-1");

  const std::string refusal = "Vdisk u1 (disk ID " + std::to_string(w.disk()) +
                              ") belongs to the node at 127.0.0.2:7000, agent 127.0.0.3:9000, "
                              "not to one at 127.0.0.9:7000, agent 127.0.0.9:9000";
  for (const uint64_t named_id : {uint64_t{w.disk()}, uint64_t{0}}) {
    SCOPED_TRACE("naming disk id " + std::to_string(named_id));
    claimant.set_disk_id(named_id);
    const ::store::RegisterDiskAck ack = register_record(claimant);
    EXPECT_FALSE(ack.success());
    EXPECT_EQ(ack.disk_id(), 0u);
    EXPECT_EQ(ack.reason(), refusal);
  }
  claimant.set_disk_id(w.disk());
  EXPECT_EQ(beat_with(claimant), "ok");  // the disk's own beat, whoever sent it
  EXPECT_EQ(host_name(), "node-1");

  EXPECT_EQ(beat_with(own), "ok");
  const ::store::RegisterDiskAck again = register_record(own);
  EXPECT_TRUE(again.success()) << again.reason();
  EXPECT_EQ(again.disk_id(), w.disk());
  EXPECT_EQ(host_name(), "node-1");
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
