// What storage nodes and operators hand the topology, against a leader on a
// real etcd: disk ids named or allocated at the top of the id space, topology
// files that are no files, too large, too deep or carry ids past the top, and
// automatic builds too large to make or to store. Each ends with a leader
// that still serves and a successor that starts on what was stored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "leader_console_test.h"
#include "etcd_server.h"
#include "storage_node_client.h"
#include "temp_path.h"

namespace dovex::orvo::testing {
namespace {

constexpr char kMaxIdsKey[] = "/qn/topo/maxbucketID&maxdiskID";
constexpr char kImportFailed[] = "> failed, please check json file";

class TopologyInputTest : public LeaderConsoleTest {
 protected:
  void StartLeaderAndNode() {
    std::string failure;
    leader_ = TestLeader::Start(QUARNEL_BINARY, options_, &failure);
    ASSERT_NE(leader_, nullptr) << failure;
    node_ = std::make_unique<StorageNodeClient>(leader_->address());
    ASSERT_TRUE(leader_->ClusterInfo(&wwn_));
  }
  // A leader on an etcd of its own that takes requests of at most
  // `max_request_bytes`.
  void StartLeaderOnOwnEtcd(int64_t max_request_bytes) {
    EtcdServer::Options etcd;
    etcd.max_request_bytes = max_request_bytes;
    ASSERT_TRUE(own_etcd_.Start(etcd));
    options_.etcd_endpoint = own_etcd_.endpoint();
    StartLeaderAndNode();
  }
  // Stops the leader and starts its successor on the same store.
  void RestartLeader() {
    std::string failure;
    ASSERT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    leader_.reset();
    node_.reset();
    StartLeaderAndNode();
  }

  ::store::RegisterDiskAck Register(const std::string& uuid, uint64_t disk_id,
                                    const std::string& agent = "127.0.0.5:9000") {
    ::store::BatchRegisterDiskRequest batch;
    auto* request = batch.add_reqs();
    *request = StorageNodeClient::Registration(uuid, disk_id, wwn_);
    request->set_qna_addr(agent);
    ::store::BatchRegisterDiskAck ack;
    std::string failure;
    EXPECT_TRUE(node_->Register(batch, &ack, &failure)) << failure;
    EXPECT_EQ(ack.acks_size(), 1);
    return ack.acks_size() == 1 ? ack.acks(0) : ::store::RegisterDiskAck();
  }

  std::string Import(const std::string& path) {
    return Console({"topo", "add", "from", "json", "--json_path=" + path});
  }

  MasterProcess::Options options_;
  EtcdServer own_etcd_;
  TempDir dir_{"topology_input"};
  std::unique_ptr<StorageNodeClient> node_;
  std::string wwn_;
};

// A document of one root whose members are the given JSON texts.
std::string OneRoot(const std::string& max_bucket_id, const std::string& bucket_id) {
  return R"({"MaxBucketId": )" + max_bucket_id + R"(, "MaxDiskId": "0",
    "BucketTypes": [{"type_name": "Root"}],
    "Root": [{"name": "j1", "bucket_id": )" + bucket_id + R"(,
              "performance_level": "LevelCapacity", "fault_level": "Rack",
              "child_type": "Host"}]})";
}

