// The JSON form of "pg dump --format=json": one member "pg<index>" per PG.
#pragma once

#include <cstdint>

#include "store/master/quarnel/pool/pool_links.h"

namespace dovex::orvo::store::qn {

class PrettyJsonWriter;

// PG `index` of a pool as its member of the dump's document, "pg<index>":
// written pretty, every value a string, byte for byte as
// boost::property_tree's write_json writes the same tree, without building
// one (a pool of 65,536 PGs makes a document of a hundred megabytes).
void WritePGJson(PrettyJsonWriter& json, uint32_t index, const PGDump& pg);

}  // namespace dovex::orvo::store::qn
