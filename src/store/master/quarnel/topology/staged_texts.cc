/*
 * Decides whether the buckets of a topology file may be added, without changing the topology. All
 * staged buckets are put into one ordered list, which is then walked three times: for the form of
 * their texts, for names repeated within the file, and for names the topology already has. The
 * first bucket that fails ends the check, so the answer names a single bucket.
 */
#include "store/master/quarnel/topology/staged_texts.h"

#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/peer_text.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/master/quarnel/topology/vdisk_texts.h"

namespace dovex::orvo::store::qn {
namespace {

// Why the texts of one staged bucket are refused, "" when they are taken.
std::string BucketNameFault(const Bucket& bucket) {
  if (IsValidBucketName(bucket.name)) return "";
  std::ostringstream why;
  why << "name \"" << common::PeerText{bucket.name}
      << "\" is no bucket name (2 to 64 letters, digits, '-' or '_', a letter first)";
  return why.str();
}

std::string HostFault(const Host& host) {
  std::string why = HostNameFault(host.name);
  // The address is looked at only when the name is good, so a host with both wrong is refused for
  // its name.
  if (why.empty() && !host.ip_addr.empty() && !IsEndpointText(host.ip_addr)) {
    std::ostringstream address;
    address << "host_addr \"" << common::PeerText{host.ip_addr} << "\" is not ip:port";
    why = address.str();
  }
  return why;
}

std::string DiskFault(const Disk& disk) {
  return VdiskTextFault(disk.name, disk.addr, disk.qna_addr, disk.hostname);
}

// Every staged bucket with its kind, in the order the buckets are added.
std::vector<std::pair<BucketType, const Bucket*>> InOrder(const TopologyStaging& staged) {
  // Holds pointers into the staged lists, which must not change while the result is in use.
  std::vector<std::pair<BucketType, const Bucket*>> buckets;
  buckets.reserve(staged.roots.size() + staged.racks.size() + staged.hosts.size() +
                  staged.disks.size());
  for (const Root& root : staged.roots) buckets.emplace_back(kBucketRoot, &root);
  for (const Rack& rack : staged.racks) buckets.emplace_back(kBucketRack, &rack);
  for (const Host& host : staged.hosts) buckets.emplace_back(kBucketHost, &host);
  for (const Disk& disk : staged.disks) buckets.emplace_back(kBucketDisk, &disk);
  return buckets;
}

// Gives texts such as: Host 12: name "h1" is used twice.
std::string Refused(BucketType type, const Bucket& bucket, const std::string& fault) {
  return BucketType2Str(type) + " " + std::to_string(bucket.id) + ": " + fault;
}

std::string NameUsed(BucketType type, const Bucket& bucket, const char* where) {
  std::ostringstream why;
  why << "name \"" << common::PeerText{bucket.name} << "\" is " << where;
  return Refused(type, bucket, why.str());
}

}  // namespace

TopoErr CheckStagedTexts(const Topology& topology, const TopologyStaging& staged,
                         std::string* why) {
  const std::vector<std::pair<BucketType, const Bucket*>> buckets = InOrder(staged);
  // Done for all buckets before any name is compared, so a malformed text is reported ahead of a
  // duplicate, wherever the two stand in the file.
  for (const auto& [type, bucket] : buckets) {
    std::string fault;
    switch (type) {
      case kBucketHost:
        fault = HostFault(*static_cast<const Host*>(bucket));
        break;
      case kBucketDisk:
        fault = DiskFault(*static_cast<const Disk*>(bucket));
        break;
      default:
        fault = BucketNameFault(*bucket);
        break;
    }
    if (!fault.empty()) {
      *why = Refused(type, *bucket, fault);
      return kTopoDecodeFailed;
    }
  }
  // One set for all kinds, so a rack and a host may not share a name either. The views point into
  // the staged buckets and copy nothing.
  std::unordered_set<std::string_view> names;
  names.reserve(buckets.size());
  for (const auto& [type, bucket] : buckets) {
    if (!names.insert(bucket->name).second) {
      *why = NameUsed(type, *bucket, "used twice");
      return kTopoBucketExists;
    }
  }
  // Asks for all names in one call; the loop after it follows the staged order, so the bucket
  // reported does not depend on the order of the set.
  const std::unordered_set<std::string_view> taken = topology.TakenBucketNames(names);
  for (const auto& [type, bucket] : buckets) {
    if (taken.count(bucket->name) != 0) {
      *why = NameUsed(type, *bucket, "already used");
      return kTopoBucketExists;
    }
  }
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
