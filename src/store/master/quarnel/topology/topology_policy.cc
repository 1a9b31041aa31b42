// Topology: the protection strategies and the framework of roots.
#include <mutex>
#include <utility>

#include "orvo_log.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

// Replaces the whole of policy 0 with a single level 1, whatever the group held before.
void Topology::ConfigDefaultPolicy(Root& root) {
  StrategyLevels levels;
  levels.emplace(1, DefaultStrategy());
  root.config_strategy[0] = std::move(levels);
}

// Takes no lock, so the caller must hold it exclusively. The one write is the last step: a refusal
// leaves the root as it was.
bool Topology::AddPolicy(TopologyArgs& args, std::string* message) {
  const std::optional<uint32_t> root_id = ArgAsId(args, "topoid");
  Root* root = root_id ? GetRootNotSafe(*root_id) : nullptr;
  if (root == nullptr) {
    *message = "not exist topoid";
    return false;
  }
  const std::optional<int32_t> number = ArgAsInt(args, "policy_number");
  if (!number) {
    *message = "parameter: policy_number is error";
    return false;
  }
  if (*number == 0) {
    *message = "can not write default policy";
    return false;
  }
  if (root->config_strategy.count(*number) != 0) {
    *message = "policy_number is exist";
    return false;
  }
  StrategyInfo info;
  if (!BuildStrategyFromArgs(args, root->framework, &info, message)) return false;
  // operator[] creates the group, so it comes after the build: a failed build would otherwise
  // leave an empty group and the number taken.
  root->config_strategy[*number].emplace(info.level, info);
  return true;
}

// Removes one level per call, from the top: with levels 1 to 3 only level=3 is accepted, then 2,
// then 1. Like AddPolicy, it needs the caller to hold the lock exclusively.
bool Topology::RemovePolicy(TopologyArgs& args, std::string* message) {
  const std::optional<uint32_t> root_id = ArgAsId(args, "topoid");
  Root* root = root_id ? GetRootNotSafe(*root_id) : nullptr;
  if (root == nullptr) {
    *message = "not exist topoid";
    return false;
  }
  const std::optional<int32_t> number = ArgAsInt(args, "policy_number");
  // A missing or unreadable number ends up as "not found", so past the next test `number` is known
  // to hold a value.
  auto group = number ? root->config_strategy.find(*number) : root->config_strategy.end();
  if (group == root->config_strategy.end()) {
    *message = "policy_number not exist";
    return false;
  }
  if (*number == 0) {
    *message = "can not remove default policy";
    return false;
  }
  StrategyLevels& levels = group->second;
  const size_t highest = levels.size();
  const std::optional<int32_t> level = ArgAsInt(args, "level");
  // A negative level becomes a huge size_t and matches no group size.
  if (!level || static_cast<size_t>(*level) != highest) {
    *message = "level delete error, expect delete level=" + std::to_string(highest);
    return false;
  }
  // Levels are 1..n; a group that breaks this (only a hand-made record can)
  // is refused rather than cut at the wrong level.
  auto top = levels.find(static_cast<uint8_t>(highest));
  // The size test covers the narrowing in the find above: 257 levels would be looked up as level
  // 1.
  if (highest > UINT8_MAX || top == levels.end()) {
    *message = "policy levels are not numbered 1.." + std::to_string(highest) +
               ", can not remove level " + std::to_string(highest);
    return false;
  }
  // Hands the removed strategy back in `args`; this must precede the erase, which invalidates
  // `top`.
  WriteStrategyToArgs(top->second, &args);
  levels.erase(top);
  // An empty group would make AddPolicy refuse the number as existing.
  if (levels.empty()) root->config_strategy.erase(group);
  return true;
}

// Locks by itself, so a thread already holding rwlock_ must not call it. Entries already in
// *levels are kept on a clash, so an exact copy needs an empty map.
bool Topology::GetPolicyInfoWithTopoid(uint32_t root_id, int policy_number,
                                       StrategyLevels* levels) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  const Root* root = GetRootNotSafe(root_id);
  if (root == nullptr) {
    QN_LOG(warning) << "topoid not exist, id=" << root_id;
    return false;
  }
  auto group = root->config_strategy.find(policy_number);
  if (group == root->config_strategy.end()) {
    QN_LOG(warning) << "policy_number not exist, id=" << policy_number;
    return false;
  }
  for (const auto& [level, info] : group->second) levels->emplace(level, info);
  return true;
}

TopoErr Topology::SetFramework(uint32_t root_id, std::string framework) {
  Root* root = GetRootNotSafe(root_id);
  if (root == nullptr) {
    QN_LOG(error) << "Root ID: " << root_id << " not found.";
    return kTopoRootNotFound;
  }
  // Logged before the move below, which leaves `framework` without a dependable value.
  QN_LOG(info) << "success, topoid=" << root_id << ", type=" << framework;
  root->framework = std::move(framework);
  return kTopoOk;
}

// Takes no lock. An unknown root and a root whose framework is empty give the same result.
std::string Topology::GetFramework(uint32_t root_id) const {
  const Root* root = GetRootNotSafe(root_id);
  if (root == nullptr) {
    QN_LOG(error) << "topoid=" << root_id << " not found.";
    return "";
  }
  return root->framework;
}

}  // namespace dovex::orvo::store::qn
