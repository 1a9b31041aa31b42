// The two records every master reads as it joins the election: the cluster
// WWN ("/qn/qn_wwn", which this master creates as a random version-4 UUID in
// its 36-character text form), which every storage node's registration is
// checked against, and the leadership version
// ("/qn/qn_version", how many times an instance has led, in decimal). A
// value this master never writes there ends its start-up, with the line that
// names the key, what is wrong with its value and what an operator does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

// The longest WWN taken, as the longest name a storage node registers.
inline constexpr size_t kMaxWwnBytes = 64;

// Whether `text` may be the cluster's WWN: 1 to kMaxWwnBytes printable ASCII
// characters other than the blank, whatever its form (a UUID is one); false
// after the error line, also put in *fault (when not null).
bool WwnAsWritten(const std::string& text, std::string* fault);

// `text` as the leadership version into *version ("0" to
// "18446744073709551615": digits only); false, *version untouched, after the
// error line, also put in *fault (when not null).
bool DecodeLeadershipVersion(const std::string& text, uint64_t* version, std::string* fault);

// `failure` followed by " Cause: " and `fault` (a refused value's line), when
// there is one: what a start-up that failed reports.
std::string WithLeadershipRecordFault(const std::string& failure, const std::string& fault);

}  // namespace dovex::orvo::store::qn
