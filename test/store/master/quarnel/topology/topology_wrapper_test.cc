// The wrapper: vdisk registration from storage nodes (whose ids are not
// trusted), attaching and detaching disks, and the automatic tree.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "quarnel.pb.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;
using testing::WholeTable;

// Follows a vdisk from registration, by RegisterVdisk or a heartbeat record given to
// CSMap2VdiskNotSafe, through the set of waiting vdisks into the tree, by AttachVdiskNotSafe or
// AutoBuildTopoSafe, and back out by DetachVdiskNotSafe. AutoBuildTopoSafe is called without the
// tree's lock, the others with its write lock held, and the world's builders must run before that
// lock is taken. Where a change has to be saved, the store is made to fail, and the tree must then
// read as it did before. The key below holds the highest bucket id, then the highest disk id, as
// in "61&51".
constexpr char kMaxIdsKey[] = "/qn/topo/maxbucketID&maxdiskID";

::store::RegisterDiskRequest Registration(const std::string& uuid, uint64_t disk_id = 0,
                                          uint64_t bucket_id = 0, const std::string& wwn = "wwn-1") {
  ::store::RegisterDiskRequest request;
  request.set_disk_uuid(uuid);
  request.set_disk_addr("127.0.0.2:7000");
  request.set_qna_addr("127.0.0.3:9000");
  // 0 means that the node names no id and the leader allocates one; the same holds for the bucket
  // id.
  request.set_disk_id(disk_id);
  request.set_bucket_id(bucket_id);
  // Has to equal the world's cluster wwn, "wwn-1", or the record is refused.
  request.set_qn_wwn(wwn);
  request.set_host_name("node-1");
  request.set_disk_type(::store::TYPE_SATA_SSD);
  return request;
}

// The rows run in order on one tree and lean on each other: a refused n1 leaves its uuid free for
// the next row, and once n1 holds disk id 50, n2 cannot have it.
TEST(TopologyWrapperTest, RegistrationRefusesIdsItCannotTrust) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t attached = world.AddDisk("attached", host);  // disk id 1, bucket id 3
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  struct Case {
    const char* what;
    std::string uuid;
    // Wider than the tree's 32-bit ids on purpose. 4294967296 cut to 32 bits would be 0, which
    // asks for an allocated id, so the range has to be checked before the value is narrowed.
    uint64_t disk_id;
    uint64_t bucket_id;
    // A part of the message, looked up with find, so a row need not spell out the whole text.
    std::string refusal;  // "" when registered
  };
  const Case cases[] = {
      {"known uuid", "attached", 0, 0, "uuid attached is already registered"},
      {"disk id above 32 bits", "n1", 4294967296ull, 0, "is above 4294967295"},
      {"bucket id above 32 bits", "n1", 0, 1ull << 40, "is above 4294967295"},
      {"bucket id of a host", "n1", 0, host, "bucket id 2 is already used"},
      {"disk id of an attached disk", "n1", attached, 0, "disk id 1 is already used"},
      {"ids given", "n1", 50, 60, ""},
      {"disk id of the unattached n1", "n2", 50, 0, "disk id 50 is already used"},
      {"ids allocated", "n3", 0, 0, ""},
      {"a disk id far above the highest", "n5", 3000000000ull, 0,
       "disk id 3000000000 lies too far above 51, the highest disk id handed out"},
  };
  for (const Case& c : cases) {
    std::string refusal;
    const int64_t disk_id =
        world.wrapper.RegisterVdisk(c.uuid, "127.0.0.2:1", "127.0.0.3:1", c.disk_id, c.bucket_id,
                                    "", TopologyWrapper::Registrar::Node("127.0.0.9:1"), &refusal);
    // A registration returns the disk id, a refusal a negative code; the sign must agree with
    // whether the row expects a refusal.
    EXPECT_EQ(disk_id < 0, !c.refusal.empty()) << c.what << ": " << refusal;
    // An id the node named must be kept as it is; for 0 there is nothing to compare with.
    if (c.refusal.empty() && c.disk_id != 0) {
      EXPECT_EQ(disk_id, static_cast<int64_t>(c.disk_id)) << c.what;
    }
    if (!c.refusal.empty()) {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    }
  }
  // Given ids raised the allocator, so n3 got the next ones; the maxima were
  // stored before they were used.
  EXPECT_EQ(topo.FindDisk("n3"), 51u);
  // Bucket ids move on separately from disk ids: n1 named 60, so n3 gets 61.
  EXPECT_EQ(topo.GetUnusedVdisk(51).id, 61u);
  EXPECT_EQ(world.store().Get(kMaxIdsKey), "61&51");

  world.store().Fail();
  std::string refusal;
  // No id is named, so one must be allocated, and the new maxima have to reach the store first.
  // When they cannot, the vdisk is not registered at all.
  EXPECT_EQ(world.wrapper.RegisterVdisk("n4", "", "", 0, 0, "",
                                        TopologyWrapper::Registrar::Operator(), &refusal),
            -1);
  EXPECT_EQ(refusal, "the id maxima cannot be written to the store");
  // FindDisk answers 0 for a uuid it does not know.
  EXPECT_EQ(topo.FindDisk("n4"), 0u);
}

