// The JSON form: dump, import into an empty tree and dump again give the same
// document; ids from a file are checked before they are used; a failed import
// leaves the tree as it was.
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "log_test_support.h"
#include "store/master/quarnel/topology/topology_json.h"
#include "store/master/quarnel/topology/topology_record.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;

// Json() also writes the document to topology.json in the world's json_dir; tests below read that
// file, so this call has an effect beyond the returned text.
std::string JsonOf(TopologyWorld& world) { return world.Json(); }

bool Import(TopologyWorld& world, const std::string& document, std::string* why) {
  const std::string path = world.json_dir() + "/import.json";
  // The stream is a temporary that is destroyed at the end of this statement, so the document is
  // flushed and closed before the import opens the file.
  std::ofstream(path, std::ios::trunc) << document;
  return world.wrapper.AddTopoFromJson(path, why);
}

TEST(TopologyJsonTest, DumpImportDumpGivesTheSameDocument) {
  TopologyWorld first;
  const uint32_t root = first.AddRoot("r1");
  {
    std::unique_lock<std::shared_mutex> lock(first.topo().rwlock());
    ASSERT_EQ(first.topo().SetFramework(root, "arm"), kTopoOk);
  }
  const uint32_t rack = first.AddRack("k1", root);
  const uint32_t host = first.AddHost("h1", rack, kBucketRack, "127.0.0.1:9000");
  first.AddDisk("d1", host, kDiskIn, 1000, 333);
  first.AddDisk("d2", host, kDiskMaintain, 10, 0);
  // Added last, so its bucket id 6 is the highest, after r1 1, k1 2, h1 3, d1 4 and d2 5. With two
  // disks that gives the stored maxima 6&2 checked below.
  first.AddHost("h2", rack);  // no children
  // Live states belong to the disk manager, not to the tree, so the other worlds are told the same
  // state of disk 1 before they dump; otherwise their documents could differ in disk_state.
  first.disks.states[1] = DiskUp;
  const std::string document = JsonOf(first);
  EXPECT_EQ(dovex::orvo::testing::ReadFile(first.json_dir() + "/topology.json"), document);
  EXPECT_NE(document.find("\"children\": \"\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"disk_state\": \"DiskUp\""), std::string::npos);
  EXPECT_NE(document.find("127.0.0.1:9000"), std::string::npos);

  TopologyWorld second;
  second.disks.states[1] = DiskUp;
  std::string why;
  ASSERT_TRUE(Import(second, document, &why)) << why;
  EXPECT_EQ(JsonOf(second), document);
  // Imported ids move the allocator on, and are stored before use.
  EXPECT_EQ(second.store().Get("/qn/topo/maxbucketID&maxdiskID"), "6&2");
  std::shared_lock<std::shared_mutex> lock(second.topo().rwlock());
  // Ids survive the import, so disk id 1 and the first world's root id find the same buckets here.
  // 333 of 1000 is 33 percent, cut to a whole number.
  EXPECT_EQ(second.topo().GetBucketByDiskIdNotSafe(1)->statistic.available_pct, 33);
  EXPECT_EQ(static_cast<const Root*>(second.topo().GetRootNotSafe(root))->framework, "arm");
  lock.unlock();

  // The program's own file loads the same way.
  TopologyWorld third;
  third.disks.states[1] = DiskUp;
  // LoadTopologyJson takes no path: it reads topology.json in the world's own directory, so the
  // document has to be put there under that name.
  std::ofstream(third.json_dir() + "/topology.json", std::ios::trunc) << document;
  {
    // The saver is called directly here, so the test takes the write lock itself; the import
    // through the wrapper is called without one.
    std::unique_lock<std::shared_mutex> write(third.topo().rwlock());
    ASSERT_EQ(third.saver().LoadTopologyJson(), kTopoOk);
  }
  EXPECT_EQ(JsonOf(third), document);
}

TEST(TopologyJsonTest, AnEmptyTreeAndItsDocument) {
  TopologyWorld world;
  const std::string document = JsonOf(world);
  EXPECT_EQ(document,
            "{\n    \"MaxBucketId\": \"0\",\n    \"MaxDiskId\": \"0\",\n    \"BucketTypes\": \"\"\n}\n");
  std::string why;
  EXPECT_TRUE(Import(world, document, &why)) << why;
  EXPECT_EQ(world.topo().CountBuckets(kBucketRoot), 0u);
}

