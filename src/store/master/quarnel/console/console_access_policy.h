#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovex::orvo::common {
struct RatelimitState;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store::qn {

// Who may use the admin console. Console commands change the cluster (pools,
// disks, configuration), so only these peers are served:
//   - loopback (127.0.0.0/8);
//   - the hosts of the master list `qn_addr_list` ("ip:port" entries);
//   - the addresses ("ip") and networks ("ip/bits") of
//     `qn_console_allowed_addrs`.
// The master list is read as every reader reads it (common::ReadMasterList);
// one that does not read (start-up and "config set" refuse such a value
// before it is held) allows only the masters before the entry it stops at,
// and is reported whole in rejected_entries(). The entries of the other list
// are separated by ',' or ';', blanks around them ignored; one that does not
// parse allows nothing and is reported in rejected_entries().
class ConsoleAccessPolicy {
 public:
  ConsoleAccessPolicy(const std::string& qn_addr_list, const std::string& allowed_addrs);

  // The policy of the options currently held by MasterConfig.
  static ConsoleAccessPolicy FromMasterConfig();

  // `peer` is "ip" or "ip:port" (the RPC's remote side). Anything that is not
  // an IPv4 address is refused.
  bool Allows(const std::string& peer) const;

  const std::vector<std::string>& rejected_entries() const { return rejected_; }

 private:
  struct Network {
    uint32_t prefix;  // host byte order, already masked
    uint32_t mask;    // host byte order
  };

  void AllowHostsOf(const std::string& qn_addr_list);
  void AllowEntriesOf(const std::string& allowed_addrs);
  void Allow(uint32_t addr_network_order, unsigned bits);

  std::vector<Network> allowed_;
  std::vector<std::string> rejected_;
};

// The check the console service makes before it takes a call: true when
// `peer` may use the console. Otherwise returns false, puts the answer for the
// caller in *refusal and logs a warning naming the peer, within `lines` when
// given (any address can send such calls).
bool CheckConsoleAccess(const std::string& peer, std::string* refusal,
                        common::RatelimitState* lines = nullptr);

}  // namespace dovex::orvo::store::qn