// The ids nodes name may lift the highest ids handed out by kNamedIdMargin in
// all, however they spread it: an id at the reach is taken, one past it is
// refused, and ids at or below the highest stay free to name.
TEST(TopologyWrapperTest, NamedIdsReachOnlyTheMarginAboveTheHighest) {
  // Nothing is registered yet, so both reaches start at exactly kNamedIdMargin.
  TopologyWorld world;
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const auto node = TopologyWrapper::Registrar::Node("127.0.0.9:1");
  constexpr uint64_t kMargin = kNamedIdMargin;
  struct Case {
    const char* uuid;
    uint64_t disk_id;
    uint64_t bucket_id;
    int64_t result;  // the disk id, or the refusal's code
  };
  // "half" lifts the highest ids to kMargin / 2 but not the reach; otherwise the next row's
  // kMargin + 1 would pass. In the third row disk id 7 is fine, and the bucket id alone gets the
  // record refused. "allocated" then takes kMargin + 1, so kMargin + 2 is the first id out of
  // reach.
  const Case cases[] = {
      {"half", kMargin / 2, kMargin / 2, kMargin / 2},
      {"past the disk reach", kMargin + 1, 0, TopologyWrapper::kIdOutOfReach},
      {"past the bucket reach", 7, kMargin + 1, TopologyWrapper::kIdOutOfReach},
      {"at the reach", kMargin, kMargin, kMargin},
      {"allocated", 0, 0, kMargin + 1},
      {"one past the highest", kMargin + 2, 0, TopologyWrapper::kIdOutOfReach},
      {"below the highest", 5, 6, 5},
  };
  for (const Case& c : cases) {
    std::string refusal;
    EXPECT_EQ(world.wrapper.RegisterVdisk(c.uuid, "127.0.0.2:1", "127.0.0.3:1", c.disk_id,
                                          c.bucket_id, "", node, &refusal),
              c.result)
        << c.uuid << ": " << refusal;
  }
  // Ids named by nodes left the reach at kMargin; the one id the leader allocated moved it up by
  // one.
  EXPECT_EQ(world.wrapper.named_disk_reach(), kMargin + 1);
  // Both maxima end at the allocated pair; the last row's ids 5 and 6 lie below them and change
  // neither.
  EXPECT_EQ(world.store().Get(kMaxIdsKey), std::to_string(kMargin + 1) + "&" +
                                               std::to_string(kMargin + 1));
  // The refusal names the id and the highest one.
  std::string refusal;
  // Fits in 32 bits, so the refusal comes from the reach and not from the check of the range.
  world.wrapper.RegisterVdisk("far", "", "", 4294967294u, 0, "", node, &refusal);
  EXPECT_EQ(refusal, "disk id 4294967294 lies too far above " + std::to_string(kMargin + 1) +
                         ", the highest disk id handed out: a storage node may name ids up to " +
                         std::to_string(kMargin + 1));
}

