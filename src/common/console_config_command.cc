/*
 * Vets the options of config commands against the option table, and tells whether addresses belong
 * to the programs of a role. The first check tries values on a throwaway Configs, so the settings
 * in use do not change. The second maps the role to an option and a scope, loads the configuration
 * file into a local Configs and compares each address with the option's value.
 */
#include "common/console_config_command.h"

#include <algorithm>
#include <stdexcept>

#include <variant>

#include "common/configs.h"
#include "common/text_list.h"

namespace dovex::orvo::common::console {
namespace {

struct Role {
  const char* role;
  const char* key;    // the option that describes the role's addresses
  const char* scope;  // the configuration scope it is read with
  bool is_list;       // an address list (string) rather than a port (int)
};

// Role and scope may differ: gcserver reads gc_port in scope "kvmaster". is_list must agree with
// the option's member type, because it selects the std::get alternative below.
constexpr Role kRoles[] = {
    {"kvmaster", "km_addr_list", "kvmaster", true},
    {"rezizize", "fm_addr_list", "rezizize", true},
    {"quarnel", "qn_addr_list", "quarnel", true},
    {"kvserver", "ks_cntl_port", "kvserver", false},
    {"ckserver", "cs_cntl_port", "chunkserver", false},
    {"gcserver", "gc_port", "kvmaster", false},
    {"indexserver", "index_cntl_port", "indexserver", false},
    {"mds", "vdx_mds_port", "rezizize", false},
};

const Role* FindRole(const std::string& role) {
  for (const Role& row : kRoles) {
    if (role == row.role) return &row;
  }
  return nullptr;
}

// Whether `addr` is one whole entry of a ',' or ';' separated list.
bool IsListEntry(const std::string& list, const std::string& addr) {
  // Comparing whole entries matters: a substring search would find "host:80" inside "host:8080".
  const std::vector<std::string> entries = SplitList(list);
  return std::find(entries.begin(), entries.end(), addr) != entries.end();
}

}  // namespace

bool PreProcessConfigCommand(const std::string& cmd, const CommandParams& params,
                             const bool& help, std::string* error) {
  if (help) return true;
  if (cmd == "config dump") {
    // Without parameters the loop does not run and the dump is allowed.
    for (const auto& [key, value] : params) {
      if (key != "format" || value != "json") {
        *error = "Command failed: config dump only support parameter: --format=json";
        return false;
      }
    }
    return true;
  }
  Configs scratch("global");
  const auto& table = Configs::ValAttrMap();
  // Every key is checked before any value is tried, so an unknown key is reported ahead of a bad
  // value.
  for (const auto& [key, value] : params) {
    if (table.count(key) == 0) {
      *error = "Command failed: configuration item \"" + key + "\" does not exist";
      return false;
    }
  }
  if (cmd == "config set") {
    // Each value is tried on the scratch object: a number outside its
    // option's range is told apart, with the range.
    for (const auto& [key, value] : params) {
      // The first matching handler wins, so the two specific ones stand before std::exception,
      // whose text names only the key.
      try {
        scratch.SetRawVal(key, value, Configs::NegativeUnsigned::kRefuse);
      } catch (const ConfigRangeError& e) {
        *error = std::string("Command failed: ") + e.what();
        return false;
      } catch (const ConfigSyntaxError& e) {
        *error = std::string("Command failed: ") + e.what();
        return false;
      } catch (const std::exception&) {
        *error = "Command failed: invalid value with key \"" + key + "\"";
        return false;
      }
    }
  }
  return true;
}

bool CheckAddressIfMatch(std::string role, const std::vector<std::string>& addrs) {
  const Role* row = FindRole(role);
  if (row == nullptr) return false;

  Configs configs(row->scope);
  // The file is read anew on each call, so the answer follows its present contents.
  configs.ReadConfFile(ProgramConfigFile());
  const auto& table = Configs::ValAttrMap();
  const auto found = table.find(row->key);
  if (found == table.end()) {
    throw std::invalid_argument(std::string("config has no key: ") + row->key);
  }
  std::string list;
  std::string port;
  if (row->is_list) {
    list = configs.*std::get<std::string Configs::*>(found->second.member);
  } else {
    // The port is compared as text, so "host:08080" does not match port 8080.
    port = std::to_string(configs.*std::get<long Configs::*>(found->second.member));
  }

  for (const std::string& addr : addrs) {
    const auto colon = addr.find(':');
    if (colon == std::string::npos || colon + 1 == addr.size()) return false;
    // For "host:7000" colon is 4, and substr(5) yields "7000".
    if (row->is_list ? !IsListEntry(list, addr) : addr.substr(colon + 1) != port) {
      return false;
    }
  }
  return true;
}

}  // namespace dovex::orvo::common::console
