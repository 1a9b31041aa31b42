// Disk management against a leader on a real etcd, as storage nodes and
// operators reach it: registration, bootstrap and heartbeat batches over the
// master service, the stored disk view, liveness, a restarted leader, and the
// disk commands of the console.
#include <chrono>
#include <iostream>
#include <tuple>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "master_etcd.pb.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

// Serialized PDiskView: a version and one entry for each disk in the view.
constexpr char kViewKey[] = "/qn/diskview";

// (disk id, state, session) of each stored entry.
using Entry = std::tuple<uint64_t, ::master_etcd::PDiskState, uint64_t>;

// Besides the emptied store, the tests share node_, the client through which Register, Bootstrap
// and Heartbeat reach the leader. StartLeader sets it and Stop clears it, so those helpers may be
// called only between the two.
class DiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      // Ends SetUp at once, so neither the clearing of the keys nor the test body runs.
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  // Starts a master with the given settings and points node_ at its address. After a restart the
  // helpers therefore talk to the new leader without further setup.
  std::unique_ptr<MasterProcess> StartLeader(std::vector<std::string> config_lines = {}) {
    MasterProcess::Options options;
    options.config_lines = std::move(config_lines);
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    // A function that returns a value cannot use ASSERT, so a failed start is recorded here and
    // the null is left for the caller to check.
    EXPECT_NE(master, nullptr) << failure;
    if (master != nullptr) node_ = std::make_unique<StorageNodeClient>(master->address());
    return master;
  }
  // Also drops the client, which belongs to the stopped master's address. The helpers dereference
  // node_ unchecked, so the next StartLeader has to come before any further call to them.
  void Stop(std::unique_ptr<MasterProcess>& master) {
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
    node_.reset();
  }

  ::store::RegisterDiskAck Register(::store::RegisterDiskRequest request) {
    ::store::BatchRegisterDiskRequest batch;
    *batch.add_reqs() = std::move(request);
    ::store::BatchRegisterDiskAck ack;
    std::string failure;
    // Checks only that the call itself went through. A refusal by the leader arrives as a normal
    // ack with a reason, which the tests judge for themselves.
    EXPECT_TRUE(node_->Register(batch, &ack, &failure)) << failure;
    EXPECT_EQ(ack.acks_size(), 1);
    // With any other count, acks(0) could be out of range, so a default ack is returned and the
    // test goes on with a failure already recorded.
    return ack.acks_size() == 1 ? ack.acks(0) : ::store::RegisterDiskAck();
  }
  ::store::BootstrapAck Bootstrap(uint64_t disk_id, uint64_t stamp) {
    ::store::BatchBootstrapRequest batch;
    *batch.add_req() = StorageNodeClient::Boot(disk_id, stamp);
    ::store::BatchBootstrapAck ack;
    std::string failure;
    // As with registration, a refused boot still counts as a completed call; its reason is in the
    // ack.
    EXPECT_TRUE(node_->Bootstrap(batch, &ack, &failure)) << failure;
    EXPECT_EQ(ack.ack_size(), 1);
    return ack.ack_size() == 1 ? ack.ack(0) : ::store::BootstrapAck();
  }
  ::store::HeartbeatAck Heartbeat(uint32_t disk_id, uint64_t session, uint64_t sent = 12345) {
    ::store::BatchHeartbeatRequest batch;
    *batch.add_req() = StorageNodeClient::Beat(disk_id, session, sent);
    ::store::BatchHeartbeatAck ack;
    std::string failure;
    // The tests that expect refusals rely on this passing for them too: a wrong session or an
    // unknown disk is told in the ack, not by a failed call.
    EXPECT_TRUE(node_->Heartbeat(batch, &ack, &failure)) << failure;
    EXPECT_EQ(ack.ack_size(), 1);
    return ack.ack_size() == 1 ? ack.ack(0) : ::store::HeartbeatAck();
  }

  // Reads the view from etcd instead of asking the leader, so it shows what has been persisted.
  // Entries keep their stored order; tests that look at element 0 have only one disk in the view.
  static std::vector<Entry> StoredView(uint64_t* version = nullptr) {
    ::master_etcd::PDiskView view;
    EXPECT_TRUE(view.ParseFromString(TestLeader::Stored(kViewKey)));
    if (version != nullptr) *version = view.version();
    std::vector<Entry> entries;
    for (const auto& e : view.disk_info()) {
      entries.emplace_back(e.disk_id(), e.disk_state(), e.session_id());
    }
    return entries;
  }

  std::unique_ptr<StorageNodeClient> node_;
};

