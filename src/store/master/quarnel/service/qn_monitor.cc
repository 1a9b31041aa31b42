/*
 * Keeps the single process-wide counter object in a function-local static.
 */
#include "store/master/quarnel/service/qn_monitor.h"

namespace dovex::orvo::store {

QNMonitor& QNMonitor::monitor() {
  static QNMonitor instance;
  return instance;
}

}  // namespace dovex::orvo::store
