/*
 * Streams one PG of a pool dump into a PrettyJsonWriter, so the order of the calls is the order of
 * the output. WritePGJson opens the PG's object, writes its plain fields, passes the shards of its
 * three sets to WriteShard, and adds an object for each command slot in use. Each Open has its
 * Close in the same function, which hands the writer back at the depth it came in.
 */
#include "store/master/quarnel/pool/pg_dump_json.h"

#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// The comma goes before each id but the first, so {3, 7, 12} gives "3,7,12" and an empty list
// gives "".
std::string JoinIds(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text;
}

struct CommandEntry {
  const char* key;
  PGCommandSlot slot;
  const char* set_key;
};

// The command entries of a PG's JSON form, in their order.
constexpr CommandEntry kCommandEntries[] = {
    {"recover_sealing", kSlotRSeal, "auth_set"},
    {"migration_sealing", kSlotMSeal, "auth_set"},
    {"force_sealing", kSlotFSeal, "auth_set"},
    {"recovering", kSlotRecover, "auth_set"},
    {"backfilling", kSlotBackfill, "auth_set"},
    {"migration", kSlotMigration, "auth_set"},
    {"migration_check", kSlotMigrationCheck, "check_set"},
    {"recover_check", kSlotRecoverCheck, "check_set"},
};

// The vdisk id is not among the fields: it appears only in the key, which the caller builds.
void WriteShard(PrettyJsonWriter& json, const std::string& key, const std::string& pg_text,
                const PGShardDump& shard) {
  json.Open(key);
  json.Text("pg_id", pg_text);
  json.Number("pg_gen", shard.pg_gen);
  json.Number("protect_idx", shard.protect_idx);
  json.Number("gen", shard.gen);
  json.Number("idx", shard.idx);
  json.Text("state", shard.state);
  json.Number("max_sealed_chunk", shard.max_sealed_chunk);
  json.Close();
}

}  // namespace

void WritePGJson(PrettyJsonWriter& json, uint32_t index, const PGDump& pg) {
  const std::string pg_text = PGIdText(pg.pg_id);
  json.Open("pg" + std::to_string(index));
  json.Text("pg_id", pg_text);
  json.Number("gen", pg.gen);
  json.Number("pool_ver", pg.pool_ver);
  json.Number("max_sealed_chunk", pg.max_sealed_chunk);
  json.Text("RW_state", pg.rw_state);
  json.Text("recover_state", pg.recover_state);
  json.Text("migration_state", pg.migration_state);
  json.Text("scrub_state", pg.scrub_state);
  // The colon and space belong to the key itself: vdisk 12 in init_set becomes the member
  // "init_shard_vdisk_id: 12".
  const std::pair<const char*, const std::vector<PGShardDump>*> sets[] = {
      {"init_shard_vdisk_id: ", &pg.init_set},
      {"recover_shard_vdisk_id: ", &pg.recovery_set},
      {"migration_shard_vdisk_id: ", &pg.migration_set},
  };
  for (const auto& [prefix, shards] : sets) {
    for (const PGShardDump& shard : *shards) {
      WriteShard(json, prefix + std::to_string(shard.vdisk_id), pg_text, shard);
    }
  }
  for (const CommandEntry& entry : kCommandEntries) {
    const std::optional<PGCommandDump>& command = pg.commands[entry.slot];
    // An unused slot leaves no member at all, not an empty object.
    if (!command.has_value()) continue;
    json.Open(entry.key);
    json.Number("src_vdisk_id", command->src_vdisk_id);
    json.Text(entry.set_key, JoinIds(command->vdisk_set));
    json.Number("pg_gen", command->pg_gen);
    json.Number("cdmap_version", command->cdmap_version);
    json.Number("result", command->result);
    json.Number("complete_percent(%)", command->progress);
    json.Close();
  }
  json.Close();
}

}  // namespace dovex::orvo::store::qn
