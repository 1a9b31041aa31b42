/*
 * Reads the soft and hard limits and writes them back only when they differ, so a repeated call
 * changes nothing.
 */
#include "store/master/quarnel/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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
    // An unprivileged process may raise its soft limit as far as the hard one, but no further.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      QN_LOG(warning) << "cannot raise the open file limit from " << before << " to "
                      << limit.rlim_max << ": " << std::strerror(errno);
      // The failed call changed nothing, so the old soft limit is still in force.
      return static_cast<int64_t>(before);
    }
  }
  QN_LOG(info) << "open file limit " << limit.rlim_cur << " (was " << before << ")";
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace dovex::orvo::store::qn