// Nodes' registrations stop at the vdisk bound and, per address, at the
// address's share of unattached vdisks, which an attached vdisk leaves; an
// operator's registration passes both.
TEST(TopologyWrapperTest, RegistrationsStopAtTheVdiskBoundAndTheAddressShare) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  // Counts towards the bound of 4 but towards no address's share.
  world.AddDisk("attached", host);
  // Small limits, chosen so that the share of 2 is met first, with 3 vdisks held, and the bound
  // only after one more registration.
  world.wrapper.set_vdisk_bound(4);
  world.wrapper.set_address_share(2);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  const auto from = [](const char* peer) { return TopologyWrapper::Registrar::Node(peer); };
  // Ids are left to the allocator, so a refusal can only be about room.
  auto reg = [&](const char* uuid, const TopologyWrapper::Registrar& registrar,
                 std::string* refusal = nullptr) {
    return world.wrapper.RegisterVdisk(uuid, "127.0.0.2:1", "127.0.0.3:1", 0, 0, "", registrar,
                                       refusal);
  };
  const int64_t a1 = reg("a1", from("127.0.0.7:100"));
  EXPECT_GT(a1, 0);
  EXPECT_GT(reg("a2", from("127.0.0.7:200")), 0);
  std::string refusal;
  EXPECT_EQ(reg("a3", from("127.0.0.7:300"), &refusal), TopologyWrapper::kNoRoom);
  EXPECT_EQ(refusal, "2 vdisks registered from 127.0.0.7 wait to be attached, the most one "
                     "address may hold");
  // Attached, a vdisk leaves its address's share.
  EXPECT_EQ(world.wrapper.AttachVdiskNotSafe(static_cast<uint32_t>(a1), host, kBucketHost),
            kTopoOk);
  // Only a2 still waits for this address. The earlier refusal left nothing behind, so the same
  // uuid can register now.
  EXPECT_GT(reg("a3", from("127.0.0.7:300")), 0);
  // Now the topology holds 4 vdisks, the bound, for every node.
  EXPECT_EQ(reg("b1", from("127.0.0.8:100"), &refusal), TopologyWrapper::kNoRoom);
  EXPECT_EQ(refusal, "the topology holds 4 vdisks, the most that registrations fill it to");
  const ::store::RegisterDiskRequest record = Registration("b2");
  // A heartbeat record that would register a new vdisk meets the same bound.
  EXPECT_EQ(world.wrapper.CSMap2VdiskNotSafe(&record, "127.0.0.8:100"), -1);
  EXPECT_EQ(topo.FindDisk("b2"), 0u);
  // An operator's passes.
  EXPECT_GT(reg("o1", TopologyWrapper::Registrar::Operator()), 0);
  // One above the bound: attached, a1, a2, a3 and the operator's o1. Attached and waiting vdisks
  // are counted together.
  EXPECT_EQ(topo.CountDisks(), 5u);
}

// A disk "attached" under a host of a root; the record its node sends, with
// the addresses the disk holds.
uint32_t AddAttachedDisk(TopologyWorld& world, ::store::RegisterDiskRequest* own) {
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  // The inner AddHost has finished and released the lock before AddDisk takes it, since arguments
  // are evaluated before the call.
  const uint32_t attached = world.AddDisk("attached", world.AddHost("h1", root, kBucketRoot));
  *own = Registration("attached", attached);
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  own->set_disk_addr(world.topo().GetBucketByDiskIdNotSafe(attached)->addr);
  return attached;
}

