// The number and PG id texts of the scrub console commands, read as a stream
// reads a number. Read-only commands take them so; commands that change state
// read pool ids whole (pool/pool_text.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace dovex::orvo::store::qn {

// An unsigned decimal number at the start of `text`, read as a stream reads
// one (leading blanks skipped, an optional sign, reading stops at the first
// character that cannot continue it): false when none can be read or it
// exceeds 64 bits. ParseIntParam keeps the number's low 32 bits.
bool ParseIntParam(const std::string& text, int* value);
bool ParseChunkIdParam(const std::string& text, uint64_t* value);

// "pool.index" (pool 1 to 255, index a 32-bit number of which the low 24
// bits count) -> the PG id; *pg_id is written only on success.
bool PGIdStrToPGId(const std::string& text, uint32_t* pg_id);
// "2.1,2.2": every piece must be a PG id text (an empty piece fails); the ids
// go into *pg_ids (may be null: only checked) up to the first failure.
bool PGIdStrListToSet(const std::string& text, std::set<uint32_t>* pg_ids);

}  // namespace dovex::orvo::store::qn
