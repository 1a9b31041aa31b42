/*
 * Supplies the level arithmetic and names behind the Filter setting: "> info" looks up 2 and
 * advances it to 3, so warning becomes the threshold.
 */
#include "common/log_severity.h"

namespace dovex::orvo::logger {

severity_level AdvanceLogLevel(severity_level level) {
  return level < fatal ? static_cast<severity_level>(level + 1) : fatal;
}

const std::map<std::string, severity_level>& SeverityNames() {
  static const std::map<std::string, severity_level> names = {
      {"trace", trace}, {"debug", debug}, {"info", info},   {"warning", warning},
      {"warn", warning}, {"error", error}, {"err", error},  {"fatal", fatal},
  };
  return names;
}

}  // namespace dovex::orvo::logger
