/*
 * Decides whether a console caller's address may run admin commands. The constructor turns
 * loopback, the master hosts and the configured entries into prefix and mask pairs, and sets aside
 * text it can't use. A peer is then matched against those pairs. CheckConsoleAccess builds the
 * policy anew from the held options for each call, so a changed option counts from the next call
 * on.
 */
#include "store/master/quarnel/console/console_access_policy.h"

#include <arpa/inet.h>

#include <sstream>

#include "common/configs.h"
#include "common/ipv4_address.h"
#include "common/master_list.h"
#include "common/peer_text.h"
#include "common/text_list.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr uint32_t kLoopbackPrefix = 0x7F000000;  // 127.0.0.0/8, host order
constexpr unsigned kLoopbackBits = 8;

// Zero bits is handled apart because shifting a 32-bit value by 32 is undefined. For example, 8
// bits give 0xFF000000 and 32 bits give 0xFFFFFFFF.
uint32_t MaskOf(unsigned bits) {
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

// The entries as a log line shows them: each as a peer's text, since the
// option may be set from the console with any text.
std::string Joined(const std::vector<std::string>& entries) {
  std::ostringstream text;
  for (const auto& entry : entries) {
    if (text.tellp() > 0) text << ", ";
    text << common::PeerText{entry};
  }
  return text.str();
}

}  // namespace

ConsoleAccessPolicy::ConsoleAccessPolicy(const std::string& qn_addr_list,
                                         const std::string& allowed_addrs) {
  // Added before either list is read, so loopback stays allowed when both are empty or unusable.
  allowed_.push_back({kLoopbackPrefix, MaskOf(kLoopbackBits)});
  AllowHostsOf(qn_addr_list);
  AllowEntriesOf(allowed_addrs);
}

ConsoleAccessPolicy ConsoleAccessPolicy::FromMasterConfig() {
  // Both options are taken within one Read.
  return MasterConfig::GetInstance().Read([](const common::Configs& configs) {
    return ConsoleAccessPolicy(configs.qn_addr_list, configs.qn_console_allowed_addrs);
  });
}

void ConsoleAccessPolicy::AllowHostsOf(const std::string& qn_addr_list) {
  std::vector<std::string> masters;
  // A list that fails to read is recorded whole, yet the masters read before the failure are still
  // allowed below.
  if (!common::ReadMasterList(qn_addr_list, &masters)) rejected_.push_back(qn_addr_list);
  for (const std::string& master : masters) Allow(common::StrToInAddr(master, nullptr), 32);
}

void ConsoleAccessPolicy::AllowEntriesOf(const std::string& allowed_addrs) {
  for (const std::string& entry : common::SplitList(allowed_addrs)) {
    uint32_t addr = 0;
    uint8_t bits = 32;
    if (!common::ParseAddressOrNetwork(entry, &addr, &bits)) {
      rejected_.push_back(entry);
      continue;
    }
    Allow(addr, bits);
  }
}

void ConsoleAccessPolicy::Allow(uint32_t addr_network_order, unsigned bits) {
  const uint32_t mask = MaskOf(bits);
  allowed_.push_back({ntohl(addr_network_order) & mask, mask});
}

bool ConsoleAccessPolicy::Allows(const std::string& peer) const {
  const uint32_t addr = ntohl(common::StrToInAddr(peer.substr(0, peer.find(':'))));
  // Address 0 is refused before any network is tried, so even an entry with a zero mask, which
  // matches every other address, does not let it in.
  if (addr == 0) return false;
  for (const Network& network : allowed_) {
    if ((addr & network.mask) == network.prefix) return true;
  }
  return false;
}

bool CheckConsoleAccess(const std::string& peer, std::string* refusal,
                        common::RatelimitState* lines) {
  const ConsoleAccessPolicy policy = ConsoleAccessPolicy::FromMasterConfig();
  if (policy.Allows(peer)) return true;
  *refusal = "Console access refused: " + peer +
             " is not allowed to run admin commands (allowed: loopback, the hosts of "
             "qn_addr_list and qn_console_allowed_addrs).";
  std::string ignored;
  if (!policy.rejected_entries().empty()) {
    ignored = "; unusable entries ignored: " + Joined(policy.rejected_entries());
  }
  // The limit applies to the log line alone: the refusal text is already set and the answer is
  // false either way.
  if (lines != nullptr && !common::RatelimitRS(*lines, __func__, __LINE__)) return false;
  QN_LOG(warning) << "Refused console request from " << peer
                  << ": not loopback, not a master host and not in qn_console_allowed_addrs"
                  << ignored;
  return false;
}

}  // namespace dovex::orvo::store::qn