// A record is answered with 0 when it matches an attached disk or registers a new vdisk, and with
// -1 otherwise. The rows run in order: the repeated "new" is refused because the row before it
// registered that uuid.
TEST(TopologyWrapperTest, HeartbeatRegistrationRecords) {
  TopologyWorld world;
  ::store::RegisterDiskRequest own;
  const uint32_t attached = AddAttachedDisk(world, &own);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  struct Case {
    const char* what;
    ::store::RegisterDiskRequest request;
    int result;
  };
  // The third row pairs a disk id in use with a foreign uuid: the id alone must not let a node
  // speak for another's disk. In the last row 1 << 33 would be 0 in 32 bits and must not pass for
  // a record without an id.
  const Case cases[] = {
      {"another cluster", Registration("new", 0, 0, "wwn-2"), -1},
      {"its own attached disk", own, 0},
      {"an attached disk id under another uuid", Registration("other", attached), -1},
      {"a new vdisk", Registration("new"), 0},
      {"the same vdisk again, still unattached", Registration("new"), -1},
      {"a disk id above 32 bits", Registration("big", 1ull << 33), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world.wrapper.CSMap2VdiskNotSafe(&c.request, "127.0.0.9:1"), c.result) << c.what;
  }
  const uint32_t registered = topo.FindDisk("new");
  ASSERT_NE(registered, 0u);
  const Disk waiting = topo.GetUnusedVdisk(registered);
  // A vdisk registered by its node starts OUT; the record cannot bring it IN.
  EXPECT_EQ(waiting.status, kDiskOut);
  EXPECT_EQ(waiting.disk_type, "sata_ssd");
  // AddDisk set no host name, so this one came from the disk's own record.
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(attached)->hostname, "node-1");
  EXPECT_EQ(topo.FindDisk("big"), 0u);
}

// A record that passed is not checked again while it stays the same; one
// that differs from it in any text is checked afresh, and the disk's record
// is forgotten when the disk leaves the tree.
TEST(TopologyWrapperTest, AHeartbeatRecordIsCheckedAgainWhenAnyTextChanges) {
  TopologyWorld world;
  ::store::RegisterDiskRequest own;
  const uint32_t attached = AddAttachedDisk(world, &own);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // The first pass checks the record and remembers it, which is what the changed copies below are
  // compared with.
  ASSERT_EQ(world.wrapper.CSMap2VdiskNotSafe(&own, "127.0.0.9:1"), 0);
  ASSERT_EQ(world.wrapper.checked_records(), 1u);
  using Set = void (::store::RegisterDiskRequest::*)(const std::string&);
  struct Case {
    // A pointer to the setter, so that a row changes just one text of the record.
    Set set;
    const char* text;
    const char* fault;  // logged; "" for a record that passes
  };
  const Case cases[] = {
      {&::store::RegisterDiskRequest::set_disk_uuid, "attached ", "disk_uuid \"attached \" holds"},
      {&::store::RegisterDiskRequest::set_disk_addr, "127.0.0.2", "disk_addr \"127.0.0.2\" is not"},
      {&::store::RegisterDiskRequest::set_qna_addr, "0.0.0.0:1", "qna_addr \"0.0.0.0:1\" is not"},
      {&::store::RegisterDiskRequest::set_host_name, "node 1", "host_name \"node 1\" holds"},
      {&::store::RegisterDiskRequest::set_host_name, "node-2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::store::RegisterDiskRequest changed = own;
    (changed.*c.set)(c.text);
    // Made anew for each row, so a refusal logged for an earlier row cannot be found here.
    dovex::orvo::testing::LogCapture capture;
    EXPECT_EQ(world.wrapper.CSMap2VdiskNotSafe(&changed, "127.0.0.9:1"), *c.fault ? -1 : 0);
    const auto records = capture.Records();
    // An empty fault is found in any message, so for the valid row it is " refused: " that
    // decides, and no such line may be there.
    const bool logged = std::any_of(records.begin(), records.end(), [&](const auto& record) {
      return record.message.find(c.fault) != std::string::npos &&
             record.message.find(" refused: ") != std::string::npos;
    });
    EXPECT_EQ(logged, *c.fault != '\0');
  }
  // The valid change reached the disk.
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(attached)->hostname, "node-2");
  // The newer record took the place of the older one; there is one per disk.
  ASSERT_EQ(world.wrapper.checked_records(), 1u);
  // Gone with the disk, though its node sends nothing more.
  ASSERT_EQ(topo.RemoveDisk(topo.GetBucketIdByDiskId(attached)), kTopoOk);
  EXPECT_EQ(world.wrapper.checked_records(), 0u);
}

