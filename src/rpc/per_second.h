#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "rpc/detail/sampler.h"
#include "rpc/flags.h"
#include "rpc/variable.h"

namespace dovex::orvo::rpc {

// The average per-second growth of another variable (an Adder, or anything
// with get_value()) over a sliding window of `window_size` seconds;
// window_size <= 0 means the flag bvar_dump_interval as it is when the
// object is built. `var` must outlive this object.
template <typename V>
class PerSecond : public Variable {
 public:
  using value_type = decltype(std::declval<const V&>().get_value());

  explicit PerSecond(V* var, int window_size = -1)
      : sampler_(std::make_unique<detail::RateSampler>(
            [var] { return static_cast<double>(var->get_value()); },
            window_size > 0 ? window_size : FLAGS_bvar_dump_interval)) {}
  PerSecond(const std::string& name, V* var, int window_size = -1) : PerSecond(var, window_size) {
    expose(name);
  }
  ~PerSecond() override {
    hide();
    sampler_.reset();
  }

  value_type get_value() const { return static_cast<value_type>(sampler_->Rate()); }
  int window_size() const { return sampler_->window_seconds(); }

  void describe(std::ostream& os) const override { os << get_value(); }

 private:
  std::unique_ptr<detail::RateSampler> sampler_;
};

}  // namespace dovex::orvo::rpc