TEST(TopologyJsonTest, DocumentsThatAreRefusedChangeNothing) {
  const std::string root1 =
      R"({"name": "a", "bucket_id": "1", "performance_level": "LevelCapacity",
          "fault_level": "Rack", "child_type": "Host"})";
  // Wraps the body in a header with fixed maxima. `body` begins with its own comma, because it
  // follows the BucketTypes array; an empty body leaves a listed level without its member.
  const auto doc = [](const std::string& types, const std::string& body) {
    return R"({"MaxBucketId": "1", "MaxDiskId": "0", "BucketTypes": [)" + types + "]" + body + "}";
  };
  struct Case {
    const char* what;
    std::string document;
    std::string why;
  };
  // 4294967296 is 2^32, one more than a 32-bit id can hold. The two cases with a bad number also
  // have an empty performance level, which is refused as well, so the id has to be read first for
  // the expected message to appear.
  const Case cases[] = {
      {"no JSON", "{", "not a JSON document"},
      {"missing member", R"({"MaxBucketId": "1", "BucketTypes": ""})", "\"MaxDiskId\" is missing"},
      {"listed level without its member", doc(R"({"type_name": "Root"})", ""),
       "\"Root\" is missing"},
      {"id above 32 bits",
       doc(R"({"type_name": "Root"})", R"(, "Root": [{"name": "a", "bucket_id": "4294967296",
           "performance_level": "", "fault_level": "Rack", "child_type": "Host"}])"),
       "\"bucket_id\" value \"4294967296\" is not a valid number"},
      {"negative id",
       doc(R"({"type_name": "Root"})", R"(, "Root": [{"name": "a", "bucket_id": "-1",
           "performance_level": "", "fault_level": "Rack", "child_type": "Host"}])"),
       "is not a valid number"},
      {"id of the tree's root", doc(R"({"type_name": "Root"})", ", \"Root\": [" + root1 + "]"),
       "bucket id 1 is already used"},
      {"one id twice",
       doc(R"({"type_name": "Root"})", R"(, "Root": [{"name": "x", "bucket_id": "5",
           "performance_level": "LevelCapacity", "fault_level": "Rack", "child_type": "Host"},
           {"name": "y", "bucket_id": "5", "performance_level": "LevelCapacity",
           "fault_level": "Rack", "child_type": "Host"}])"),
       "bucket id 5 is used twice"},
      {"host whose parent is missing",
       doc(R"({"type_name": "Host"})", R"(, "Host": [{"name": "h", "bucket_id": "7",
           "child_type": "Disk", "parent_type": "Root", "parent_id": "99", "host_addr": ""}])"),
       "Parent of child not found."},
  };
  for (const Case& c : cases) {
    TopologyWorld world;
    const uint32_t root = world.AddRoot("r1", kBucketHost);
    // One case brings a root with id 1 and expects a clash, which needs r1 to hold that id.
    ASSERT_EQ(root, 1u);
    const std::string before = JsonOf(world);
    std::string why;
    EXPECT_FALSE(Import(world, c.document, &why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(JsonOf(world), before) << c.what;
  }
}

// A document of a root, one or two hosts and a disk whose texts are given
// (as JSON string contents).
struct TextsDocument {
  // The defaults form a document that is taken, so a case that changes one text is refused for
  // that text alone.
  std::string root = "j1";
  std::string host = "h0";
  std::string host_addr = "127.0.0.1:9000";
  std::string second_host;  // none when empty
  std::string disk = "6f1c2a9e-0001-4b7d-9c3e-000000000001";
  std::string disk_addr = "127.0.0.1:7000";
  std::string qna_addr = "127.0.0.1:9000";
  std::string sla = "LevelCapacity";
  std::string fault_level = "Rack";
  // Absent and empty are different inputs: without the member the root gets x86, while an empty
  // text is refused.
  std::optional<std::string> framework;  // no member when absent
  std::string root_child_type = "Host";
  std::string host_child_type = "Disk";
  std::string capacity = "0";
  std::string avail_size = "0";

  // Joins the texts in without escaping, so a backslash followed by n in a host name becomes a
  // real line break once parsed. The ids are fixed, root 10, hosts 11 and 12, disk 13, clear of
  // r1's id 1, and the expected messages name them.
  std::string Json() const {
    // The two hosts differ in name and id alone; a case that changes the address or the child
    // level changes it for both.
    const auto host_object = [this](const std::string& name, const char* id) {
      return R"({"name": ")" + name + R"(", "bucket_id": ")" + id + R"(", "child_type": ")" +
             host_child_type + R"(", "parent_type": "Root", "parent_id": "10",
                 "host_addr": ")" + host_addr + R"("})";
    };
    // The framework piece starts by closing the quote of child_type and leaves its own open, so
    // the quote and brace after it end the object with or without the member.
    return R"({"MaxBucketId": "13", "MaxDiskId": "1",
      "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],
      "Root": [{"name": ")" + root + R"(", "bucket_id": "10", "performance_level": ")" + sla +
           R"(", "fault_level": ")" + fault_level + R"(", "child_type": ")" + root_child_type +
           (framework ? R"(", "framework": ")" + *framework : "") + R"("}],
      "Host": [)" + host_object(host, "11") +
           (second_host.empty() ? "" : ", " + host_object(second_host, "12")) + R"(],
      "Disk": [{"name": ")" + disk + R"(", "bucket_id": "13", "parent_type": "Host",
                "parent_id": "11", "disk_addr": ")" + disk_addr + R"(", "qna_addr": ")" +
           qna_addr + R"(", "disk_id": "1", "capacity": ")" + capacity + R"(", "avail_size": ")" +
           avail_size + R"(", "disk_status": "0"}]})";
  }
};