// Ids and versions build up through the whole test, so its blocks cannot be reordered: u1 becomes
// disk 1 and u3 disk 2, only disk 1 is booted, and the restarted leader is then checked against
// the view left by that boot.
TEST_F(DiskServiceTest, RegisterBootstrapHeartbeatAndARestartedLeader) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  // Read from the store because later registrations must present it and the acks must return it.
  const std::string wwn = TestLeader::Stored("/qn/qn_wwn");
  ASSERT_FALSE(wwn.empty());

  // Registration.
  for (int round = 0; round < 2; ++round) {  // again: the same id
    const auto ack = Register(StorageNodeClient::Registration("u1", 0, "", "h1"));
    EXPECT_EQ(ack.disk_id(), 1u);
    EXPECT_TRUE(ack.success());
    EXPECT_EQ(ack.reason(), "Success");
    EXPECT_EQ(ack.qn_wwn(), wwn);
    EXPECT_EQ(ack.disk_uuid(), "u1");
  }
  // The uuid and disk id are the registered ones, so only the foreign wwn can be the cause of this
  // refusal. A refused registration reports disk id 0.
  auto ack = Register(StorageNodeClient::Registration("u1", 1, "other"));
  EXPECT_EQ(ack.disk_id(), 0u);
  EXPECT_FALSE(ack.success());
  EXPECT_EQ(ack.reason(), "Current Vdisk may belong to another quarnel:" + wwn);
  // The right wwn, but id 1 already belongs to u1; the reason names the disk that holds it.
  ack = Register(StorageNodeClient::Registration("u2", 1, wwn));
  EXPECT_EQ(ack.disk_id(), 0u);
  EXPECT_EQ(ack.reason(), "Disk ID 1 has been assigned to another vdisk: u1");
  // A node that names no disk id gets both ids allocated, whatever bucket id
  // it sends (here the bucket of u1's disk).
  auto unnamed = StorageNodeClient::Registration("u3", 0, wwn);
  unnamed.set_bucket_id(1);
  ack = Register(unnamed);
  EXPECT_TRUE(ack.success()) << ack.reason();
  // Id 2 follows directly on u1's id 1, so neither the repeated registration nor the two refused
  // ones used up an id.
  EXPECT_EQ(ack.disk_id(), 2u);

  // Bootstrap on a fresh view.
  auto boot = Bootstrap(1, 77);
  EXPECT_TRUE(boot.success()) << boot.reason();
  EXPECT_EQ(boot.session_id(), 1u);
  EXPECT_EQ(boot.master_version(), 1000u);
  EXPECT_EQ(boot.master_name(), "127.0.0.1:9001");
  uint64_t version = 0;
  // Disk 2 is registered but absent here: a disk enters the view by its boot, not by its
  // registration.
  EXPECT_EQ(StoredView(&version), (std::vector<Entry>{{1, ::master_etcd::UP, 1}}));
  EXPECT_EQ(version, 1u);
  // The same stamp again counts as a repeat of the same boot, so a node that missed the answer
  // gets its session 1 back.
  EXPECT_EQ(Bootstrap(1, 77).session_id(), 1u);
  // Another stamp means another boot, which is refused as long as the disk is up; session 0 goes
  // with the refusal.
  boot = Bootstrap(1, 78);
  EXPECT_FALSE(boot.success());
  EXPECT_EQ(boot.session_id(), 0u);
  EXPECT_EQ(boot.reason(), "Disk already In DiskUp and bootstrap_stamp not match, try again");
  // A disk id nobody registered gets no record.
  boot = Bootstrap(5, 1);
  // Ids 1 and 2 are the only ones handed out so far.
  EXPECT_EQ(boot.reason(), "Disk ID 5 is not registered, register it first");
  EXPECT_TRUE(leader->WaitForOutput("bootstrap of disk 5 refused", TestLeader::kDeadline));

  // Heartbeats.
  auto beat = Heartbeat(1, 1, 12345);
  EXPECT_TRUE(beat.success()) << beat.reason();
  // The sender's timestamp comes back unchanged.
  EXPECT_EQ(beat.send_timestamp(), 12345u);
  EXPECT_EQ(beat.disk_id(), 1u);
  // Disk 1 holds session 1, so a beat with session 2 is refused even though the disk is up. Disk
  // 99 is not in the view at all and gets a different reason.
  EXPECT_EQ(Heartbeat(1, 2).reason(), "SessionId not match");
  EXPECT_EQ(Heartbeat(99, 1).reason(), "Disk not Exist In DiskView");
  ::store::BatchHeartbeatAck empty;
  // A batch without beats is a successful call with an empty answer, not an error.
  ASSERT_TRUE(node_->Heartbeat(::store::BatchHeartbeatRequest(), &empty));
  EXPECT_EQ(empty.ack_size(), 0);
  EXPECT_EQ(empty.cdmap_info_size(), 0);

  // A down check of the disk's own session.
  ::store::VDisksCheckDownRequest check;
  auto* info = check.add_vdisks_check_info();
  info->set_vdisk_id(1);
  info->set_session_id(1);
  ::store::VDisksCheckDownResponse checked;
  // Preset to a value other than the expected one, so that the 0 below cannot be just the initial
  // value of a fresh response.
  checked.set_r(-1);
  ASSERT_TRUE(node_->CheckDown(check, &checked));
  EXPECT_EQ(checked.r(), 0);

  // One write has happened, hence view version 1. Of the two registered disks only the booted one
  // is listed.
  const std::string dump = "DiskViewVersion:    1\nDiskId\t\tDiskState\t\tDiskVersion\n1\t\tDiskUp\t\t1\n";
  EXPECT_EQ(leader->Console({"disk", "view", "dump"}), dump);

  // A new leader on the same store: the disk is up with its session.
  Stop(leader);
  // The old process object is released only by this assignment, after the new leader has started.
  // StartLeader has replaced node_ as well, so the calls below reach the new leader.
  leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  // The extra --help does not change the answer of this command: the dump comes back, equal to the
  // one taken before the restart.
  EXPECT_EQ(leader->Console({"disk", "view", "dump", "--help"}), dump);
  // The node goes on beating with its old session and needs no new boot after a change of leader.
  EXPECT_TRUE(Heartbeat(1, 1).success());
  EXPECT_EQ(Bootstrap(1, 77).session_id(), 0u);  // the boot stamp is not stored
}

