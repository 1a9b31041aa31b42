// The client form of a pool's map (store::ChunkDistributionMap, what storage
// nodes and clients fetch) derived from its stored form
// (store::DBCDMapInfo). Two forms exist:
//   install form: what is served. Its version is the pool map's counter, a
//     PG's status follows its read-write, recovery and migration states and
//     its authoritative shards, and it carries the PG's generation.
//   comparison form: what the build compares with the served map to decide
//     whether a new version is due. Its version is the stored one, a PG's
//     status follows its read-write state alone, and it carries no
//     generation.
// Both hold the pool description, every PG with its shard sets (the
// authority set: init shards in ISS_UPED or ISS_UPSL), and no vdisk set: the
// caller adds that (CDMapMgt::GenVdiskSets).
#pragma once

#include <cstdint>
#include <string>

namespace store {
class ChunkDistributionMap;
class ChunkProtectGroup;
class DBCDMapInfo;
class DBPGInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

enum class ClientMapForm { kInstall, kComparison };

// One PG. A stored state table shorter than the states read counts the
// missing states as 0 (idle).
void DeriveClientPG(const ::store::DBPGInfo& stored, ClientMapForm form,
                    ::store::ChunkProtectGroup* out);

// One PG's install-form store::ChunkProtectGroup, serialised.
std::string InstallFormPGBytes(const ::store::DBPGInfo& stored);

// The pool and its PGs, appended to *out's PG list; `install_version` is the
// install form's version (the comparison form takes the stored one).
void DeriveClientMap(const ::store::DBCDMapInfo& stored, ClientMapForm form,
                     uint64_t install_version, ::store::ChunkDistributionMap* out);

}  // namespace dovex::orvo::store::qn
