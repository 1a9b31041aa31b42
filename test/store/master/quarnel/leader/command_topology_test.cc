// The topology commands of the console against a leader on a real etcd: what
// they answer, what they store, and what a new leader reads back.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "master_etcd.pb.h"
#include "log_test_support.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Words = std::vector<std::string>;

// Serialized PTopology record of the whole tree; the tests read it straight from etcd, and one of
// them plants a broken value here.
constexpr char kTopoKey[] = "/qn/topoinfo";
// The ampersand is part of the key itself. The value joins the highest bucket id and the highest
// disk id in the same way: "3&0" means three buckets and no disk handed out yet.
constexpr char kMaxKey[] = "/qn/topo/maxbucketID&maxdiskID";

// Each test gets its own fixture object and an emptied "/qn/" prefix. The literal ids in the
// command scripts rely on that, since numbering goes on from whatever maxima the store holds.
class TopologyConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so a machine without namespaces neither clears the keys nor
    // runs the test body.
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    // A fatal failure here keeps the test body from running, so no leader starts on keys left by
    // an earlier test.
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  // A leader whose JSON dump goes to the test's own directory.
  std::unique_ptr<MasterProcess> StartLeader() {
    MasterProcess::Options options;
    options.config_lines = {"qn_topo_json_path=" + JsonDumpPath()};
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failed start therefore comes back as null, and callers
    // check for it before they use the leader.
    EXPECT_NE(master, nullptr) << failure;
    return master;
  }
  // The path depends on dir_ alone, so a leader started later in the same test dumps to the same
  // file.
  std::string JsonDumpPath() const { return dir_.path() + "/dump.json"; }

  // Stops the process but leaves the pointer set; the stopped object lives on until its owner
  // drops it.
  static void Stop(std::unique_ptr<MasterProcess>& master) {
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
  }

  // Runs the steps in order against one leader, so a step may rely on buckets made by earlier
  // ones. Answers are compared whole, trailing newlines included. A mismatch does not end the
  // loop, and later mismatches may just follow from the first.
  static void Expect(MasterProcess& master, const std::vector<std::pair<Words, std::string>>& steps) {
    for (const auto& [words, answer] : steps) {
      std::string command;
      for (const auto& word : words) command += word + " ";
      EXPECT_EQ(master.Console(words), answer) << command;
    }
  }

  TempDir dir_{"topology_console"};
};