TEST(TopologyWrapperTest, AttachAndDetachUndoThemselvesWhenTheSaveFails) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t disk = world.Register("vd");
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  EXPECT_EQ(world.wrapper.AttachVdiskNotSafe(999, host, kBucketHost), kTopoDiskNotFound);
  // Both refusals leave the vdisk waiting, as the next line shows: it must not leave the waiting
  // set before its parent is known to exist.
  EXPECT_EQ(world.wrapper.AttachVdiskNotSafe(disk, 999, kBucketHost), kTopoParentNotFound);
  EXPECT_EQ(topo.GetUnusedVdisk(disk).disk_id, disk);

  world.store().Fail();
  EXPECT_EQ(world.wrapper.AttachVdiskNotSafe(disk, host, kBucketHost), kTopoWriteEtcdFailed);
  // The undo has two halves: the disk is out of the tree again and back among the waiting ones
  // with its id.
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(disk), nullptr);
  EXPECT_EQ(topo.GetUnusedVdisk(disk).disk_id, disk);
  world.store().Heal();
  ASSERT_EQ(world.wrapper.AttachVdiskNotSafe(disk, host, kBucketHost), kTopoOk);
  // Kept to compare with after the detach, when the disk is no longer in the tree.
  const uint32_t bucket_id = topo.GetBucketIdByDiskId(disk);

  ASSERT_EQ(topo.InDisk(disk), kTopoOk);
  // A disk that is IN cannot be detached; it has to be taken OUT first, as the next line does.
  EXPECT_EQ(world.wrapper.DetachVdiskNotSafe(disk), kTopoDiskAlreadyIn);
  ASSERT_EQ(topo.OutDisk(disk), kTopoOk);
  world.store().Fail();
  EXPECT_EQ(world.wrapper.DetachVdiskNotSafe(disk), kTopoWriteEtcdFailed);
  // After the failed save the disk is back in the tree, so the detach can simply be tried again
  // below.
  EXPECT_NE(topo.GetBucketByDiskIdNotSafe(disk), nullptr);
  world.store().Heal();
  ASSERT_EQ(world.wrapper.DetachVdiskNotSafe(disk), kTopoOk);
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(disk), nullptr);
  // Detaching keeps the bucket id, and the host no longer lists the disk as a child.
  EXPECT_EQ(topo.GetUnusedVdisk(disk).id, bucket_id);
  EXPECT_TRUE(topo.GetBucketByIdNotSafe(kBucketHost, host)->children.empty());
}

