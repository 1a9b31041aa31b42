/*
 * Reads the numbers and PG ids given to console commands, either leniently through a stream
 * extraction or strictly through the pool text parsers. A PG id text is split at its dot and
 * packed into 32 bits, the pool in the top 8 and the index in the low 24. A list is split at its
 * commas and each piece goes through the same PG id parser.
 */
#include "store/master/quarnel/console/scrub_text.h"

#include <limits>
#include <sstream>
#include <vector>

#include "store/master/quarnel/pool/pool_text.h"

namespace dovex::orvo::store::qn {
namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // Empty pieces are kept: "2.1," gives "2.1" and "", and an empty text gives one empty piece,
    // so the callers can reject them.
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// The unsigned 64-bit number a stream extraction reads from `text`.
bool ReadStreamNumber(const std::string& text, uint64_t* value) {
  std::istringstream in(text);
  uint64_t number = 0;
  // The extraction accepts a minus sign and wraps the number, so "-1" reads as 2^64 - 1.
  if (!(in >> number)) return false;
  *value = number;
  return true;
}

}  // namespace

bool ParseChunkIdParam(const std::string& text, uint64_t* value, NumberReading reading) {
  if (reading == NumberReading::kWhole) {
    return ParseUnsignedText(text, std::numeric_limits<uint64_t>::max(), value);
  }
  return ReadStreamNumber(text, value);
}

bool ParseIntParam(const std::string& text, int* value) {
  uint64_t number = 0;
  if (!ReadStreamNumber(text, &number)) return false;
  *value = static_cast<int>(static_cast<uint32_t>(number));
  return true;
}

bool PGIdStrToPGId(const std::string& text, uint32_t* pg_id, NumberReading reading) {
  const std::vector<std::string> pieces = Split(text, '.');
  // Exactly one dot is required. "2.5" gives 2 * 2^24 + 5 = 33554437.
  if (pieces.size() != 2) return false;
  uint32_t pool_id = 0;
  uint64_t index = 0;
  if (reading == NumberReading::kWhole) {
    uint8_t pool = 0;
    if (!ParsePoolIdText(pieces[0], &pool) || !ParseUnsignedText(pieces[1], 0xffffffu, &index)) {
      return false;
    }
    pool_id = pool;
  } else {
    int pool = 0;
    // "-1" comes back from ParseIntParam as -1 and fails the lower bound.
    if (!ParseIntParam(pieces[0], &pool) || pool < 1 || pool > 255) return false;
    if (!ReadStreamNumber(pieces[1], &index) || index > UINT32_MAX) return false;
    pool_id = static_cast<uint32_t>(pool);
  }
  *pg_id = (pool_id << 24) | (static_cast<uint32_t>(index) & 0xffffffu);
  return true;
}

bool PGIdStrListToSet(const std::string& text, std::set<uint32_t>* pg_ids,
                      NumberReading reading) {
  for (const std::string& piece : Split(text, ',')) {
    uint32_t pg_id = 0;
    if (!PGIdStrToPGId(piece, &pg_id, reading)) return false;
    // Being a set, it holds "2.1,2.1" as one id.
    if (pg_ids != nullptr) pg_ids->insert(pg_id);
  }
  return true;
}

}  // namespace dovex::orvo::store::qn