// The script counts on these ids: r1 is 1, k1 is 2 and h1 is 4. Number 3 is gone by the time h1 is
// accepted, after the attempt to hang it under the root was refused for its child type. Removal
// goes from the leaves up: rack 2 is refused while h1 hangs under it and goes once host 4 is
// removed. The hec policy is refused while the topology is x86, and the identical command passes
// after the switch to arm.
TEST_F(TopologyConsoleTest, BucketFrameworkAndPolicyCommandsAnswer) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  // Ids start at 1 on an empty store; a command refused by its checks
  // allocates none.
  Expect(*leader, {
      {{"root", "add", "--name=r1", "--ctype=Rack", "--sla=LevelCapacity"}, "Success"},
      {{"root", "add", "--name=r1", "--ctype=Rack", "--sla=LevelCapacity"},
       "duplicated bucket name."},
      {{"root", "add", "--name=r2", "--ctype=Foo", "--sla=Bad"}, "unknown child type"},
      {{"root", "add", "--name=r2", "--ctype=Rack", "--sla=Level"}, "invalud SLA"},
      {{"root", "add", "--name=2r", "--ctype=Rack", "--sla=LevelCapacity"}, "invalid bucket name."},
      {{"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root"},
       "parameters are not complete, please see help."},
      {{"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root", "--pid=0x1"},
       "parameters are not complete, please see help."},
      {{"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root", "--pid=1"}, "Success"},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Rack", "--pid=2", "--addr=10.0.0.1"},
       "invalid IP Address(format: ip:port)"},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Rack", "--pid=2",
        "--addr=127.0.0.1:65535"},
       "invalid IP Address(format: ip:port)"},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Root", "--pid=1",
        "--addr=127.0.0.1:9000"},
       "Child type not match."},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Rack", "--pid=2",
        "--addr=127.0.0.1:9000"},
       "Success"},
      {{"rack", "rm", "--id=2"}, "Bucket still has children."},
      {{"rack", "rm", "--id=4"}, "invalid bucket id, please check."},
      {{"host", "rm", "--id=4"}, "Success"},
      {{"rack", "rm", "--id=2"}, "Success"},
      {{"root", "rm", "--help"}, "cmd: root rm <--id=rootID>"},
      {{"topo", "framework", "--topoid=1", "--type=x86", "--x=1"}, "parameter count is not 2"},
      {{"topo", "framework", "--topoid=01", "--type=arm"}, "parameter topoid is error"},
      {{"topo", "framework", "--topoid=1", "--type=mips"}, "parameter type must config x86 or arm"},
      {{"topo", "framework", "--topoid=9", "--type=arm"}, "topo is not find"},
      {{"policy", "add", "--topoid=1", "--policy_number=5", "--level=1", "--fault_domain=Host",
        "--protect_policy=EC", "--EC_type=hec", "--wr_policy=consistent", "--data_num=6",
        "--crc_num=2", "--degrade_size=6", "--stripe_unit_size=4K"},
       "framework=x86, nonsupport hec"},
      {{"topo", "framework", "--topoid=1", "--type=arm"}, "Success"},
      {{"policy", "add", "--topoid=1", "--policy_number=5", "--level=1", "--fault_domain=Host",
        "--protect_policy=EC", "--EC_type=hec", "--wr_policy=consistent", "--data_num=6",
        "--crc_num=2", "--degrade_size=6", "--stripe_unit_size=4K"},
       "Success"},
      {{"policy", "add", "--topoid=1", "--policy_number=6", "--level=1", "--fault_domain=Host",
        "--protect_policy=REP", "--wr_policy=consistent", "--data_num=-1", "--crc_num=2",
        "--degrade_size=3", "--stripe_unit_size=4K"},
       "parameter: data_num is error"},
      {{"policy", "dump", "--topoid=1", "--format=json"}, "parameter: format is not exist"},
      {{"policy", "dump", "--topoid=7"}, "not exist topoid"},
      {{"policy", "rm", "--topoid=1", "--policy_number=5", "--level=1", "--x=2"},
       "The expected number of arguments is equal to 3"},
      {{"policy", "rm", "--topoid=1", "--policy_number=5"},
       "parameters are not complete, please see help."},
      {{"policy", "rm", "--topoid=1", "--policy_number=5", "--level=1"}, "Success"},
      {{"policy", "rm", "--topoid=1", "--policy_number=5", "--level=1"}, "policy_number not exist"},
      {{"topo", "dump", "--onlytopo=true"},
       "TOPOLOGY ID        TOPO_SLA\n              1  LevelCapacity\n"},
  });
}

// The three commands make r1, k1 and h1 with ids 1, 2 and 3. The test checks the stored record
// field by field, then compares the dumps of two successive leaders.
TEST_F(TopologyConsoleTest, TheStoredTreeIsWhatANewLeaderShows) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  Expect(*leader, {
      {{"root", "add", "--name=r1", "--ctype=Rack", "--sla=LevelCapacity"}, "Success"},
      {{"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root", "--pid=1"}, "Success"},
      {{"host", "add", "--name=h1", "--ctype=Disk", "--ptype=Rack", "--pid=2",
        "--addr=127.0.0.1:9000"},
       "Success"},
  });
  ::master_etcd::PTopology record;
  // An empty value can parse as an empty message, so it is the count of roots below that shows a
  // record was really stored.
  ASSERT_TRUE(record.ParseFromString(TestLeader::Stored(kTopoKey)));
  ASSERT_EQ(record.roots_map_size(), 1);
  // No policy command ran before this, so the single group, number 0 with one strategy in it, came
  // with the root itself.
  ASSERT_EQ(record.roots_map(0).strategy_groups_size(), 1);
  const auto& group = record.roots_map(0).strategy_groups(0);
  EXPECT_EQ(group.number(), 0u);
  ASSERT_EQ(group.strategy_infos_size(), 1);
  EXPECT_EQ(group.strategy_infos(0).crc_num(), 2u);
  EXPECT_EQ(group.strategy_infos(0).stripe_uint_size(), 4096u);
  EXPECT_EQ(record.racks_map_size(), 1);
  EXPECT_EQ(record.hosts_map(0).ip_addr(), "127.0.0.1:9000");
  // Buckets 1 to 3 were handed out and no disk was added.
  EXPECT_EQ(TestLeader::Stored(kMaxKey), "3&0");

  // Kept as the reference for the next leader; only the root's name is checked here, not the
  // layout.
  const std::string dump = leader->Console({"topo", "dump"});
  EXPECT_NE(dump.find("  r1"), std::string::npos) << dump;
  // The first leader must be gone before the next one starts, so that what the next one shows can
  // only come from the store.
  Stop(leader);
  auto next = StartLeader();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Console({"topo", "dump"}), dump);
  // Its ids go on from the stored maxima.
  EXPECT_EQ(next->Console({"root", "add", "--name=r2", "--ctype=Host", "--sla=LevelPerformance"}),
            "Success");
  // The new root took bucket id 4, one above the stored 3, and the disk maximum did not move.
  EXPECT_EQ(TestLeader::Stored(kMaxKey), "4&0");
}

