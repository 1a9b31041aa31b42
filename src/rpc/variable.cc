/*
 * Keeps one process-wide map from exposed name to variable, and lists or prints it. A single mutex
 * guards the map and the changes to name_, and the two change together: name_ is empty exactly
 * when the variable has no entry.
 */
#include "rpc/variable.h"

#include <map>
#include <mutex>

namespace dovex::orvo::rpc {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Variable*> vars;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // outlives every variable
  return *registry;
}

}  // namespace

Variable::~Variable() { hide(); }

int Variable::expose(const std::string& name) {
  if (name.empty()) return -1;
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.vars.find(name);
  // Exposing again under the same name succeeds without a change. A name held by another variable
  // fails before the old entry is erased, so this one stays visible as it was.
  if (it != r.vars.end()) return it->second == this ? 0 : -1;
  if (!name_.empty()) r.vars.erase(name_);
  r.vars.emplace(name, this);
  name_ = name;
  return 0;
}

bool Variable::hide() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (name_.empty()) return false;
  r.vars.erase(name_);
  name_.clear();
  return true;
}

void Variable::list_exposed(std::vector<std::string>* names) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  names->clear();
  for (const auto& entry : r.vars) names->push_back(entry.first);
}

int Variable::describe_exposed(const std::string& name, std::ostream& os) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.vars.find(name);
  if (it == r.vars.end()) return -1;
  // Runs with the registry locked: a describe that exposes, hides or lists variables would lock
  // the same non-recursive mutex twice.
  it->second->describe(os);
  return 0;
}

void Variable::describe_all(std::ostream& os) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& entry : r.vars) {
    os << entry.first << " : ";
    entry.second->describe(os);
    os << '\n';
  }
}

}  // namespace dovex::orvo::rpc