TEST(TopologyWrapperTest, AutoBuildShapes) {
  struct Case {
    const char* what;
    // With 0 racks the hosts hang directly under the roots.
    uint32_t roots, racks;
    std::vector<std::pair<std::string, std::string>> disks;  // (host name, agent)
    std::vector<std::string> host_names;                     // in id order
    std::vector<size_t> disks_per_host;
  };
  // A host name comes before the agent address: the two n1 disks have different agents and still
  // share a host, and one n2 disk has no agent at all. Without host names, the disks of one agent
  // share a host with a made-up name.
  const Case cases[] = {
      {"two roots, three racks, no disks", 2, 3, {}, {}, {}},
      {"one root of hosts, two host names", 1, 0,
       {{"n1", "127.0.0.4:1"}, {"n1", "127.0.0.4:2"}, {"n2", "127.0.0.4:3"}, {"n2", ""}},
       {"n1", "n2"}, {2, 2}},
      {"no host names, one agent", 1, 0, {{"", "127.0.0.4:1"}, {"", "127.0.0.4:1"}},
       {"host"}, {2}},
  };
  for (const Case& c : cases) {
    // A world for each case, so that no bucket or waiting vdisk carries over into the next.
    TopologyWorld world;
    int n = 0;
    for (const auto& [host_name, agent] : c.disks) {
      world.Register("vd" + std::to_string(n++), agent, host_name);
    }
    ASSERT_EQ(world.wrapper.AutoBuildTopoSafe(c.roots, c.racks), kTopoOk) << c.what;
    Topology& topo = world.topo();
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    EXPECT_EQ(topo.CountBuckets(kBucketRoot), c.roots) << c.what;
    EXPECT_EQ(topo.CountBuckets(kBucketRack), c.racks) << c.what;
    std::vector<Bucket*> roots = topo.GetAllBucketsOfType(kBucketRoot);
    for (const Bucket* bucket : roots) {
      const Root& root = *static_cast<const Root*>(bucket);
      EXPECT_EQ(root.name, "root" + std::to_string(root.id)) << c.what;
      // The fault level is rack even for a root that holds hosts directly.
      EXPECT_EQ(root.fault_lvl, kBucketRack) << c.what;
      EXPECT_EQ(root.child_type, c.racks != 0 ? kBucketRack : kBucketHost) << c.what;
      EXPECT_EQ(root.framework, "x86") << c.what;
      EXPECT_EQ(root.config_strategy.at(0).at(1), DefaultStrategy()) << c.what;
    }
    if (c.racks == 3) {
      // Racks go round the roots in creation order.
      EXPECT_EQ(roots[0]->children.size(), 2u);
      EXPECT_EQ(roots[1]->children.size(), 1u);
    }
    std::vector<Bucket*> hosts = c.host_names.empty() ? std::vector<Bucket*>()
                                                      : topo.GetAllBucketsOfType(kBucketHost);
    ASSERT_EQ(hosts.size(), c.host_names.size()) << c.what;
    for (size_t i = 0; i < hosts.size(); ++i) {
      // Only the start is compared, since a made-up name is "host" followed by the bucket's id.
      EXPECT_EQ(hosts[i]->name.substr(0, c.host_names[i].size()), c.host_names[i]) << c.what;
      EXPECT_EQ(hosts[i]->children.size(), c.disks_per_host[i]) << c.what;
    }
    EXPECT_TRUE(topo.UnattachedDiskIds().empty()) << c.what;
  }
}

// Autobuild gives no name twice: a waiting vdisk whose host name is already
// another bucket's (a root, a host, an attached or a waiting disk), or whose
// uuid is a root's, rack's or host's, stays waiting and is named once in the
// log; a made-up name that is taken gets a suffix.
TEST(TopologyWrapperTest, AutoBuildGivesNoNameTwice) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t h0 = world.AddHost("h0", root, kBucketRoot);
  world.AddHost("h1", root, kBucketRoot);
  world.AddDisk("disk-0-0", h0);
  // The next four vdisks name, in turn, a host, a root, an attached disk and a waiting vdisk.
  // vd-waiting has no host name and a free uuid, so it is placed, while the vdisk that named it is
  // not.
  world.Register("vd-h0", "127.0.0.4:1", "h0");
  world.Register("vd-r1", "127.0.0.4:1", "r1");
  world.Register("vd-disk", "127.0.0.4:1", "disk-0-0");
  world.Register("vd-x", "127.0.0.4:1", "vd-waiting");
  world.Register("vd-waiting", "127.0.0.5:1", "");
  world.Register("vd-good", "127.0.0.4:1", "node-x");
  // Here it is the uuid that clashes, with the host h1 added above.
  world.Register("h1", "127.0.0.6:1", "");
  // The name the build's root would take: the next bucket id after this one.
  const uint32_t next = world.topo().allocator().GetMaxBucketId() + 2;
  world.AddHost("root" + std::to_string(next), root, kBucketRoot);
  dovex::orvo::testing::LogCapture log;
  // Vdisks left waiting do not fail the build.
  ASSERT_EQ(world.wrapper.AutoBuildTopoSafe(1, 0), kTopoOk);

  Topology& topo = world.topo();
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  std::vector<std::string> names;
  for (const BucketType type : {kBucketRoot, kBucketRack, kBucketHost, kBucketDisk}) {
    for (const Bucket* bucket : topo.GetAllBucketsOfType(type)) names.push_back(bucket->name);
  }
  std::sort(names.begin(), names.end());
  // In sorted order equal names are neighbours, so finding no such pair means that no name occurs
  // twice across the four types.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
      << ::testing::PrintToString(names);
  std::vector<std::string> waiting;
  for (const uint32_t disk_id : topo.UnattachedDiskIds()) {
    waiting.push_back(topo.GetUnusedVdisk(disk_id).name);
  }
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{"h1", "vd-disk", "vd-h0", "vd-r1", "vd-x"}));
  ASSERT_NE(topo.GetRootNotSafe(next), nullptr);
  EXPECT_EQ(topo.GetRootNotSafe(next)->name, "root" + std::to_string(next) + "-2");
  // The vdisk of a free host name, and the waiting one without a host name,
  // are placed as before.
  size_t placed = 0;
  for (const Bucket* host : topo.GetAllBucketsOfType(kBucketHost)) {
    if (host->name == "node-x" || static_cast<const Host*>(host)->ip_addr == "127.0.0.5:1") {
      EXPECT_EQ(host->children.size(), 1u) << host->name;
      ++placed;
    }
  }
  EXPECT_EQ(placed, 2u);
  lock.unlock();

  size_t lines = 0;
  for (const auto& record : log.Records()) {
    if (record.message.find("vdisks waiting") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(record.message.find("5 vdisks waiting"), std::string::npos) << record.message;
    // The names that clash and not the waiting vdisks' uuids; for the last vdisk the two are the
    // same, h1.
    for (const char* name : {"h0", "r1", "disk-0-0", "vd-waiting", "h1"}) {
      EXPECT_NE(record.message.find(name), std::string::npos) << record.message;
    }
  }
  // All five stand in a single line.
  EXPECT_EQ(lines, 1u);
}

