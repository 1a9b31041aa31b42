/*
 * Vets the text of the two stored election records before an instance relies on it. A refused
 * value goes through one helper that logs the fault line and hands it back, so a failed start-up
 * can later append that same line as its cause.
 */
#include "store/master/quarnel/election/leadership_records.h"

#include "orvo_log.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/election/quarnel_election.h"

namespace dovex::orvo::store::qn {
namespace {

bool Refuse(const char* key, const std::string& text, const std::string& wrong,
            const std::string& remedy, std::string* fault) {
  const std::string line =
      RecordFaultLine(key, "holds " + QuotedValue(text) + ", " + wrong, remedy);
  QN_LOG(error) << line;
  if (fault != nullptr) *fault = line;
  return false;
}

}  // namespace

bool WwnAsWritten(const std::string& text, std::string* fault) {
  // A stored WWN is taken whatever its form, as long as it is a name: the
  // storage nodes registered with it.
  bool written = !text.empty() && text.size() <= kMaxWwnBytes;
  for (const char c : text) written = written && c > ' ' && c < 0x7f;
  if (written) return true;
  // A new WWN would not be the one the storage nodes registered with.
  return Refuse(QuarnelElection::kWwnKey, text,
                "not a WWN (1 to " + std::to_string(kMaxWwnBytes) +
                    " printable characters other than the blank)",
                kPutBackACopy, fault);
}

bool DecodeLeadershipVersion(const std::string& text, uint64_t* version, std::string* fault) {
  // Twenty digits is the length of the largest uint64_t, so longer text is refused even when the
  // excess is only leading zeros.
  bool written = !text.empty() && text.size() <= 20;
  uint64_t value = 0;
  for (size_t i = 0; written && i < text.size(); ++i) {
    const char c = text[i];
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The limit is checked before multiplying: with value 1844674407370955161 a last digit 5 still
    // fits, since (UINT64_MAX - 5) / 10 equals it, while 6 gives 1844674407370955160 and is
    // refused.
    written = c >= '0' && c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!written) {
    return Refuse(QuarnelElection::kVersionKey, text, "which is not an unsigned decimal number",
                  std::string(kPutBackACopy) + ", or remove it to count leaderships from 0",
                  fault);
  }
  *version = value;
  return true;
}

std::string WithLeadershipRecordFault(const std::string& failure, const std::string& fault) {
  return fault.empty() ? failure : failure + " Cause: " + fault;
}

}  // namespace dovex::orvo::store::qn
