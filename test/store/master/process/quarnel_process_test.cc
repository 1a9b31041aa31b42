// The quarnel program against a real etcd: start-up, services, the
// single-instance guard, failover and shutdown. Each master runs in a mount
// namespace of its own with a private /var/run (needs root, as CI runs).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/client.h"
#include "chunk_distribution_map.pb.h"
#include "common/error_code.h"
#include "etcd_server.h"
#include "master_process.h"
#include "occurrences.h"
#include "program_config_test_support.h"
#include "quarnel.pb.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "sync_test_support.h"
#include "temp_path.h"

namespace dovex::orvo::testing {
namespace {

namespace coord = common::coordinator;
namespace rpc = dovex::orvo::rpc;
using std::chrono::seconds;

constexpr auto kStartDeadline = seconds(30);
constexpr char kStarted[] = "Quarnel service started.";
constexpr char kCampaigning[] = "quarnel election begins......";

// The output and exit status of the quarnel binary run with `args`.
int RunBinary(const std::string& args, std::string* output) {
  FILE* pipe = ::popen((std::string(QUARNEL_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output->append(buf, n);
  const int raw = ::pclose(pipe);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(QuarnelProgramTest, VersionLineOnlyForTheLoneFlag) {
  for (const char* flag : {"-v", "--version"}) {
    std::string output;
    EXPECT_EQ(RunBinary(flag, &output), 0);
    EXPECT_TRUE(std::regex_match(output, std::regex("quarnel version: [0-9.]+ \\([^ ()]+\\) \n")))
        << output;
  }
  // With another argument it is no version request: start-up parses the
  // flags and stops at the unknown one.
  std::string output;
  EXPECT_NE(RunBinary("-v --conf=/nonexistent/orvo.conf", &output), 0);
  EXPECT_EQ(output.find("quarnel version:"), std::string::npos) << output;
}

class QuarnelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(etcd_.Start());
    client_ = coord::Builder("etcd", etcd_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr) << etcd_.Report();
  }

  std::unique_ptr<MasterProcess> NewMaster(MasterProcess::Options options = {}) {
    options.binary = QUARNEL_BINARY;
    options.etcd_endpoint = etcd_.endpoint();
    return std::make_unique<MasterProcess>(std::move(options));
  }

  // Two masters that name each other in qn_addr_list, each on `options` and
  // a port of its own, started together.
  struct Pair {
    std::string qn_addr_list;
    std::unique_ptr<MasterProcess> instances[2];
  };
  Pair StartPair(MasterProcess::Options options = {}) {
    const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
    Pair pair;
    pair.qn_addr_list =
        "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
    options.qn_addr_list = pair.qn_addr_list;
    for (int i : {0, 1}) {
      options.port = ports[i];
      pair.instances[i] = NewMaster(options);
    }
    for (auto& instance : pair.instances) EXPECT_TRUE(instance->Start());
    return pair;
  }

  // The stored record of `key`; its value "<absent>" when there is none.
  coord::KeyValue Record(const std::string& key) {
    coord::RangeResult r = client_->kv()->Get(key).Get();
    EXPECT_TRUE(r.error.Ok()) << r.error << "\n" << etcd_.Report();
    if (r.kvs.empty()) {
      coord::KeyValue none;
      none.value = coord::Slice<unsigned char>("<absent>");
      return none;
    }
    return r.kvs.front();
  }
  std::string Stored(const std::string& key) { return Record(key).value.string(); }

  EtcdServer etcd_;
  std::shared_ptr<coord::Client> client_;
};

// A stored map of pool 1 whose chunk-id reserves, one entry per PG, make a
// record larger than etcd takes (1.5 MiB): the leader's start-up write of
// them is refused.
std::string MapWithReservesTooLargeToStore() {
  // 13 bytes a PG in the map, 15 in its reserve record (a bound of the
  // stride of 4e9 times the reserve is a 7-byte number): the map fits etcd's
  // default 1.5 MiB a request, the reserve record does not.
  constexpr uint32_t kPGs = 110000;
  ::store::DBCDMapInfo map;
  map.set_cdmap_ver(1);
  ::store::PoolInfo* pool = map.mutable_pool_info();
  pool->set_pool_id(1);
  pool->set_pool_ver(1);
  pool->set_total_pg_cnt(4000000000u);
  pool->set_avail_pg_cnt(kPGs);
  pool->add_protect_table()->add_protect_level()->set_data_shard_cnt(1);
  for (uint32_t index = 0; index < kPGs; ++index) {
    ::store::DBPGInfo* pg = map.add_pgs_set();
    pg->set_pg_id((1u << 24) | index);
    for (int machine = 0; machine < 4; ++machine) pg->add_pg_fsm_table(0);
  }
  return map.SerializeAsString();
}

TEST_F(QuarnelProcessTest, StartUpFailuresEndWithAnErrorLineAndStatus255) {
  struct Case {
    const char* name;
    std::vector<std::string> config_lines;
    std::vector<std::pair<std::string, std::string>> stored;  // key, value
    bool store_stalled;  // etcd stopped (SIGSTOP) throughout
    std::vector<std::string> lines;
    std::vector<std::string> log_lines;  // of the log settings' section Core
  };
  const TempDir files;
  const std::string regular_file = files.WriteFile("file", "not a folder\n");
  std::string too_many_masters = "127.0.0.1:1";
  for (int port = 2; port <= 65; ++port) too_many_masters += ",127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"value that does not convert", {"qn_idle_timeout_s=soon"}, {}, false,
       {"Read config failed:", "qn_idle_timeout_s"}, {}},
      {"value out of its option's range", {"qn_scrub_kick_period_ms=0"}, {}, false,
       {"Read config failed:",
        "qn_scrub_kick_period_ms=0 is out of range (1000 to 2147483647) in section [quarnel]"},
       {}},
      {"no local address among the masters", {"qn_addr_list=127.0.0.10:9210"}, {}, false,
       {"local ip is not find"}, {}},
      {"a master entry without a port", {"qn_addr_list=127.0.0.1"}, {}, false,
       {"Read config failed:", "qn_addr_list entry \"127.0.0.1\" is not ip:port"}, {}},
      {"a master entry with port 0", {"qn_addr_list=127.0.0.1:0"}, {}, false,
       {"Read config failed:", "qn_addr_list entry \"127.0.0.1:0\" is not ip:port"}, {}},
      {"more master entries than a list takes", {"qn_addr_list=" + too_many_masters}, {}, false,
       {"Read config failed:", "qn_addr_list has more than 64 entries"}, {}},
      {"a console network the access check cannot use",
       {"qn_console_allowed_addrs=10.0.0.0/8,1.2.3.4/33"}, {}, false,
       {"Read config failed:",
        "qn_console_allowed_addrs entry \"1.2.3.4/33\" is not ip or ip/mask_bits"},
       {}},
      {"a log folder that is a file", {}, {}, false,
       {"Init log failed: cannot make the log folder FileDir=" + regular_file + ": "},
       {"FileDir=\"" + regular_file + "\""}},
      {"a log folder below a file", {}, {}, false,
       {"Init log failed: cannot make the log folder FileDir=" + regular_file + "/logs: "},
       {"FileDir=\"" + regular_file + "/logs\""}},
      {"a rotation size that holds no line", {}, {}, false,
       {"Init log failed: invalid value ofRotationSize:100 (0 for no rotation by size, or at least "
        "16384 bytes)"},
       {"RotationSize=100"}},
      {"a filter the master would not honour", {}, {}, false,
       {"Init log failed: invalid value ofFilter:%Severity% <= info (the master takes"},
       {"Filter=\"%Severity% <= info\""}},
      {"stored version that is no number", {}, {{"/qn/qn_version", "v2"}}, false,
       {"Initiate quarnel election failed. Cause: /qn/qn_version holds \"v2\", which is not an "
        "unsigned decimal number: put back a copy of it (etcdctl get output, a backup), or "
        "remove it to count leaderships from 0"},
       {}},
      {"stored WWN that is no name", {}, {{"/qn/qn_wwn", ""}}, false,
       {"Initiate quarnel election failed. Cause: /qn/qn_wwn holds \"\", not a WWN"}, {}},
      {"a store that does not answer", {}, {}, true, {"Init db client failed."}, {}},
      {"a store call of the leader's start-up that fails",
       {},
       {{"/qn/cdmap/1", MapWithReservesTooLargeToStore()}},
       false,
       {"chunk_id_sentry_ver1/1 failed", "Init chunk distribution maps failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get().error.Ok());
    for (const auto& [key, value] : c.stored) {
      ASSERT_TRUE(client_->kv()->Put(key, value).Get().error.Ok());
    }
    MasterProcess::Options options;
    options.config_lines = c.config_lines;
    options.log_lines = c.log_lines;
    auto master = NewMaster(options);
    if (c.store_stalled) {
      ASSERT_TRUE(etcd_.Pause()) << etcd_.Report();
    }
    ASSERT_TRUE(master->Start());
    int status = 0;
    const bool ended = master->WaitExit(seconds(60), &status);
    if (c.store_stalled) etcd_.Continue();
    ASSERT_TRUE(ended) << master->Output();
    EXPECT_EQ(status, 255) << master->Output();
    for (const auto& line : c.lines) {
      EXPECT_NE(master->Output().find(line), std::string::npos) << line << "\n" << master->Output();
    }
    // Its log closed into the archive, with the error line in it.
    EXPECT_EQ(master->LiveLogFiles(), std::vector<std::string>()) << master->Output();
    for (const auto& [key, value] : c.stored) EXPECT_EQ(Stored(key), value);
  }
}

// A store whose authentication is on, and a master configured with another
// password: etcd refuses its login, and the line on standard error says so,
// for which user, and what to check.
TEST_F(QuarnelProcessTest, ARefusedStoreLoginEndsStartUpWithWhatToCheck) {
  {
    ScopedProgramConfig auth_on("[coordinator]\ncoordinator_enable_auth = true\n");
    ASSERT_NE(coord::Builder("etcd", etcd_.endpoint()).NewClient(), nullptr);
  }
  MasterProcess::Options options;
  options.coordinator_lines = {"coordinator_enable_auth=true",
                               "coordinator_auth_pass=AnotherPasswordOf32CharactersXYZ"};
  auto master = NewMaster(options);
  ASSERT_TRUE(master->Start());
  int status = 0;
  ASSERT_TRUE(master->WaitExit(seconds(60), &status)) << master->Output();
  EXPECT_EQ(status, 255) << master->Output();
  EXPECT_NE(master->Output().find("quarnel: Init db client failed: etcd refused the login of user \"root\" "
                                  "(etcd's words: etcdserver: authentication failed, invalid user ID or "
                                  "password); check coordinator_auth_pass"),
            std::string::npos)
      << master->Output();
}

TEST_F(QuarnelProcessTest, ALeaderServesAndShutsDownCleanlyOnSigint) {
  auto master = NewMaster();
  ASSERT_TRUE(master->Start());
  ASSERT_TRUE(master->WaitForOutput(kStarted, kStartDeadline)) << master->Output();

  // The cluster's identity and this instance's membership, bound to its lease.
  const std::string wwn = Stored("/qn/qn_wwn");
  EXPECT_TRUE(std::regex_match(
      wwn, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << wwn;
  EXPECT_EQ(Stored("/qn/qn_version"), "1");
  const coord::KeyValue member = Record("/qn/member/" + master->address());
  EXPECT_EQ(member.value.string(), master->address());
  EXPECT_NE(member.lease, 0);

  std::string answered;
  ASSERT_TRUE(master->ClusterInfo(&answered));
  EXPECT_EQ(answered, wwn);

  // The process counters appear with the first console request.
  EXPECT_EQ(master->HttpGet("/vars").find("process_succeed_count"), std::string::npos);
  EXPECT_EQ(master->Console({"no", "such", "command"}),
            "No matching command was found: no such command");
  EXPECT_EQ(master->Console({"config", "get", "--qn_port"}),
            "qn_port=" + std::to_string(master->port()) + "\n");
  EXPECT_NE(master->HttpGet("/vars").find("process_succeed_count"), std::string::npos);

  // A second master on the same pid file stops at once, naming the first.
  MasterProcess::Options same_host;
  same_host.run_dir = master->run_dir();
  auto second = NewMaster(same_host);
  ASSERT_TRUE(second->Start());
  int status = 0;
  ASSERT_TRUE(second->WaitExit(kStartDeadline, &status));
  EXPECT_EQ(status, 255);
  const std::string refusal = second->Output();
  EXPECT_NE(refusal.find(", pid: " + std::to_string(master->pid()) + ") is exist."),
            std::string::npos)
      << refusal;
  EXPECT_TRUE(master->Listening());

  master->Signal(SIGINT);
  ASSERT_TRUE(master->WaitExit(kStartDeadline, &status));
  EXPECT_EQ(status, 0) << master->Output();
  EXPECT_EQ(master->Output().find("FAILED to renew quarnel lease."), std::string::npos);
  EXPECT_NE(master->Output().find("quarnel leader resignation SUCCEEDED."), std::string::npos);
  EXPECT_FALSE(master->Listening());
}

// Calls `master` until `text` is in its output; false at the deadline or at
// the first call not answered. Each call logs lines.
bool ServeUntil(MasterProcess* master, const std::string& text) {
  const std::string port_answer = "qn_port=" + std::to_string(master->port()) + "\n";
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  while (master->Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    const std::string answer = master->Console({"config", "get", "--qn_port"});
    if (answer != port_answer) {
      ADD_FAILURE() << "answered " << answer;
      return false;
    }
  }
  return true;
}

// The live folder of `master`'s log files.
std::string LogFolder(const MasterProcess& master) {
  return std::filesystem::path(master.config_path()).parent_path() / "logs";
}

// A leader whose log folder is replaced by a file goes on serving while the
// lines it cannot write are dropped, says so once on standard error, and
// logs again, saying how many lines it dropped, once the folder can be made.
TEST_F(QuarnelProcessTest, ALeaderServesOnWhileItsLogCannotBeWritten) {
  MasterProcess::Options options;
  options.log_lines = {"RotationSize=16384"};  // rotates within a few calls
  auto master = NewMaster(options);
  ASSERT_TRUE(master->Start());
  ASSERT_TRUE(master->WaitForOutput(kStarted, kStartDeadline)) << master->Output();
  const std::string port_answer = "qn_port=" + std::to_string(master->port()) + "\n";
  const auto serve_until = [&](const std::string& text) { return ServeUntil(master.get(), text); };
  const std::string logs = LogFolder(*master);
  std::filesystem::rename(logs, logs + ".moved");
  std::ofstream(logs) << "not a folder\n";
  ASSERT_TRUE(serve_until("The log cannot be written (")) << master->Output();
  EXPECT_EQ(master->Console({"config", "get", "--qn_port"}), port_answer);

  std::filesystem::remove(logs);
  ASSERT_TRUE(serve_until(" log lines were dropped while the log could not be written: "))
      << master->Output();
  EXPECT_EQ(Occurrences(master->Output(), "The log cannot be written ("), 1u);

  master->Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(master->WaitExit(kStartDeadline, &status));
  EXPECT_EQ(status, 0) << master->Output();
}

// A leader whose log folder is removed, with no rotation by size due,
// notices its removed file, says so once on standard error, and logs on in a
// new file there, saying how many lines it lost: in the folder made again by
// the operator or, when nobody does, by the leader.
TEST_F(QuarnelProcessTest, ALeaderLogsOnInItsLogFolderRemoved) {
  struct Case {
    std::vector<std::string> log_lines;
    bool made_again;  // by the test, before the leader logs on
  };
  const Case cases[] = {{{"RotationSize=0"}, true}, {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made_again);
    MasterProcess::Options options;
    options.log_lines = c.log_lines;
    auto master = NewMaster(options);
    ASSERT_TRUE(master->Start());
    ASSERT_TRUE(master->WaitForOutput(kStarted, kStartDeadline)) << master->Output();
    const std::string logs = LogFolder(*master);
    std::filesystem::remove_all(logs);
    if (c.made_again) std::filesystem::create_directories(logs);

    ASSERT_TRUE(ServeUntil(master.get(), " log lines were dropped while the log could not be "
                                         "written: the log file "))
        << master->Output();
    EXPECT_EQ(Occurrences(master->Output(), "The log cannot be written (the log file "), 1u);
    EXPECT_EQ(Occurrences(master->Output(), "The log cannot be written ("), 1u);
    EXPECT_EQ(master->LiveLogFiles().size(), 1u);

    master->Signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(master->WaitExit(kStartDeadline, &status));
    EXPECT_EQ(status, 0) << master->Output();
  }
}

// Waits until one of `masters` serves; returns its index, or -1.
int WaitForLeader(const std::vector<MasterProcess*>& masters) {
  const auto end = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < masters.size(); ++i) {
      if (masters[i] != nullptr && masters[i]->Output().find(kStarted) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

TEST_F(QuarnelProcessTest, AStandbyTakesOverOnKillAndOnSigintWithOneClusterIdentity) {
  // Both start on an empty store at once: they must agree on one WWN.
  Pair pair = StartPair();
  auto& instances = pair.instances;
  const int first = WaitForLeader({instances[0].get(), instances[1].get()});
  ASSERT_GE(first, 0) << instances[0]->Output() << instances[1]->Output();
  MasterProcess& leader = *instances[first];
  MasterProcess& standby = *instances[1 - first];
  ASSERT_TRUE(standby.WaitForOutput(kCampaigning, kStartDeadline)) << standby.Output();
  EXPECT_FALSE(standby.Listening());
  const std::string wwn = Stored("/qn/qn_wwn");
  EXPECT_EQ(Stored("/qn/qn_version"), "1");

  // kill -9: the standby leads once the dead leader's lease has expired.
  leader.Signal(SIGKILL);
  int status = 0;
  ASSERT_TRUE(leader.WaitExit(kStartDeadline, &status));
  ASSERT_TRUE(standby.WaitForOutput(kStarted, kStartDeadline)) << standby.Output();
  EXPECT_EQ(Stored("/qn/qn_version"), "2");
  std::string answered;
  ASSERT_TRUE(standby.ClusterInfo(&answered));
  EXPECT_EQ(answered, wwn);
  EXPECT_EQ(Stored("/qn/qn_wwn"), wwn);

  // The killed instance comes back on its old pid file (the kernel released
  // the lock) as the standby; SIGINT of the leader hands over to it.
  MasterProcess::Options again;
  again.port = leader.port();
  again.qn_addr_list = pair.qn_addr_list;
  again.run_dir = leader.run_dir();
  auto restarted = NewMaster(again);
  ASSERT_TRUE(restarted->Start());
  ASSERT_TRUE(restarted->WaitForOutput(kCampaigning, kStartDeadline)) << restarted->Output();
  const auto asked = std::chrono::steady_clock::now();
  standby.Signal(SIGINT);
  ASSERT_TRUE(restarted->WaitForOutput(kStarted, kStartDeadline)) << restarted->Output();
  const auto handover = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  std::cout << "SIGINT handover took " << handover.count() << " ms" << std::endl;
  ASSERT_TRUE(standby.WaitExit(kStartDeadline, &status));
  EXPECT_EQ(status, 0) << standby.Output();
  EXPECT_EQ(Stored("/qn/qn_version"), "3");
  ASSERT_TRUE(restarted->ClusterInfo(&answered));
  EXPECT_EQ(answered, wwn);
}

// A leader stopped (SIGSTOP) past its lease while 50 peers each send it a
// request on a connection of their own; a standby takes over and serves; then
// the old leader continues (SIGCONT). It must answer none of the waiting
// requests with success and write nothing to the store: its fence closed at
// its lease's deadline, by its own clock, before it was stopped long enough
// for the standby to win. With graceful_quit_on_sigterm, the SIGTERM it raises
// on finding its lease lost only asks it to quit, so it still reads and
// handles the waiting requests before it shuts down in order.
TEST_F(QuarnelProcessTest, ALeaderStoppedPastItsLeaseAnswersAndWritesNothingOnceItContinues) {
  constexpr int kLeaseTtl = 6;
  constexpr int kPeers = 50;
  MasterProcess::Options options;
  options.lease_ttl = kLeaseTtl;
  options.flags = {"--graceful_quit_on_sigterm"};
  Pair pair = StartPair(options);
  auto& instances = pair.instances;
  const int first = WaitForLeader({instances[0].get(), instances[1].get()});
  ASSERT_GE(first, 0) << instances[0]->Output() << instances[1]->Output();
  MasterProcess& old_leader = *instances[first];
  MasterProcess& successor = *instances[1 - first];
  ASSERT_TRUE(successor.WaitForOutput(kCampaigning, kStartDeadline)) << successor.Output();

  old_leader.Signal(SIGSTOP);
  // Each peer's request waits in the stopped leader's socket.
  struct Peer {
    rpc::Channel channel;
    rpc::Controller cntl;
    ::store::ClusterInfoRequest request;
    ::store::ClusterInfoResponse response;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  Counter answered;
  for (int i = 0; i < kPeers; ++i) {
    auto peer = std::make_unique<Peer>();
    rpc::ChannelOptions options;
    options.timeout_ms = 120000;
    options.connect_timeout_ms = 60000;
    options.max_retry = 0;
    options.connection_type = rpc::CONNECTION_TYPE_SHORT;  // a connection per peer
    ASSERT_EQ(peer->channel.Init(old_leader.address().c_str(), &options), 0);
    ::store::QuarnelService_Stub(&peer->channel)
        .DealClusterInfoRequest(&peer->cntl, &peer->request, &peer->response,
                                rpc::NewCallback([&answered] { answered.Add(); }));
    peers.push_back(std::move(peer));
  }

  ASSERT_TRUE(successor.WaitForOutput(kStarted, std::chrono::seconds(60))) << successor.Output();
  std::string wwn;
  ASSERT_TRUE(successor.ClusterInfo(&wwn));
  const int64_t revision_serving = client_->kv()->Get("/").Get().revision;

  old_leader.Signal(SIGCONT);
  ASSERT_TRUE(answered.WaitFor(kPeers, std::chrono::seconds(120)));
  int refused = 0;
  int cut_off = 0;
  for (const auto& peer : peers) {
    EXPECT_TRUE(peer->cntl.Failed()) << "answered r=" << peer->response.r() << " wwn="
                                     << peer->response.wwn();
    if (peer->cntl.ErrorCode() == error::QN_ERR_QUARNEL_NOT_LEADER) {
      EXPECT_EQ(peer->cntl.ErrorText(), "quarnel is not leader");
      ++refused;
    } else {
      ++cut_off;  // refused by its stopping server, or cut off
    }
  }
  std::cout << "old leader: " << refused << " calls refused as not leader, " << cut_off
            << " refused otherwise" << std::endl;

  // It ends itself (its lease is gone) without a word to the store.
  int status = 0;
  ASSERT_TRUE(old_leader.WaitExit(kStartDeadline, &status)) << old_leader.Output();
  EXPECT_EQ(status, 0) << old_leader.Output();
  EXPECT_EQ(client_->kv()->Get("/").Get().revision, revision_serving);
  EXPECT_EQ(Stored("/qn/member/" + old_leader.address()), "<absent>");
  ASSERT_TRUE(successor.ClusterInfo(&wwn));
}

// Whether none of `masters` ends within `span`.
bool RunThroughout(const std::vector<MasterProcess*>& masters, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    for (MasterProcess* master : masters) {
      int status = 0;
      if (master->WaitExit(std::chrono::milliseconds(20), &status)) return false;
    }
  }
  return true;
}

// etcd stalled (SIGSTOP, then SIGCONT), or killed and started again on its
// data, for less than the lease under a leader and its standby: both ride it
// out, the leader serving and the standby campaigning a full lease after
// etcd is back. A stall past the lease ends the leader, which a supervisor
// then starts again; the standby, which holds nothing, outlives it and leads.
TEST_F(QuarnelProcessTest, ALeaderAndItsStandbyRideOutEtcdOutagesShorterThanTheLease) {
  using std::chrono::milliseconds;
  constexpr int kLeaseTtl = kOutageLeaseTtl;
  MasterProcess::Options options;
  options.lease_ttl = kLeaseTtl;
  Pair pair = StartPair(options);
  auto& instances = pair.instances;
  const int first = WaitForLeader({instances[0].get(), instances[1].get()});
  ASSERT_GE(first, 0) << instances[0]->Output() << instances[1]->Output();
  MasterProcess& leader = *instances[first];
  MasterProcess& standby = *instances[1 - first];
  ASSERT_TRUE(standby.WaitForOutput(kCampaigning, kStartDeadline)) << standby.Output();

  for (const EtcdOutage& outage : kShortEtcdOutages) {
    SCOPED_TRACE(outage.name);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(etcd_.Interrupt(outage)) << etcd_.Report();
    std::cout << outage.name << ": etcd away for "
              << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms" << std::endl;
    ASSERT_TRUE(RunThroughout({&leader, &standby}, std::chrono::seconds(kLeaseTtl + 1)))
        << leader.Output() << standby.Output();
    std::string wwn;
    EXPECT_TRUE(leader.ClusterInfo(&wwn));
  }
  EXPECT_EQ(standby.Output().find(kStarted), std::string::npos);

  // The leader ends itself in order (status 0) with its log closed into the
  // archive, once its fence refuses work past the lease's deadline (or its
  // keep-alive fails, should nothing ask the fence first). The standby's
  // lease lapses too, and it stays.
  ASSERT_TRUE(etcd_.Pause()) << etcd_.Report();
  const auto lease_and_more = seconds(kLeaseTtl) + kStartDeadline;
  int status = 0;
  EXPECT_TRUE(leader.WaitExit(lease_and_more, &status));
  EXPECT_EQ(status, 0) << leader.Output();
  const bool lapsed = standby.WaitForOutput("is a standby: code=", lease_and_more);
  etcd_.Continue();
  EXPECT_TRUE(lapsed) << standby.Output();
  EXPECT_TRUE(leader.Output().find("quarnel ends itself: its fence refused work") !=
                  std::string::npos ||
              leader.Output().find("quarnel ends itself: lease keep-alive failed") !=
                  std::string::npos)
      << leader.Output();
  EXPECT_EQ(leader.LiveLogFiles(), std::vector<std::string>()) << leader.Output();

  // Once etcd answers, it joins again with a new lease and, the leader gone,
  // leads.
  EXPECT_TRUE(standby.WaitForOutput(kStarted, lease_and_more)) << standby.Output();
  std::string wwn;
  EXPECT_TRUE(standby.ClusterInfo(&wwn)) << standby.Output();
  EXPECT_EQ(standby.Output().find("quarnel ends itself"), std::string::npos) << standby.Output();
}

// etcd stalls just under, at and past a 6 s lease under a leader and its
// standby: whichever ends, a master leads again without any restart.
TEST_F(QuarnelProcessTest, AnEtcdStallAroundTheLeaseLeavesAMasterLeading) {
  for (const int stall_ms : {5300, 6500}) {
    SCOPED_TRACE(stall_ms);
    ASSERT_TRUE(client_->kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get().error.Ok());
    Pair pair = StartPair();
    auto& instances = pair.instances;
    const int first = WaitForLeader({instances[0].get(), instances[1].get()});
    ASSERT_GE(first, 0) << instances[0]->Output() << instances[1]->Output();
    MasterProcess& standby = *instances[1 - first];
    ASSERT_TRUE(standby.WaitForOutput(kCampaigning, kStartDeadline)) << standby.Output();

    const EtcdOutage stall = {"stall", false, std::chrono::milliseconds(stall_ms)};
    ASSERT_TRUE(etcd_.Interrupt(stall)) << etcd_.Report();
    const auto back = std::chrono::steady_clock::now();
    // A master leads once one answers; an ended one is never started again.
    int leading = -1;
    while (leading < 0 && std::chrono::steady_clock::now() < back + seconds(40)) {
      for (int i : {0, 1}) {
        std::string wwn;
        // An answer may take seconds on a loaded machine.
        if (instances[i]->ClusterInfo(&wwn, 5000)) leading = i;
      }
      if (leading < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << "etcd stalled " << stall_ms << " ms: "
              << (leading < 0 ? "no master" : leading == first ? "the leader" : "the standby")
              << " leads "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - back)
                     .count()
              << " ms after" << std::endl;
    EXPECT_GE(leading, 0) << instances[0]->Output() << instances[1]->Output();
    int status = 0;
    EXPECT_FALSE(standby.WaitExit(std::chrono::milliseconds(0), &status)) << standby.Output();
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