TEST(TopologyWrapperTest, AutoBuildPlacesWaitingDisksAndReportsItsSave) {
  TopologyWorld world;
  // Two vdisks share a host name, one has its own, and two have only an agent address in common:
  // three hosts in all.
  world.Register("a", "127.0.0.4:1", "node-a");
  world.Register("b", "127.0.0.4:1", "node-a");
  world.Register("c", "127.0.0.5:1", "node-c");
  world.Register("d", "127.0.0.6:1", "");
  world.Register("e", "127.0.0.6:1", "");
  ASSERT_EQ(world.wrapper.AutoBuildTopoSafe(2, 3), kTopoOk);
  Topology& topo = world.topo();
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  // The five disks hold bucket ids 1 to 5. Then roots 6 and 7, racks 8, 9
  // and 10 under roots 6, 7 and 6, hosts by name (node-a 11, node-c 12) and
  // one by agent address for the disks without a host name (13).
  ASSERT_NE(topo.GetRootNotSafe(6), nullptr);
  EXPECT_EQ(topo.GetRootNotSafe(6)->name, "root6");
  EXPECT_EQ(topo.GetRootNotSafe(6)->children, (std::vector<uint32_t>{8, 10}));
  EXPECT_EQ(topo.GetRootNotSafe(7)->children, (std::vector<uint32_t>{9}));
  ASSERT_NE(topo.GetBucketByIdNotSafe(kBucketHost, 11), nullptr);
  EXPECT_EQ(topo.GetBucketByIdNotSafe(kBucketHost, 11)->name, "node-a");
  EXPECT_EQ(topo.GetBucketByIdNotSafe(kBucketHost, 11)->children.size(), 2u);
  const Host* by_agent = static_cast<const Host*>(topo.GetBucketByIdNotSafe(kBucketHost, 13));
  ASSERT_NE(by_agent, nullptr);
  EXPECT_EQ(by_agent->name, "host13");
  EXPECT_EQ(by_agent->ip_addr, "127.0.0.6:1");
  EXPECT_EQ(by_agent->children.size(), 2u);
  EXPECT_TRUE(topo.UnattachedDiskIds().empty());
  // They registered as OUT; the build attaches them and also brings them IN.
  EXPECT_EQ(topo.GetTopologyInfoNotSafe().in_disk_count, 5u);
  EXPECT_EQ(world.sink.events.size(), 5u);  // one up event per disk
  // The stored tree holds the disks IN.
  EXPECT_NE(world.store().Get("/qn/topoinfo"), "");
  lock.unlock();

  // Registered while the store still works, since a registration has to store the id maxima.
  world.Register("f", "127.0.0.7:1", "");
  // Refuses the synchronous writes only, while Fail below refuses every call; the build reports
  // both as a failed write.
  world.store().FailWritesAfter(0);
  EXPECT_EQ(world.wrapper.AutoBuildTopoSafe(1, 0), kTopoWriteEtcdFailed);
  world.store().Heal();
  world.store().Fail();
  EXPECT_EQ(world.wrapper.AutoBuildTopoSafe(1, 0), kTopoWriteEtcdFailed);
}

