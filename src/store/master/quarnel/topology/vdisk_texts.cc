#include "store/master/quarnel/topology/vdisk_texts.h"

#include <algorithm>
#include <sstream>

#include "common/ipv4_address.h"
#include "common/peer_text.h"
#include "quarnel.pb.h"

namespace dovex::orvo::store::qn {
namespace {

// A printable ASCII character other than the blank.
bool IsNameCharacter(char c) { return c > ' ' && c < 0x7F; }

// Why `text` is no name of 1 to `max_bytes` name characters; "" when it is.
// Every heartbeat's record is checked: a good one builds no text.
std::string NameFault(const char* field, const std::string& text, std::size_t max_bytes) {
  const bool fits = !text.empty() && text.size() <= max_bytes;
  if (fits && std::all_of(text.begin(), text.end(), IsNameCharacter)) return "";
  std::ostringstream why;
  if (text.empty()) {
    why << field << " is empty";
  } else if (!fits) {
    why << field << " of " << text.size() << " bytes is longer than " << max_bytes;
  } else {
    why << field << " \"" << common::PeerText{text}
        << "\" holds a blank, a control character or a byte beyond ASCII";
  }
  return why.str();
}

std::string EndpointFault(const char* field, const std::string& text) {
  if (IsEndpointText(text)) return "";
  std::ostringstream why;
  why << field << " \"" << common::PeerText{text} << "\" is not ip:port";
  return why.str();
}

}  // namespace

bool IsEndpointText(const std::string& text) {
  // The parser skips leading white space; an address has none.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  uint16_t port = 0;
  return common::StrToInAddr(text, &port) != 0 && port != 0 && port != 65535;
}

std::string RegistrationTextFault(const ::store::RegisterDiskRequest& record) {
  std::string why = NameFault("disk_uuid", record.disk_uuid(), kMaxVdiskUuidBytes);
  if (why.empty()) why = EndpointFault("disk_addr", record.disk_addr());
  if (why.empty()) why = EndpointFault("qna_addr", record.qna_addr());
  if (why.empty() && !record.host_name().empty()) {
    why = NameFault("host_name", record.host_name(), kMaxHostNameBytes);
  }
  return why;
}

}  // namespace dovex::orvo::store::qn
