/*
 * Checks the texts that name and locate buckets and vdisks, and words the reason for refusing a
 * record. Two helpers produce a reason, one for names and one for endpoints, and an empty string
 * means no fault. VdiskTextFault runs them field by field and hands back the first reason found;
 * RegistrationTextFault feeds it from a protobuf record. Nothing here keeps state.
 */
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
  // Kept for the choice of reason below: a text that fits can only have failed on its characters.
  const bool fits = !text.empty() && text.size() <= max_bytes;
  if (fits && std::all_of(text.begin(), text.end(), IsNameCharacter)) return "";
  std::ostringstream why;
  if (text.empty()) {
    why << field << " is empty";
  } else if (!fits) {
    // An over-long text is reported by its size alone, so the reason stays short however much was
    // sent.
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

bool IsValidBucketName(const std::string& name) {
  if (name.size() < 2 || name.size() > 64) return false;
  // Spelled-out ranges keep the test to ASCII, whatever the locale or the sign of char. "b1"
  // passes, "1b" fails on its first character, "b" on its length.
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!is_letter(name[0])) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

bool IsEndpointText(const std::string& text) {
  // The parser skips leading white space; an address has none.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  uint16_t port = 0;
  // Port 65535 fits the uint16_t and would parse, so it is refused by hand, as is 0.
  return common::StrToInAddr(text, &port) != 0 && port != 0 && port != 65535;
}

std::string VdiskTextFault(const std::string& uuid, const std::string& disk_addr,
                           const std::string& qna_addr, const std::string& host_name) {
  // Each later check runs only while `why` is empty, so the first bad field in this order is the
  // one reported.
  std::string why = NameFault("disk_uuid", uuid, kMaxVdiskUuidBytes);
  if (why.empty()) why = EndpointFault("disk_addr", disk_addr);
  if (why.empty() && !qna_addr.empty()) why = EndpointFault("qna_addr", qna_addr);
  // The empty case has to be skipped here, because HostNameFault itself refuses an empty name.
  if (why.empty() && !host_name.empty()) why = HostNameFault(host_name);
  return why;
}

std::string RegistrationTextFault(const ::store::RegisterDiskRequest& record) {
  return VdiskTextFault(record.disk_uuid(), record.disk_addr(), record.qna_addr(),
                        record.host_name());
}

std::string HostNameFault(const std::string& name) {
  return NameFault("host_name", name, kMaxHostNameBytes);
}

const std::string& AgentAddressOf(const ::store::RegisterDiskRequest& record) {
  // The result refers into `record`, so it must not outlive the record or a change to that field.
  return record.qna_addr().empty() ? record.disk_addr() : record.qna_addr();
}

}  // namespace dovex::orvo::store::qn
