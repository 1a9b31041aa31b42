// The JSON form of "pg dump --format=json": one member "pg<index>" per PG.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/pool/pool_links.h"

namespace dovex::orvo::store::qn {

// The pool's PGs (by index, ascending) as the dump's JSON document: written
// pretty, every value a string, byte for byte as boost::property_tree's
// write_json writes the same tree, without building one (a pool of 65,536
// PGs makes a document of tens of megabytes).
AnswerText PGMapJson(const std::vector<std::pair<uint32_t, PGDump>>& pgs);

}  // namespace dovex::orvo::store::qn