// One root, one host and one disk with the given disk id.
std::string OneDisk(const std::string& disk_id) {
  return R"({"MaxBucketId": "3", "MaxDiskId": "1",
    "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],
    "Root": [{"name": "j1", "bucket_id": "1", "performance_level": "LevelCapacity",
              "fault_level": "Rack", "child_type": "Host"}],
    "Host": [{"name": "jh", "bucket_id": "2", "child_type": "Disk", "parent_type": "Root",
              "parent_id": "1", "host_addr": "127.0.0.1:9000"}],
    "Disk": [{"name": "vd", "bucket_id": "3", "parent_type": "Host", "parent_id": "2",
              "disk_addr": "127.0.0.1:7000", "qna_addr": "", "disk_id": )" +
         disk_id + R"(, "capacity": "0", "avail_size": "0", "disk_status": "1"}]})";
}

TEST_F(TopologyInputTest, DiskIdsNeitherWrapNorRepeatAndTheStoredTreeStillLoads) {
  // A store whose disk ids were handed out up to near the top (a node may
  // name ids only so far above the highest one).
  ASSERT_TRUE(TestLeader::Store(kMaxIdsKey, "0&4294967292"));
  StartLeaderAndNode();
  ASSERT_NE(leader_, nullptr);
  struct Step {
    std::string uuid;
    uint64_t disk_id;   // named by the node; 0 asks for one
    uint64_t answered;  // 0: refused
    std::string reason;
  };
  const Step steps[] = {
      {"top", 4294967295ull, 0, "Disk ID 4294967295 is no valid disk id"},
      {"a", 0, 4294967293ull, "Success"},
      {"high", 4294967294ull, 4294967294ull, "Success"},
      {"b", 0, 0,
       "No free disk id for vdisk b: every disk id up to 4294967294 has been handed out"},
      {"a", 0, 4294967293ull, "Success"},  // its own id again
      {"c", 4294967293ull, 0, "Disk ID 4294967293 has been assigned to another vdisk: a"},
  };
  for (const Step& step : steps) {
    const auto ack = Register(step.uuid, step.disk_id);
    EXPECT_EQ(ack.disk_id(), step.answered) << step.uuid;
    EXPECT_EQ(ack.success(), step.answered != 0) << step.uuid;
    EXPECT_EQ(ack.reason(), step.reason) << step.uuid;
  }
  EXPECT_EQ(TestLeader::Stored(kMaxIdsKey), "2&4294967294");
  const std::string disks = Console({"disk", "dump"});
  EXPECT_EQ(disks.find("\n0 "), std::string::npos) << disks;

  // The allocated disk in the stored tree: every id in it must load.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"},
           {"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Root", "--pid=3",
            "--addr=127.0.0.5:9000"},
           {"disk", "attach", "--disk_id=4294967293", "--pid=4", "--ptype=Host"}}) {
    EXPECT_EQ(Console(words), "Success") << words[0] << " " << words[1];
  }
  const std::string tree = Console({"topo", "dump"});
  RestartLeader();
  ASSERT_NE(leader_, nullptr);
  EXPECT_EQ(Console({"topo", "dump"}), tree);
  // The successor knows the id space is used up.
  EXPECT_EQ(Register("b", 0).reason(),
            "No free disk id for vdisk b: every disk id up to 4294967294 has been handed out");
  EXPECT_EQ(Register("a", 4294967293ull).reason(), "Success");
}

TEST_F(TopologyInputTest, FilesTheImportRefusesLeaveTheLeaderServingAndTheTreeAsItWas) {
  StartLeaderAndNode();
  ASSERT_NE(leader_, nullptr);
  ASSERT_EQ(Console({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}),
            "Success");
  const std::string tree = Console({"topo", "dump"});

  const std::string fifo = dir_.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized = dir_.path() + "/oversized.json";
  {
    const int fd = ::open(oversized.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{256} << 20) + 1), 0);  // sparse
    ::close(fd);
  }
  std::string nested_objects;
  for (int i = 0; i < 1000000; ++i) nested_objects += R"({"a":)";
  std::string long_array = "[";
  for (int i = 0; i < 8 * 1024 * 1024 - 1; ++i) long_array += "1,";
  long_array += "1]";
  std::string deep_member = OneRoot(R"("1")", R"("1")");
  deep_member.insert(1, R"("x": [[[[[[]]]]]], )");

  struct Case {
    std::string what;
    std::string path;
    std::string reason;  // in the master's log line
  };
  const Case cases[] = {
      {"a directory", dir_.path(), "not a regular file"},
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"a device", "/dev/zero", "not a regular file"},
      {"no file", dir_.path() + "/none.json", "cannot open the file"},
      {"larger than any topology", oversized, "more than the 268435456 a topology may take"},
      {"100,000 nested arrays", dir_.WriteFile("arrays.json", std::string(100000, '[')),
       "nested deeper than the 5 levels of a topology document"},
      {"1,000,000 nested objects", dir_.WriteFile("objects.json", nested_objects),
       "nested deeper than the 5 levels of a topology document"},
      {"a deep member nobody reads", dir_.WriteFile("deep_member.json", deep_member),
       "nested deeper than the 5 levels of a topology document"},
      {"a 16 MiB array", dir_.WriteFile("array.json", long_array),
       "more values than 262144 buckets take"},
      {"no JSON", dir_.WriteFile("text.json", "{\"MaxBucketId\": "), "not a JSON document"},
      {"MaxBucketId past the top", dir_.WriteFile("max.json", OneRoot("4294967295", R"("2")")),
       "MaxBucketId 4294967295 is no valid id"},
      {"bucket id 0", dir_.WriteFile("zero.json", OneRoot(R"("1")", R"("0")")),
       "bucket id 0 is no valid id"},
      {"bucket id past the top", dir_.WriteFile("top.json", OneRoot(R"("1")", "4294967295")),
       "bucket id 4294967295 is no valid id"},
      {"disk id past the top", dir_.WriteFile("disk.json", OneDisk(R"("4294967295")")),
       "disk id 4294967295 is no valid id"},
      {"disk id 0", dir_.WriteFile("disk0.json", OneDisk("0")), "disk id 0 is no valid id"},
  };
  for (const Case& c : cases) {
    const std::string answer = Import(c.path);
    EXPECT_EQ(answer, "Load <" + c.path + kImportFailed) << c.what;
    // The reason is logged, not answered.
    EXPECT_TRUE(leader_->WaitForOutput(c.reason, TestLeader::kDeadline)) << c.what;
    EXPECT_EQ(Console({"topo", "dump"}), tree) << c.what;
  }
  EXPECT_EQ(TestLeader::Stored(kMaxIdsKey), "1&0");

  // The highest id itself is taken; nothing is added after it.
  ASSERT_EQ(Import(dir_.WriteFile("last.json", OneRoot(R"("4294967294")", R"("2")"))),
            "Success\n");
  EXPECT_EQ(Console({"root", "add", "--name=r2", "--ctype=Host", "--sla=LevelCapacity"}),
            "no free id: every id up to 4294967294 has been handed out");
  EXPECT_EQ(Console({"disk", "add", "--name=d2", "--addr=127.0.0.2:7000",
                     "--qna_addr=127.0.0.5:9000", "--only_regist=false", "--ptype=Root",
                     "--pid=2"}),
            "no free id: every id up to 4294967294 has been handed out");
  EXPECT_EQ(Console({"disk", "add", "--name=d3", "--addr=127.0.0.2:7000",
                     "--qna_addr=127.0.0.5:9000"}),
            "Failed to register a Vdisk with UUID: d3");
  const std::string imported = Console({"topo", "dump"});
  RestartLeader();
  ASSERT_NE(leader_, nullptr);
  EXPECT_EQ(Console({"topo", "dump"}), imported);
}

