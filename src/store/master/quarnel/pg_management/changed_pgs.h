// Which PGs of one pool may have changed since the pool's map was last
// built: the registry marks a PG whenever it hands the PG out to be changed,
// and the map build takes the marks, so that it compares those PGs alone
// instead of every PG of the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovex::orvo::store::qn {

class ChangedPGs {
 public:
  // The PG of `index` may change.
  void Mark(uint32_t index);
  // Any PG may change (a walk over the pool, PGs added or taken away).
  void MarkAll();
  // The marked indexes into *indexes, each once, in marking order, and true;
  // false when every PG is to be compared. The marks start again either way.
  bool Take(std::vector<uint32_t>* indexes);

 private:
  bool all_ = true;  // nothing is known until the first build takes the marks
  std::vector<uint32_t> indexes_;
  std::vector<bool> marked_;  // by index: in indexes_
};

}  // namespace dovex::orvo::store::qn
