#include "store/master/quarnel/env/fair_share.h"

#include <algorithm>

namespace dovex::orvo::store::qn {
namespace {

// The order ties are broken in: a heartbeat first, then the master's own
// work, then the rest.
constexpr std::array<WorkClass, kWorkClasses> kTieOrder = {WorkClass::kLiveness, WorkClass::kOwn,
                                                           WorkClass::kOutside};
// Charges are kept in ns times this over the weight, so that every weight
// divides it exactly.
constexpr uint64_t kScale = 4;
static_assert(kScale % FairShare::kWeights[0] == 0 && kScale % FairShare::kWeights[1] == 0 &&
              kScale % FairShare::kWeights[2] == 0);

size_t Index(WorkClass c) { return static_cast<size_t>(c); }

}  // namespace

const char* WorkClassName(WorkClass c) {
  switch (c) {
    case WorkClass::kOwn:
      return "own";
    case WorkClass::kLiveness:
      return "liveness";
    case WorkClass::kOutside:
      return "outside";
  }
  return "?";
}

std::optional<WorkClass> FairShare::Next(const std::array<bool, kWorkClasses>& waiting) const {
  std::optional<WorkClass> best;
  for (WorkClass c : kTieOrder) {
    if (!waiting[Index(c)]) continue;
    if (!best || charged_[Index(c)] < charged_[Index(*best)]) best = c;
  }
  return best;
}

void FairShare::Wake(WorkClass c) {
  // Level with the floor either way: below it, it would bank its idle time;
  // above it (its last task was charged after the others' last), it would
  // wait behind them although it asks for less than its share.
  charged_[Index(c)] = floor_;
}

void FairShare::Charge(WorkClass c, uint64_t ran_ns,
                       const std::array<bool, kWorkClasses>& waiting) {
  charged_[Index(c)] += ran_ns * kScale / kWeights[Index(c)];
  // The floor follows the least charged class still at work (or this one,
  // when it is alone), so that a class coming back starts level with it.
  uint64_t least = charged_[Index(c)];
  for (WorkClass other : kTieOrder) {
    if (waiting[Index(other)]) least = std::min(least, charged_[Index(other)]);
  }
  floor_ = std::max(floor_, least);
}

}  // namespace dovex::orvo::store::qn
