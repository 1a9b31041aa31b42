#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dovex::orvo::rpc {

// A named value shown on the status pages (/vars, /vars/NAME) once exposed.
// Exposing, hiding and describing are thread-safe; a variable hides itself
// when it dies, and is never described after its destructor has started.
class Variable {
 public:
  Variable() = default;
  virtual ~Variable();
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

  // Writes the current value as text.
  virtual void describe(std::ostream& os) const = 0;

  // Shows the variable under `name` (hiding it first under its old name).
  // Returns 0, or -1 when the name is empty or taken by another variable.
  int expose(const std::string& name);
  // Removes it from the pages. Returns false when it was not exposed.
  bool hide();
  // The exposed name, empty when hidden.
  const std::string& name() const { return name_; }

  // Names of all exposed variables, sorted.
  static void list_exposed(std::vector<std::string>* names);
  // Writes the value of the variable exposed as `name`; -1 when there is none.
  static int describe_exposed(const std::string& name, std::ostream& os);
  // Writes "name : value" lines for every exposed variable, sorted by name.
  static void describe_all(std::ostream& os);

 private:
  std::string name_;
};

}  // namespace dovex::orvo::rpc