TEST_F(TopologyConsoleTest, ACorruptedRecordStopsStartUpAndStaysAsItWas) {
  // None of the four bytes is zero, so the string built from this literal holds them all and the
  // comparison at the end covers the whole record.
  const std::string corrupted = "\x0a\xff\xff\xff";
  ASSERT_TRUE(TestLeader::Store(kTopoKey, corrupted));
  MasterProcess::Options options;
  std::string failure;
  // Starts the binary directly, since StartLeader would report the expected null as a test
  // failure.
  EXPECT_EQ(TestLeader::Start(QUARNEL_BINARY, options, &failure), nullptr);
  EXPECT_NE(failure.find("status 255"), std::string::npos) << failure;
  // The record is named, not the store blamed for it.
  EXPECT_NE(failure.find("Init topology failed: /qn/topoinfo does not parse as a topology "
                         "record: put back a copy of it (etcdctl get output, a backup), or "
                         "remove it to start without a tree"),
            std::string::npos)
      << failure;
  // The refused start must leave the record byte for byte, so that it can still be examined or
  // replaced, and must not have written any maxima either.
  EXPECT_EQ(TestLeader::Stored(kTopoKey), corrupted);
  EXPECT_EQ(TestLeader::Stored(kMaxKey), "");
}

TEST_F(TopologyConsoleTest, JsonImportAndDumpKeepTheirOwnFiles) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  const std::string import = dir_.WriteFile("import.json", R"({
    "MaxBucketId": "3", "MaxDiskId": "1",
    "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],
    "Root": [{"name": "j1", "bucket_id": "1", "performance_level": "LevelCapacity",
              "fault_level": "Rack", "child_type": "Host"}],
    "Host": [{"name": "jh", "bucket_id": "2", "child_type": "Disk", "parent_type": "Root",
              "parent_id": "1", "host_addr": "127.0.0.1:9000"}],
    "Disk": [{"name": "vd", "bucket_id": "3", "parent_type": "Host", "parent_id": "2",
              "disk_addr": "127.0.0.1:7000", "qna_addr": "", "disk_id": "1", "capacity": "0",
              "avail_size": "0", "disk_status": "1"}]
  })");
  // Read before the first command, so that a write to the file by the import or by the dump would
  // show up at the end.
  const std::string original = ReadFile(import);
  // The second import meets the ids of the first, while the third names a file that does not
  // exist. Both get the same wording on the console, which is why the log is checked for the
  // reasons.
  Expect(*leader, {
      {{"topo", "add", "from", "json", "--json_path=" + import}, "Success\n"},
      {{"topo", "add", "from", "json", "--json_path=" + import},
       "Load <" + import + "> failed, please check json file"},
      {{"topo", "add", "from", "json", "--json_path=" + dir_.path() + "/none.json"},
       "Load <" + dir_.path() + "/none.json> failed, please check json file"},
  });
  // The reasons are the master's log lines, not the answers.
  EXPECT_TRUE(leader->WaitForOutput("Load <" + import + "> failed: bucket id 1 is already used",
                                    std::chrono::seconds(5)));
  EXPECT_TRUE(leader->WaitForOutput(
      "Load <" + dir_.path() + "/none.json> failed: cannot open the file", std::chrono::seconds(5)));
  // The command both returns the JSON and writes it to the configured dump path; the two are
  // compared below.
  const std::string dump = leader->Console({"topo", "dump", "--format=json"});
  // The expected value is the disk_addr of the imported disk.
  EXPECT_NE(dump.find("\"qna_addr\": \"127.0.0.1:7000\""), std::string::npos) << dump;
  // The dump went to the program's own file; the imported one is untouched.
  EXPECT_EQ(ReadFile(JsonDumpPath()), dump);
  EXPECT_EQ(ReadFile(import), original);
  // The maxima match the imported file: bucket ids up to 3 and disk id 1.
  EXPECT_EQ(TestLeader::Stored(kMaxKey), "3&1");
}

}  // namespace
}  // namespace dovex::orvo::testing
