// Folding of fault domains: when a PG may put more than one shard into a
// fault domain, and what the refusals say.

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

bool Logged(dovex::orvo::testing::LogCapture& capture, const std::string& text) {
  const auto records = capture.Records();
  return std::any_of(records.begin(), records.end(), [&text](const auto& record) {
    return record.message.find(text) != std::string::npos;
  });
}

struct FoldingCase {
  const char* name;
  uint32_t hosts;
  BucketType fault_domain;
  int8_t folding_size;
  bool cur_on_every_host;  // one of the PG's disks already on each host
  uint32_t wanted;
  uint32_t chosen;
  uint32_t auto_folding;
  const char* line;  // the info line of the decision ("" for none)
};

// Hosts of 3 disks each below a root, 4 + 2 shards.
TEST(FoldingTest, DecidesFromTheFaultDomainsTheShardsAndTheParity) {
  const FoldingCase cases[] = {
      {"three domains cannot hold six shards at two each", 3, kBucketHost, 1, false, 6, 0, 0,
       "auto folding error: policy shard_cnt(6), but fault_domain_cnt(3), parity_cnt(2)."},
      {"four domains fold into three", 4, kBucketHost, 1, false, 6, 6, 1, ""},
      {"six domains out of six still fold", 6, kBucketHost, 1, false, 6, 6, 1, ""},
      {"seven usable domains need no folding", 7, kBucketHost, 1, false, 6, 6, 0,
       "don't need auto folding, fault_domain_size(7)."},
      {"one domain", 1, kBucketHost, 1, false, 6, 0, 0, "invalid fault domain count:1."},
      {"no folding", 5, kBucketHost, 0, false, 6, 0, 0,
       "policy shard_cnt 6, but fault_domain is: 5."},
      {"folding_size 2 is no folding", 5, kBucketHost, 2, false, 6, 0, 0,
       "policy shard_cnt 6, but fault_domain is: 5."},
      {"disks never fold", 1, kBucketDisk, 1, false, 6, 0, 0,
       "policy shard_cnt 6, but fault_domain is: 3."},
      {"every domain holds a shard", 4, kBucketHost, 1, true, 2, 0, 0,
       "should folding, but no faultdomain can be erased."},
  };
  for (const FoldingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementWorld world;
    const uint32_t root = world.AddRoot(kBucketHost);
    std::map<uint32_t, uint32_t> host_of;
    std::vector<uint32_t> cur;
    for (uint32_t h = 0; h < c.hosts; ++h) {
      const uint32_t host = world.AddHost(root, kBucketRoot);
      for (uint32_t d = 0; d < 3; ++d) host_of[world.AddDisk(host, 1000)] = host;
      if (c.cur_on_every_host) cur.push_back(host_of.rbegin()->first);
    }
    PGDistPolicyEngine engine(world.Env(1));
    ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(4, 2, c.fault_domain, c.folding_size)));
    ScopedLogLevel info(logger::info);
    dovex::orvo::testing::LogCapture capture;
    std::vector<uint32_t> out;
    EXPECT_EQ(engine.GetExcludePGDiskSet(1u << 24, cur, {}, c.wanted, &out), c.chosen);
    EXPECT_EQ(engine.policy()->auto_folding(), c.auto_folding);
    if (*c.line != '\0') {
      EXPECT_TRUE(Logged(capture, c.line)) << c.line;
    }
    std::map<uint32_t, int> per_host;
    for (uint32_t id : out) ++per_host[host_of.at(id)];
    for (const auto& [host, count] : per_host) EXPECT_LE(count, c.auto_folding == 1 ? 2 : 1);
  }
}

// Folding leaves out the lightest domain that holds none of the PG's disks,
// unless a heavier one lacks the free disks for its share: then the heaviest
// of those.
TEST(FoldingTest, LeavesOutTheLightestDomainOrTheHeaviestShortOfDisks) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  std::vector<uint32_t> hosts;
  for (int64_t capacity : {4000, 3000, 2000, 1000}) {
    hosts.push_back(world.AddHost(root, kBucketRoot));
    world.AddDisk(hosts.back(), capacity);
    world.AddDisk(hosts.back(), capacity);
  }
  PGDistPolicy policy(0, OneLevel(4, 2, kBucketHost, 1), world.Env(1));
  const auto left_out = [&](const std::vector<uint32_t>& excluded) {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    std::vector<Bucket*> domains;
    for (uint32_t host : hosts) domains.push_back(world.topo().GetBucketByIdNotSafe(kBucketHost, host));
    EXPECT_TRUE(policy.CheckFoldingAndDeleteMinFaultDomain(domains, {}, excluded, 6));
    EXPECT_EQ(domains.size(), 3u);
    for (uint32_t host : hosts) {
      if (std::none_of(domains.begin(), domains.end(), [host](Bucket* b) { return b->id == host; })) {
        return host;
      }
    }
    return 0u;
  };
  EXPECT_EQ(left_out({}), hosts[3]);
  // The two heaviest hosts each lose a disk to the excluded list: the
  // heavier of them goes.
  const std::vector<uint32_t> first_disks = world.DisksBelow(hosts[0], kBucketHost);
  const std::vector<uint32_t> second_disks = world.DisksBelow(hosts[1], kBucketHost);
  EXPECT_EQ(left_out({first_disks[0], second_disks[0]}), hosts[0]);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
