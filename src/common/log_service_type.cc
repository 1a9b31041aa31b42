/*
 * Gives the short program name for each service type, which Logger::Initialize puts in front of
 * the process id in the log file's name. A type added to the enum needs an entry here too, because
 * Initialize throws when the lookup finds none.
 */
#include "common/log_service_type.h"

namespace dovex::orvo {

const std::map<log_service_type, std::string>& ServiceNames() {
  static const std::map<log_service_type, std::string> names = {
      {log_service_type::kChunkServer, "chunkserver"},
      {log_service_type::kChunkClient, "chunkclient"},
      {log_service_type::kKvMaster, "kvmaster"},
      {log_service_type::kKvServer, "kvserver"},
      {log_service_type::kQuarnel, "quarnel"},
      {log_service_type::kQuarnelAgent, "quarnelagent"},
      {log_service_type::kIndexServer, "indexserver"},
      {log_service_type::kSlotServer, "slotserver"},
      {log_service_type::kGcServer, "gcserver"},
      {log_service_type::kVeldraMds, "mds"},
      {log_service_type::kVeldraClient, "veldraclient"},
      {log_service_type::kBlkClient, "blkclient"},
      {log_service_type::kOrvoDb, "orvodb"},
  };
  return names;
}

}  // namespace dovex::orvo