// One change of the texts document and what the import answers.
struct DocumentCase {
  const char* what;
  std::function<void(TextsDocument*)> change;
  std::string why;  // "" when the document is taken
};

// Imports each case's document beside a root r1. A refused document changes
// nothing and says why; a taken one keeps its root's framework, and the
// master's own dump of it imports again.
void ExpectImports(const std::vector<DocumentCase>& cases) {
  for (const DocumentCase& c : cases) {
    TopologyWorld world;
    world.AddRoot("r1", kBucketHost);
    const std::string before = JsonOf(world);
    // Read before the import, to show that a refused file does not move the stored id maxima
    // either.
    const std::string maxima = world.store().Get("/qn/topo/maxbucketID&maxdiskID");
    TextsDocument document;
    c.change(&document);
    std::string why;
    const bool taken = Import(world, document.Json(), &why);
    // An empty reason stands for a document that must be taken. ASSERT leaves the function, so the
    // cases after a wrong answer are not run.
    ASSERT_EQ(taken, c.why.empty()) << c.what << ": " << why;
    if (taken) {
      {
        std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
        EXPECT_EQ(world.topo().GetFramework(10), document.framework.value_or("x86")) << c.what;
      }
      const std::string dumped = JsonOf(world);
      TopologyWorld second;
      ASSERT_TRUE(Import(second, dumped, &why)) << c.what << ": " << why;
      EXPECT_EQ(JsonOf(second), dumped) << c.what;
      continue;
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(JsonOf(world), before) << c.what;
    EXPECT_EQ(world.store().Get("/qn/topo/maxbucketID&maxdiskID"), maxima) << c.what;
  }
}

// A file adds only buckets the console and a node's registration could have
// made: names and addresses they take, each name once. A refused file
// changes nothing and says which bucket and why.
TEST(TopologyJsonTest, TextsTheConsoleOrARegistrationRefusesAreRefused) {
  // The messages begin with the level and the bucket id. The line break in the host name is quoted
  // as \x0a, so it cannot split the message, and the 5000-byte uuid is reported by its length. Of
  // two equal host names the second, bucket 12, is blamed.
  ExpectImports({
      {"as given", [](TextsDocument*) {}, ""},
      // Autobuild names hosts after their nodes and gives them no address; a
      // node may leave its agent address out.
      {"a node's host name, no addresses",
       [](TextsDocument* d) {
         d->host = "node-1.dc1.example";
         d->host_addr = "";
         d->qna_addr = "";
       },
       ""},
      {"a root name the console refuses", [](TextsDocument* d) { d->root = "a b"; },
       "Root 10: name \"a b\" is no bucket name"},
      {"a root name the tree holds", [](TextsDocument* d) { d->root = "r1"; },
       "Root 10: name \"r1\" is already used"},
      {"a host name with a line of its own",
       [](TextsDocument* d) { d->host = R"(h0\n[2026-12-15 17:00:00.000000] [error] FORGED)"; },
       "Host 11: host_name \"h0\\x0a[2026-12-15 17:00:00.000000] [error] FORGED\" holds"},
      {"two hosts of one name", [](TextsDocument* d) { d->second_host = "h0"; },
       "Host 12: name \"h0\" is used twice"},
      {"a host address that is none", [](TextsDocument* d) { d->host_addr = "x"; },
       "Host 11: host_addr \"x\" is not ip:port"},
      {"a uuid no node can register", [](TextsDocument* d) { d->disk = std::string(5000, 'd'); },
       "Disk 13: disk_uuid of 5000 bytes is longer than 64"},
      {"disk addresses that are none",
       [](TextsDocument* d) {
         // Both addresses are bad and the message names disk_addr, so that one is checked first;
         // the next case reaches qna_addr by leaving disk_addr good.
         d->disk_addr = "x";
         d->qna_addr = "0.0.0.0:0";
       },
       "Disk 13: disk_addr \"x\" is not ip:port"},
      {"an agent address that is none", [](TextsDocument* d) { d->qna_addr = "0.0.0.0:0"; },
       "Disk 13: qna_addr \"0.0.0.0:0\" is not ip:port"},
  });
}

// A file adds only values the console or a node's report could have given:
// a root's service level, fault level and framework, the levels buckets
// hold, a disk's capacity figures. A refused file changes nothing; what is taken dumps a
// document that imports again.
TEST(TopologyJsonTest, ValuesTheConsoleRefusesAreRefused) {
  // The figures are MiB, and the bound is the largest count whose bytes fit 64 bits:
  // 17592186044415 times 2^20 is 2^64 - 2^20, while one MiB more would be 2^64 and wrap to 0.
  const std::string most_mib = std::to_string(UINT64_MAX / (1ull << 20));  // 2^44 - 1
  // Texts are matched by case: ARM is refused where arm is taken. Capacities of 2^63 and 2^64 - 1
  // still parse as unsigned numbers and fail on the bound, while -1 fails as a number. The 1 MiB
  // framework is quoted shortened, with its length.
  ExpectImports({
      {"every service level root add takes",
       [](TextsDocument* d) { d->sla = "LevelHighPerformance"; }, ""},
      {"the highest service level", [](TextsDocument* d) { d->sla = "LevelExtreamHighPerformance"; },
       ""},
      {"a service level that is none", [](TextsDocument* d) { d->sla = "bogus"; },
       "\"performance_level\" value \"bogus\" is no service level"},
      {"no service level", [](TextsDocument* d) { d->sla = ""; },
       "\"performance_level\" value \"\" is no service level"},
      {"fault level Host", [](TextsDocument* d) { d->fault_level = "Host"; }, ""},
      {"fault level Disk", [](TextsDocument* d) { d->fault_level = "Disk"; }, ""},
      {"a fault level that is none", [](TextsDocument* d) { d->fault_level = "bogus"; },
       "\"fault_level\" value \"bogus\" is no fault level"},
      {"no fault level", [](TextsDocument* d) { d->fault_level = ""; }, "is no fault level"},
      {"fault level Root", [](TextsDocument* d) { d->fault_level = "Root"; }, "is no fault level"},
      {"fault level Region", [](TextsDocument* d) { d->fault_level = "Region"; },
       "is no fault level"},
      {"an arm root", [](TextsDocument* d) { d->framework = "arm"; }, ""},
      {"an x86 root", [](TextsDocument* d) { d->framework = "x86"; }, ""},
      {"a framework that is none", [](TextsDocument* d) { d->framework = "ARM"; },
       "\"framework\" value \"ARM\" is no framework (x86 or arm)"},
      {"no framework", [](TextsDocument* d) { d->framework = ""; }, "is no framework"},
      {"a framework of 1 MiB", [](TextsDocument* d) { d->framework = std::string(1 << 20, 'a'); },
       "...(1048576 bytes)\" is no framework"},
      {"a root's child level that is none", [](TextsDocument* d) { d->root_child_type = "x"; },
       "\"child_type\" value \"x\" is no level"},
      {"a host's child level that is none", [](TextsDocument* d) { d->host_child_type = ""; },
       "\"child_type\" value \"\" is no level"},
      {"the most a node's report gives",
       [most_mib](TextsDocument* d) {
         d->capacity = most_mib;
         d->avail_size = most_mib;
       },
       ""},
      {"a capacity above it", [](TextsDocument* d) { d->capacity = "17592186044416"; },
       "\"capacity\" value 17592186044416 is above the 17592186044415 MiB"},
      {"a capacity of 2^63", [](TextsDocument* d) { d->capacity = "9223372036854775808"; },
       "\"capacity\" value 9223372036854775808 is above"},
      {"a capacity of 2^64 - 1", [](TextsDocument* d) { d->capacity = "18446744073709551615"; },
       "\"capacity\" value 18446744073709551615 is above"},
      {"a negative capacity", [](TextsDocument* d) { d->capacity = "-1"; },
       "\"capacity\" value \"-1\" is not a valid number"},
      {"an available size of 2^64 - 1",
       [](TextsDocument* d) { d->avail_size = "18446744073709551615"; },
       "\"avail_size\" value 18446744073709551615 is above"},
  });
}

// What autobuild makes (hosts named after their nodes, without an address)
// is taken again: its dump seeds another cluster.
TEST(TopologyJsonTest, AnAutobuiltTreeImportsAgain) {
  // Two disks share an agent address and a node name; the third comes from another address and
  // gives no name, so that autobuild meets a nameless node too.
  TopologyWorld first;
  first.Register("6f1c2a9e-0001-4b7d-9c3e-000000000001", "127.0.0.4:1", "node-a.dc1.example");
  first.Register("6f1c2a9e-0002-4b7d-9c3e-000000000002", "127.0.0.4:1", "node-a.dc1.example");
  first.Register("6f1c2a9e-0003-4b7d-9c3e-000000000003", "127.0.0.5:1", "");
  ASSERT_EQ(first.wrapper.AutoBuildTopoSafe(1, 2), kTopoOk);
  const std::string document = JsonOf(first);
  TopologyWorld second;
  std::string why;
  ASSERT_TRUE(Import(second, document, &why)) << why;
  EXPECT_EQ(JsonOf(second), document);
}

TEST(TopologyJsonTest, AnImportThatCannotBeSavedIsTakenBack) {
  TopologyWorld source;
  const uint32_t root = source.AddRoot("r1", kBucketHost);
  source.AddDisk("d1", source.AddHost("h1", root, kBucketRoot), kDiskIn, 100, 50);
  const std::string document = JsonOf(source);

  TopologyWorld world;
  const std::string maxima = world.store().Get("/qn/topo/maxbucketID&maxdiskID");
  world.store().FailWritesAfter(0);
  std::string why;
  EXPECT_FALSE(Import(world, document, &why));
  EXPECT_EQ(why, "Failed to write etcd.");
  // Writes work again from here, for the second import; the counts below look at the tree in
  // memory, which must hold nothing of the failed one.
  world.store().Heal();
  EXPECT_EQ(world.topo().CountBuckets(kBucketRoot), 0u);
  EXPECT_EQ(world.topo().CountBuckets(kBucketDisk), 0u);
  // Nothing of the import was stored, its ids neither.
  EXPECT_EQ(world.store().Get("/qn/topo/maxbucketID&maxdiskID"), maxima);
  // A later import of the same document goes through.
  EXPECT_TRUE(Import(world, document, &why)) << why;
  // The same ids are taken this time, which shows that the failed import left none of them in use:
  // a leftover bucket would be refused as already used.
  EXPECT_EQ(JsonOf(world), document);
}

// The tree of the largest cluster the master serves: 200,000 IN disks, 12 to a
// host and 20 hosts to a rack, with uuid names, the longest IPv4 addresses and
// a live state each. Its own dump is imported whole by a new leader, which
// dumps the same document.
TEST(TopologyJsonTest, TheTreeOfTheLargestClusterRoundTrips) {
  // 200000 disks make 16667 hosts, the last with 8 disks, and 834 racks, the last with 7 hosts;
  // with the root that is 217502 buckets.
  constexpr uint32_t kDisks = 200000;
  constexpr uint32_t kDisksPerHost = 12;
  constexpr uint32_t kHostsPerRack = 20;
  // Every disk added is a line at info; the tree is what is looked at here.
  const logger::severity_level level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::warning);
  TopologyWorld first;
  const uint32_t root = first.AddRoot("r1");
  {
    std::unique_lock<std::shared_mutex> lock(first.topo().rwlock());
    Topology& topo = first.topo();
    uint32_t rack = 0;
    uint32_t host = 0;
    for (uint32_t d = 0; d < kDisks; ++d) {
      // The host index shapes the address: h runs to 16666, so the third octet goes from 100 to
      // 211 and the fourth from 100 to 249.
      const uint32_t h = d / kDisksPerHost;
      // Three digits in every octet, each within 255.
      const std::string ip = "192.168." + std::to_string(100 + h / 150) + "." +
                             std::to_string(100 + h % 150);
      if (d % kDisksPerHost == 0) {
        // Looked at only when a new host begins, as h counts hosts. The rack comes before the
        // first of its 20 hosts, and `rack` and `host` carry the parent ids on to later rounds.
        if (h % kHostsPerRack == 0) {
          Rack made("rack-" + std::to_string(h / kHostsPerRack), topo.AllocateBucketId());
          ASSERT_EQ(topo.AddRack(root, kBucketRoot, made), kTopoOk);
          rack = made.id;
        }
        Host made("storage-node-" + std::to_string(h), topo.AllocateBucketId());
        made.ip_addr = ip + ":19000";
        ASSERT_EQ(topo.AddHost(rack, kBucketRack, made), kTopoOk);
        host = made.id;
      }
      char uuid[40];
      // The last group holds d in full and makes the name unique; the second group repeats after
      // 65536 disks. The text is 36 characters and a closing zero, which fits the 40 bytes.
      std::snprintf(uuid, sizeof(uuid), "6f1c2a9e-%04x-4b7d-9c3e-%012x", d % 0x10000, d);
      Disk disk(uuid, topo.AllocateBucketId());
      disk.disk_id = topo.AllocateDiskId();
      disk.addr = ip + ":" + std::to_string(20000 + d % kDisksPerHost);
      disk.qna_addr = ip + ":19000";
      disk.status = kDiskIn;
      disk.statistic.capacity = 15259010;  // MiB of a 16 TB disk
      disk.statistic.available = 12207208;
      ASSERT_EQ(topo.AddDisk(host, kBucketHost, disk), kTopoOk);
      first.disks.states[disk.disk_id] = DiskUp;
    }
  }
  const std::string document = JsonOf(first);

  TopologyWorld second;
  // The allocator gave out disk ids from 1 upwards without a gap, so this loop names the same
  // disks as the first world did.
  for (uint32_t id = 1; id <= kDisks; ++id) second.disks.states[id] = DiskUp;
  std::string why;
  // Reads the file that JsonOf left in the first world's directory, so the large document is not
  // written a second time.
  ASSERT_TRUE(second.wrapper.AddTopoFromJson(first.json_dir() + "/topology.json", &why)) << why;
  EXPECT_EQ(second.topo().CountBuckets(kBucketDisk), kDisks);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print from both huge documents on
  // a mismatch.
  EXPECT_TRUE(JsonOf(second) == document) << "the imported tree dumps another document";
  Logger::SetCoreSeverityLvl(level);
}

