#pragma once

#include <map>
#include <string>

namespace dovex::orvo {

// The kind of program the running process is; its name goes into the names
// of the log files.
enum class log_service_type : int {
  kChunkServer = 0,
  kChunkClient = 1,
  kKvMaster = 2,
  kKvServer = 3,
  kQuarnel = 4,
  kQuarnelAgent = 5,
  kIndexServer = 6,
  kSlotServer = 7,
  kGcServer = 8,
  kVeldraMds = 9,
  kVeldraClient = 10,
  kBlkClient = 11,
  kOrvoDb = 12,
};

// Program name of every service type (kQuarnel -> "quarnel").
const std::map<log_service_type, std::string>& ServiceNames();

}  // namespace dovex::orvo
