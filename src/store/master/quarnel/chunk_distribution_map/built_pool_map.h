// What the last build of a pool's map made, PG by PG, kept on the update
// thread for as long as the map it built is the one installed: the next
// build then makes again only the PGs whose stored form changed, and knows
// from those alone whether the map changed. Any doubt (another install, a
// removal, a record written but not installed) drops it, and the next build
// starts from the whole registry again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace store {
class DBPGInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

struct BuiltPG {
  std::shared_ptr<const ::store::DBPGInfo> record;  // shared with the installed map
  std::string stored_bytes;                          // record serialised
  std::string client_entry;                          // its install-form client PG serialised
};

// One list of PG fields as the last build put it together, each PG's field
// (tag, length, bytes) in index order, with where each PG's bytes begin: a
// build that changes a few PGs without changing their sizes writes them in
// place instead of putting the whole list together again.
struct AssembledPGs {
  // Handed to the map installed from it without a copy: written again only
  // once nothing else holds it, else copied first.
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::vector<uint32_t> at;  // by PG index

  std::string& Writable() {
    if (bytes.use_count() > 1) bytes = std::make_shared<std::string>(*bytes);
    return *bytes;
  }
  std::string& Emptied() {
    if (bytes.use_count() > 1) bytes = std::make_shared<std::string>();
    bytes->clear();
    return *bytes;
  }
  // The buffer a list was last spliced out of, when nothing else held it:
  // the next splice writes into it instead of fresh memory.
  std::shared_ptr<std::string> spare;
};

struct BuiltPoolMap {
  // The installed map the entries are: the pool's removal count, the
  // installed version and the pool map's serial (0 until the install that
  // creates the pool map).
  uint64_t removals = 0;
  uint64_t version = 0;
  uint64_t serial = 0;
  std::string pool_info_bytes;  // the stored pool description serialised
  std::vector<BuiltPG> pgs;     // by PG index
  uint32_t pgs_with_generation = 0;  // PGs whose stored pg_gen is not 0
  AssembledPGs stored_pgs;  // the stored record's PG fields (stored_bytes)
  AssembledPGs client_pgs;  // the client map's PG list (client_entry)
  // Made by the pool's creation before any map of it was installed: the
  // first build takes each entry whose PG still has that stored form, and
  // splices the lists where one has not.
  bool seed = false;
};

// Appends the entry of the next PG, whose stored form is `record`, to a new
// pool's map made ahead of its first build (SeedFirstBuild): its bytes, and
// its fields in both assembled lists.
void AppendSeedPG(std::shared_ptr<const ::store::DBPGInfo> record, BuiltPoolMap* seed);

}  // namespace dovex::orvo::store::qn
