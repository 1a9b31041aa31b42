/*
 * Raises the descriptor limit at start-up and derives from the result how many connections the
 * server may hold.
 */
#include "store/master/quarnel/process/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "orvo_log.h"

namespace dovex::orvo::store::qn {

int64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QN_LOG(warning) << "cannot read the open file limit: " << std::strerror(errno);
    return -1;
  }
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      QN_LOG(warning) << "cannot raise the open file limit from " << before << " to "
                      << limit.rlim_max << ": " << std::strerror(errno);
      // The failed call changed nothing, so the old soft limit still holds.
      return static_cast<int64_t>(before);
    }
  }
  QN_LOG(info) << "open file limit " << limit.rlim_cur << " (was " << before << ")";
  return static_cast<int64_t>(limit.rlim_cur);
}

int ServedConnectionsWithin(int64_t open_file_limit) {
  if (open_file_limit < 0) return 0;
  const int64_t own = std::max<int64_t>(open_file_limit / 4, 256);
  // A limit of 65536 keeps 16384 and serves 49152; 1024 keeps 256 and serves 768. A limit of 256
  // or less still yields 1, because 0 would mean no limit.
  const int64_t served = std::max<int64_t>(open_file_limit - own, 1);
  return static_cast<int>(std::min<int64_t>(served, std::numeric_limits<int>::max()));
}

}  // namespace dovex::orvo::store::qn
