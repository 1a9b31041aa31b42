// The texts of buckets and vdisks: bucket names, and a vdisk's uuid, its I/O
// and agent addresses and its host name, as the console and the storage nodes
// may give them. A storage node's record is checked whole before anything of
// it is looked up, stored or written into a line: what the topology keeps of
// a node, and the disk dumps and the map show, stays as small as a real
// node's record.
#pragma once

#include <cstddef>
#include <string>

namespace store {
class RegisterDiskRequest;
}  // namespace store

namespace dovex::orvo::store::qn {

// A node's uuid names one disk (36 characters for a UUID); the console's own
// names are at most as long.
inline constexpr std::size_t kMaxVdiskUuidBytes = 64;
// A host name as the node's system gives it (Linux's HOST_NAME_MAX).
inline constexpr std::size_t kMaxHostNameBytes = 64;

// A name the console gives a bucket: 2 to 64 characters, an ASCII letter,
// then letters, digits, '-' or '_'.
bool IsValidBucketName(const std::string& name);

// ip:port, nothing before or after: a dotted-quad address other than 0.0.0.0
// and a decimal port of 1 to 65534. The addresses of disks and hosts, whether
// an operator or a storage node gives them.
bool IsEndpointText(const std::string& text);

// Why a vdisk with these texts cannot be taken, "" when it can: `uuid` must be
// 1 to kMaxVdiskUuidBytes printable ASCII characters other than the blank,
// `disk_addr` an endpoint, `qna_addr` empty (the agent then is at
// `disk_addr`, as a stored disk without one loads) or an endpoint, and
// `host_name` empty (nothing to record) or like the uuid, at most
// kMaxHostNameBytes. The reason names the field (as the registration record
// names it) and shows its text as a log line would.
std::string VdiskTextFault(const std::string& uuid, const std::string& disk_addr,
                           const std::string& qna_addr, const std::string& host_name);
// VdiskTextFault of a storage node's registration record.
std::string RegistrationTextFault(const ::store::RegisterDiskRequest& record);
// Why `name` is no host name a node may give (VdiskTextFault's `host_name`,
// never empty), "" when it is one.
std::string HostNameFault(const std::string& name);
// The agent address a registration record gives its disk: its `qna_addr`, or
// its `disk_addr` when it gives none.
const std::string& AgentAddressOf(const ::store::RegisterDiskRequest& record);

}  // namespace dovex::orvo::store::qn