TEST(TopologyWrapperTest, AnAutoBuildItCannotSaveIsTakenBackWithoutEvents) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  // Neither disk is IN, and their statuses differ, so taking the build back must restore each
  // disk's own status and not one common value.
  const uint32_t placed = world.AddDisk("placed", host, kDiskOut, 100, 50);
  const uint32_t kept_back = world.AddDisk("kept", host, kDiskMaintain, 100, 50);
  world.Register("a", "127.0.0.4:1", "node-a");
  world.Register("b", "127.0.0.5:1", "");
  // The lambda lets go of the shared lock when it returns; the build below is called without it.
  std::string before = [&] {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    return WholeTable(world.topo(), TreeText::Table::kTree) +
           WholeTable(world.topo(), TreeText::Table::kDisks) + std::to_string(world.topo().version());
  }();
  // Read after the registrations, which store maxima of their own, so a later difference can only
  // come from the build.
  const std::string stored = world.store().Get("/qn/topoinfo");
  const std::string stored_maxima = world.store().Get(kMaxIdsKey);

  world.store().FailWritesAfter(0);
  EXPECT_EQ(world.wrapper.AutoBuildTopoSafe(2, 3), kTopoWriteEtcdFailed);
  world.store().Heal();
  {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    // Comparing the printed tables and the version covers buckets, children, statistics and
    // statuses as far as the tables show them; the lines after it look at single disks.
    EXPECT_EQ(WholeTable(world.topo(), TreeText::Table::kTree) +
                  WholeTable(world.topo(), TreeText::Table::kDisks) +
                  std::to_string(world.topo().version()),
              before);
    EXPECT_EQ(world.topo().GetBucketByDiskIdNotSafe(placed)->status, kDiskOut);
    EXPECT_EQ(world.topo().GetBucketByDiskIdNotSafe(kept_back)->status, kDiskMaintain);
    EXPECT_EQ(world.topo().GetUnusedVdisk(world.topo().FindDisk("a")).hostname, "node-a");
  }
  // Events must wait for the save: a listener told of a disk that is then taken back would hold a
  // wrong state.
  EXPECT_TRUE(world.sink.events.empty());
  // Neither the tree nor the ids it would have used were stored.
  EXPECT_EQ(world.store().Get("/qn/topoinfo"), stored);
  EXPECT_EQ(world.store().Get(kMaxIdsKey), stored_maxima);

  // Saved, the same build queues one up event per disk brought IN.
  ASSERT_EQ(world.wrapper.AutoBuildTopoSafe(2, 3), kTopoOk);
  // a and b, newly attached, and also placed and kept, which were already in the tree as OUT and
  // MAINTAIN.
  EXPECT_EQ(world.sink.events.size(), 4u);
  std::string why;
  // One root too many. The code is the same as for a failed save, so only the text tells a caller
  // that the size was the reason. No vdisk waits any more, hence the 0 hosts.
  EXPECT_EQ(world.wrapper.AutoBuildTopoSafe(kMaxBucketsPerChange + 1, 0, &why), kTopoWriteEtcdFailed);
  EXPECT_EQ(why, "autobuild adds at most 262144 buckets at once; this one would add 262145 "
                 "(262145 roots, 0 racks, 0 hosts)");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