TEST_F(TopologyInputTest, AutobuildIsBoundedAndAFailedSaveTakesItBack) {
  // The store takes requests of up to 256 KiB: 10,000 roots are more.
  StartLeaderOnOwnEtcd(256 << 10);
  ASSERT_NE(leader_, nullptr);
  // Two disks wait for the build; a third already hangs OUT in the tree. The
  // build would make three hosts: one for the host name the disks report and
  // one per agent.
  ASSERT_EQ(Register("w1", 0).disk_id(), 1u);
  ASSERT_EQ(Register("w2", 0, "127.0.0.6:9000").disk_id(), 2u);
  ASSERT_EQ(Register("p1", 0).disk_id(), 3u);
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"},
           {"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Root", "--pid=4",
            "--addr=127.0.0.5:9000"},
           {"disk", "attach", "--disk_id=3", "--pid=5", "--ptype=Host"}}) {
    ASSERT_EQ(Console(words), "Success") << words[0] << " " << words[1];
  }
  const std::string tree = Console({"topo", "dump"});
  const std::string disks = Console({"disk", "dump"});

  struct Case {
    std::string roots, racks;
    std::string answer;
  };
  const Case too_large[] = {
      {"2147483647", "0",
       "autobuild adds at most 262144 buckets at once; this one would add 2147483650 "
       "(2147483647 roots, 0 racks, 3 hosts)"},
      {"1000000", "0",
       "autobuild adds at most 262144 buckets at once; this one would add 1000003 "
       "(1000000 roots, 0 racks, 3 hosts)"},
      {"1", "262141",
       "autobuild adds at most 262144 buckets at once; this one would add 262145 "
       "(1 roots, 262141 racks, 3 hosts)"},
  };
  for (const Case& c : too_large) {
    EXPECT_EQ(Console({"autobuild", "--root_num=" + c.roots, "--rack_num=" + c.racks}), c.answer);
  }
  EXPECT_EQ(Console({"topo", "dump"}), tree);

  // Within the bound, but a tree the store refuses to take: the ids stay
  // reserved, nothing else stays.
  EXPECT_EQ(leader_->Console({"autobuild", "--root_num=10000", "--rack_num=0"}, 60000),
            "Failed to write etcd.");
  EXPECT_EQ(Console({"topo", "dump"}), tree);
  EXPECT_EQ(Console({"disk", "dump"}), disks);
  EXPECT_EQ(Console({"root", "add", "--name=r2", "--ctype=Host", "--sla=LevelCapacity"}),
            "Success");
  const std::string after = Console({"topo", "dump"});
  RestartLeader();
  ASSERT_NE(leader_, nullptr);
  EXPECT_EQ(Console({"topo", "dump"}), after);
  // A build the store takes places the waiting disks (registered again with
  // the successor) IN.
  ASSERT_EQ(Register("w1", 1).reason(), "Success");
  ASSERT_EQ(Register("w2", 2, "127.0.0.6:9000").reason(), "Success");
  EXPECT_EQ(Console({"autobuild", "--root_num=1", "--rack_num=0"}), "Success");
  const std::string built = Console({"topo", "dump"});
  EXPECT_NE(built.find("IN"), std::string::npos) << built;
  RestartLeader();
  ASSERT_NE(leader_, nullptr);
  EXPECT_EQ(Console({"topo", "dump"}), built);
}

}  // namespace
}  // namespace dovex::orvo::testing