// Follows one disk through up, down and up again. The store shows when DOWN was persisted, while
// the heartbeat answers show what the leader itself holds, and the two can differ for a moment.
TEST_F(DiskServiceTest, SilentDisksGoDownAndComeBackWithANewSession) {
  // A time-out a loaded machine does not outlast between the boot and the
  // first heartbeat.
  auto leader = StartLeader({"qn_default_hb_msec=3000"});
  ASSERT_NE(leader, nullptr);
  const std::string wwn = TestLeader::Stored("/qn/qn_wwn");
  ASSERT_EQ(Register(StorageNodeClient::Registration("u1", 0, wwn)).disk_id(), 1u);
  const uint64_t session = Bootstrap(1, 5).session_id();
  ASSERT_EQ(session, 1u);
  // Taken before the beat is sent. The leader receives the beat no earlier than this, so the
  // measured silence can only come out too long, and the lower bound of 3 seconds below holds on a
  // slow machine too.
  const auto last_beat = Clock::now();
  ASSERT_TRUE(Heartbeat(1, session).success());

  // Down in the stored view once its heartbeat time-out has passed.
  const auto deadline = last_beat + std::chrono::seconds(30);
  std::vector<Entry> view;
  while (Clock::now() < deadline) {
    view = StoredView();
    // The loop also ends at the deadline, so the state is asserted again afterwards. The check for
    // an empty view protects the access to element 0.
    if (!view.empty() && std::get<1>(view[0]) == ::master_etcd::DOWN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Measured right after the loop. It may exceed the real delay by a polling step of 20 ms and the
  // time of the read.
  const auto down_after = Clock::now() - last_beat;
  ASSERT_FALSE(view.empty());
  ASSERT_EQ(std::get<1>(view[0]), ::master_etcd::DOWN);
  EXPECT_GE(down_after, std::chrono::seconds(3));
  std::cout << "down in the stored view "
            << std::chrono::duration_cast<std::chrono::milliseconds>(down_after).count()
            << " ms after the last heartbeat" << std::endl;
  // The write lands in the store before its completion reaches the update
  // thread: until then the disk is still persisting, and refuses the beat so.
  const auto settle_deadline = Clock::now() + std::chrono::seconds(30);
  // The beat carries the session the disk was given, so the refusal concerns the disk's state.
  std::string refused = Heartbeat(1, session).reason();
  while (refused == "Disk In Persisting For DiskDown State" && Clock::now() < settle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused = Heartbeat(1, session).reason();
  }
  // If the wait ran into its deadline, refused still holds the persisting reason and this fails
  // with that text.
  EXPECT_EQ(refused, "Disk In DiskDown State");

  // A new boot brings it up with a new session.
  const auto boot = Bootstrap(1, 6);
  EXPECT_TRUE(boot.success()) << boot.reason();
  // Compared with the session stored along with DOWN, not with the one from the first boot.
  EXPECT_GT(boot.session_id(), std::get<2>(view[0]));
  EXPECT_TRUE(Heartbeat(1, boot.session_id()).success());
  // Read once, without polling: UP has to be in the store by the time the boot has been answered.
  EXPECT_EQ(std::get<1>(StoredView()[0]), ::master_etcd::UP);
}

// Buckets and disks are numbered separately: d1 is bucket 3 and disk 1, d2 is bucket 4 and disk 2.
// The command "disk rm" takes the bucket id, whereas "disk in", "out", "maintain", "attach" and
// "detach" take the disk id.
TEST_F(DiskServiceTest, DiskCommandsOfTheConsole) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  const std::string wwn = TestLeader::Stored("/qn/qn_wwn");
  // Answers depend on the state left by earlier steps. Disk 1 can be neither detached nor removed
  // once it is in. "disk maintain" on disk 2 is refused while the disk is still OUT and succeeds
  // after "all disks in" has changed that.
  const std::vector<std::pair<Words, std::string>> steps = {
      {{"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}, "Success"},  // 1
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Root", "--pid=1",
        "--addr=127.0.0.1:9000"},
       "Success"},  // 2
      {{"disk", "add", "--name=d1", "--addr=127.0.0.1:7001", "--qna_addr=127.0.0.1:9001"},
       "Seccess"},  // bucket 3, disk 1, unattached
      {{"disk", "add", "--name=d1", "--addr=127.0.0.1:7001", "--qna_addr=127.0.0.1:9001"},
       "duplicated bucket name."},
      {{"disk", "add", "--name=d2", "--addr=127.0.0.1:7002", "--qna_addr=127.0.0.1:9002",
        "--pid=3"},
       "Please do not define 'ptype' & 'pid' when register a vdisk"},
      {{"disk", "add", "--name=d2", "--addr=127.0.0.1:7002", "--qna_addr=127.0.0.5"},
       "invalid IP Address(format: ip:port)"},
      {{"disk", "add", "--name=d2", "--addr=127.0.0.1:7002", "--qna_addr=127.0.0.1:9002",
        "--only_regist=True"},
       "parameters are not complete, please see help."},
      {{"disk", "add", "--name=d2", "--addr=127.0.0.1:7002", "--qna_addr=127.0.0.1:9002",
        "--only_regist=false", "--ptype=Host", "--pid=2"},
       "Success"},  // bucket 4, disk 2, attached OUT
      {{"disk", "attach", "--disk_id=1", "--pid=2", "--ptype=Shelf"}, "unknown parent type"},
      {{"disk", "attach", "--disk_id=1", "--pid=2", "--ptype=Rack"},
       "Failed to attach Vdisk 1 to Bucket: 2"},
      {{"disk", "attach", "--disk_id=1", "--pid=2", "--ptype=Host"}, "Success"},
      {{"disk", "attach", "--disk_id=1", "--pid=2", "--ptype=Host"},
       "Failed to attach Vdisk 1 to Bucket: 2"},
      {{"disk", "in", "--id=1"}, "Success"},
      {{"disk", "detach", "--disk_id=1"}, "please disk out"},
      {{"disk", "rm", "--id=3"}, "please disk out"},
      {{"disk", "maintain", "--id=2"}, "VDISK has already been OUT"},
      {{"disk", "in", "--id=9"}, "Disk not found."},
      {{"debug", "disk", "update", "--disk_id=1", "--cap=1000", "--avail_size=500",
        "--util=50%"},
       "parameters are not complete, please see help."},
      {{"debug", "disk", "update", "--disk_id=1", "--cap=1000", "--avail_size=500", "--util=5"},
       "Success"},
      {{"debug", "addr", "update", "--disk_id=9", "--addr=127.0.0.1:7019",
        "--mgmt_addr=127.0.0.1:9019"},
       "Disk not found."},
      {{"debug", "addr", "update", "--disk_id=2", "--addr=127.0.0.1:7012",
        "--mgmt_addr=127.0.0.1:9012"},
       "Success"},
      {{"all", "disks", "in"}, "Success"},
      {{"disk", "maintain", "--id=2"}, "Success"},
      {{"disk", "out", "--id=2"}, "Success"},  // the disk manager does not know it
      {{"disk", "detach", "--disk_id=2"}, "Success"},
      {{"disk", "view", "rm", "--id=007"}, "parameters are not complete, please see help."},
      {{"disk", "view", "rm", "--id=42"}, "Success"},
      {{"disk", "rm", "--help"}, "cmd: disk rm <--id=bucketid>"},
  };
  // The joined words serve only as the failure message; a wrong answer does not stop the remaining
  // steps.
  for (const auto& [words, answer] : steps) {
    std::string command;
    for (const auto& word : words) command += word + " ";
    EXPECT_EQ(leader->Console(words), answer) << command;
  }

  // An up disk is not taken out of service; once its record is gone from the
  // topology, the disk manager forgets it too.
  ASSERT_TRUE(Bootstrap(1, 3).success());
  // Disk 2 could be taken out above because it had never booted. Disk 1 is up now, so "out" is
  // refused, yet "maintain" is accepted.
  EXPECT_EQ(leader->Console({"disk", "out", "--id=1"}), "failed: disk1 is not dead");
  EXPECT_EQ(leader->Console({"disk", "maintain", "--id=1"}), "Success");
  // Bucket 3 is disk 1. The same command answered "please disk out" while the disk was in; after
  // "maintain" it goes through.
  EXPECT_EQ(leader->Console({"disk", "rm", "--id=3"}), "Success");
  // The view without the disk is written after the command has answered.
  const std::string emptied = "DiskViewVersion:    2\nDiskId\t\tDiskState\t\tDiskVersion\n";
  std::string dump;
  // The step part of the loop is empty because the pause sits in the body. After 10 seconds the
  // last dump seen is compared below, so a failure shows what the view still held.
  for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    dump = leader->Console({"disk", "view", "dump"});
    if (dump == emptied) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dump, emptied);
  // The session was valid before the removal, so the reason shows that the disk itself is gone.
  EXPECT_EQ(Heartbeat(1, 1).reason(), "Disk not Exist In DiskView");
}

