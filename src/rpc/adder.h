#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "rpc/detail/thread_cells.h"
#include "rpc/variable.h"

namespace dovex::orvo::rpc {

// A sum that many threads add to without sharing a lock: each thread adds
// to its own cell, and reading combines the cells. T is an arithmetic type.
template <typename T>
class Adder : public Variable {
 public:
  Adder() : core_(std::make_shared<detail::AdderCore<T>>()) {}
  // Exposes the adder under `name` (see Variable::expose).
  explicit Adder(const std::string& name) : Adder() { expose(name); }
  ~Adder() override { hide(); }

  // Adds `value`.
  Adder& operator<<(T value) {
    core_->Add(value);
    return *this;
  }
  // The sum of everything added so far.
  T get_value() const { return core_->Sum(); }

  void describe(std::ostream& os) const override { os << get_value(); }

 private:
  std::shared_ptr<detail::AdderCore<T>> core_;
};

}  // namespace dovex::orvo::rpc