TEST(TopologyJsonTest, DiskFieldsReadBack) {
  // Numbers stand without quotes here and are read like quoted ones, and Region is listed but
  // empty. The disk's parent 3 is not in the document: parsing stages the buckets without looking
  // for parents.
  const std::string in(R"({"MaxBucketId": 4, "MaxDiskId": 2, "BucketTypes": [{"type_name": "Disk"},
      {"type_name": "Region"}], "Region": "", "Disk": [{"name": "d", "bucket_id": 4,
      "parent_type": "Host", "parent_id": 3, "disk_addr": "127.0.0.1:1", "qna_addr": "",
      "disk_id": 2, "capacity": 1000, "avail_size": 333, "disk_status": 0}]})");
  TopologyRecordHeader maxima;
  TopologyStaging staged;
  std::string why;
  ASSERT_EQ(TopologyFromJson(in, &maxima, &staged, &why), kTopoOk) << why;
  EXPECT_EQ(maxima.max_bucket_id, 4u);
  ASSERT_EQ(staged.disks.size(), 1u);
  const Disk& disk = staged.disks.front();
  // An empty agent address is replaced by the disk's own address.
  EXPECT_EQ(disk.qna_addr, "127.0.0.1:1");
  // Derived on reading from 333 of 1000, as the document has no such member.
  EXPECT_EQ(disk.statistic.available_pct, 33);
  EXPECT_EQ(disk.status, kDiskIn);
  EXPECT_EQ(disk.child_type, kBucketNone);
  EXPECT_EQ(disk.disk_type, "none");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