// Storage nodes may register ids up to 4294967294 (here in a store whose
// ids were handed out up to near the top: a node names ids only so far above
// the highest one); the console takes every disk and bucket id of that space,
// and still refuses what lies outside it.
TEST_F(DiskServiceTest, TheConsoleTakesEveryIdARegistrationMayHold) {
  // Seeded before the leader starts, which takes its maxima from the store. The value sets the
  // highest bucket id to 4294967289 and the highest disk id to 4294967293, so the registration
  // below names ids just one above each.
  ASSERT_TRUE(TestLeader::Store("/qn/topo/maxbucketID&maxdiskID", "4294967289&4294967293"));
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  auto registration =
      StorageNodeClient::Registration("u1", 4294967294u, TestLeader::Stored("/qn/qn_wwn"));
  registration.set_bucket_id(4294967290u);
  const auto ack = Register(registration);
  // Fatal, because the steps below use the registered disk and the bucket ids that follow from it.
  ASSERT_TRUE(ack.success()) << ack.reason();
  ASSERT_EQ(ack.disk_id(), 4294967294u);
  const std::string incomplete = "parameters are not complete, please see help.";
  // The registered disk sits in bucket 4294967290, so r1 becomes 4294967291 and h1 4294967292. Two
  // kinds of bad id are tried: 4294967295 fits in 32 bits but lies just past the last valid id,
  // while 4294967296 and 99999999999 do not fit and would turn into another number if cut to 32
  // bits. The disk is removed before its host and the host before the root, as a bucket with
  // children cannot be removed.
  const std::vector<std::pair<Words, std::string>> steps = {
      // Bucket ids go on from the registered one.
      {{"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}, "Success"},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Root", "--pid=4294967291",
        "--addr=127.0.0.1:9000"},
       "Success"},
      {{"disk", "attach", "--disk_id=4294967294", "--pid=4294967292", "--ptype=Host"}, "Success"},
      {{"disk", "in", "--id=4294967294"}, "Success"},
      {{"debug", "disk", "update", "--disk_id=4294967294", "--cap=1000", "--avail_size=500",
        "--util=5"},
       "Success"},
      {{"debug", "addr", "update", "--disk_id=4294967294", "--addr=127.0.0.1:7012",
        "--mgmt_addr=127.0.0.1:9012"},
       "Success"},
      {{"set", "default", "dead_time_ms", "--host_id=4294967292"}, "success"},
      {{"topo", "framework", "--topoid=4294967291", "--type=arm"}, "Success"},
      {{"policy", "rm", "--topoid=4294967291", "--policy_number=5", "--level=1"},
       "policy_number not exist"},
      {{"vdisk", "pg", "dump", "--vdisk_id=4294967294"},
       "None pg_id exist in vdisk_id: 4294967294."},
      {{"disk", "maintain", "--id=4294967294"}, "Success"},
      {{"disk", "out", "--id=4294967294"}, "Success"},
      {{"disk", "detach", "--disk_id=4294967294"}, "Success"},
      {{"disk", "attach", "--disk_id=4294967294", "--pid=4294967292", "--ptype=Host"}, "Success"},
      {{"disk", "rm", "--id=4294967290"}, "Success"},
      {{"disk", "view", "rm", "--id=4294967294"}, "Success"},
      // Outside the id space, the answers of any text that is no id.
      {{"disk", "attach", "--disk_id=4294967295", "--pid=4294967292", "--ptype=Host"}, incomplete},
      {{"disk", "in", "--id=4294967296"}, incomplete},
      {{"host", "rm", "--id=99999999999"}, incomplete},
      {{"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root", "--pid=4294967295"},
       incomplete},
      {{"set", "default", "dead_time_ms", "--host_id=4294967295"},
       "parameter: host_id(4294967295) is invalid"},
      {{"topo", "framework", "--topoid=4294967295", "--type=arm"}, "parameter topoid is error"},
      {{"policy", "dump", "--topoid=4294967295"}, "parameter: topoid is error"},
      {{"disk", "smart", "dump", "--diskid=4294967295"}, "parameter: diskid is invalid"},
      {{"vdisk", "pg", "dump", "--vdisk_id=4294967295"}, "parameter: vdisk_id is error"},
      {{"pg", "migrate", "--pg_id=1.0", "--src_vdisk_id=4294967295", "--dst_vdisk_id=1"},
       "parameter: src_vdisk_id is error"},
      {{"delete", "recovery_shard", "--pg_id=1.0", "--vdisk_id=4294967295"},
       "parameter: vdisk_id(4294967295) is invalid"},
      {{"host", "rm", "--id=4294967292"}, "Success"},
      {{"root", "rm", "--id=4294967291"}, "Success"},
  };
  // Runs in order on the one leader; the last two removals succeed only if the refused commands
  // before them left no new children behind.
  for (const auto& [words, answer] : steps) {
    std::string command;
    for (const auto& word : words) command += word + " ";
    EXPECT_EQ(leader->Console(words), answer) << command;
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
