/*
 * Prints a capacity report as one line of text for people to read.
 */
#include "store/master/quarnel/topology/report_disk_info.h"

#include <ostream>

namespace dovex::orvo::store::qn {

std::ostream& operator<<(std::ostream& os, const ReportDiskInfo& report) {
  // Integer division drops the remainder, so 1048575 bytes print as 0MB. The cast makes a negative
  // util print as a large number: -1 gives 4294967295.
  return os << "vdisk_id(" << report.disk_id << ") total capacity= " << report.total_size / 1048576
            << "MB, avail capacity= " << report.avail_size / 1048576
            << "MB, total meta capacity= " << report.total_meta_size / 1024
            << "KB, avail meta capacty= " << report.avail_meta_size / 1024
            << "KB, util=" << static_cast<uint32_t>(report.util) << "%.";
}

}  // namespace dovex::orvo::store::qn
