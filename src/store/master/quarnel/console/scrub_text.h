// The number and PG id texts of the scrub console commands. Read-only
// commands read them as a stream reads a number; commands that change state
// read them whole, as the pool commands read theirs (pool/pool_text.h), so
// that "5x" or a number past its range never names another chunk or PG.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace dovex::orvo::store::qn {

// How a command reads the numbers it is given.
enum class NumberReading {
  kAsStream,  // a number at the start of the text, the rest ignored
  kWhole,     // decimal digits only (leading zeros allowed), within range
};

// An unsigned decimal number at the start of `text`, read as a stream reads
// one (leading blanks skipped, an optional sign, reading stops at the first
// character that cannot continue it): false when none can be read or it
// exceeds 64 bits. ParseIntParam keeps the number's low 32 bits. A chunk id
// read whole is the whole text, digits only, at most 64 bits.
bool ParseIntParam(const std::string& text, int* value);
bool ParseChunkIdParam(const std::string& text, uint64_t* value,
                       NumberReading reading = NumberReading::kAsStream);

// "pool.index" -> the PG id; *pg_id is written only on success. Read as a
// stream: pool 1 to 255, index a 32-bit number of which the low 24 bits
// count. Read whole: pool 1 to 255, index below 2^24.
bool PGIdStrToPGId(const std::string& text, uint32_t* pg_id,
                   NumberReading reading = NumberReading::kAsStream);
// "2.1,2.2": every piece must be a PG id text (an empty piece fails); the ids
// go into *pg_ids (may be null: only checked) up to the first failure.
bool PGIdStrListToSet(const std::string& text, std::set<uint32_t>* pg_ids,
                      NumberReading reading = NumberReading::kAsStream);

}  // namespace dovex::orvo::store::qn
