/*
 * Hands out one shared, immutable identity record for the whole process.
 */
#include "store/master/quarnel/disk/quarnel_identity.h"

namespace dovex::orvo::store::qn {

const Quarnel& Quarnel::GetInstance() {
  static const Quarnel instance;
  return instance;
}

}  // namespace dovex::orvo::store::qn
