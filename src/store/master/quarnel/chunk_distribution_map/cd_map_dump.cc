// The "cdmap dump" report of a pool's served map: the pool with its
// protection levels, one line per PG with its shard sets, one line per vdisk.
#include <iomanip>
#include <memory>
#include <ostream>

#include "chunk_distribution_map.pb.h"
#include "common/byte_size_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_dump.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// The name of an enum value from its table; the number for a value the table
// does not name.
template <size_t N>
std::string NameOf(const char* const (&names)[N], int value) {
  // The sign is tested before the cast, since a negative value cast to size_t would become a huge
  // index. For kPGStatusNames, 2 gives "DEGRADE" and 7, past the five names, gives "7".
  if (value >= 0 && static_cast<size_t>(value) < N) return names[value];
  return std::to_string(value);
}

// A name's position is its enum value, so dropping or reordering an entry renames the values after
// it. A value past the end of a table prints as its number until a name is appended here.
constexpr const char* kWritePolicyNames[] = {"INVALID", "CONSISTENT_FIRST", "PERFORMANCE_FIRST"};
constexpr const char* kProtectPolicyNames[] = {"INVALID", "EC", "REP"};
constexpr const char* kECTypeNames[] = {"van", "cauchy", "hec"};
constexpr const char* kPGStatusNames[] = {"INVALID", "ACTIVE", "DEGRADE", "UNCERTAIN",
                                          "RECONSTRUCTION"};

// One column: left-justified, padded to `width`; longer text is written whole.
class TableRow {
 public:
  explicit TableRow(std::ostream& os) : os_(os) {}
  template <class T>
  TableRow& Col(int width, const T& value) {
    // setw holds for one insertion, so each column sets its own width, while left stays set on the
    // stream. A width of 0, as the label lines use for their values, adds no padding.
    os_ << std::left << std::setw(width) << value;
    return *this;
  }
  void End() { os_ << "\n" << std::flush; }

 private:
  std::ostream& os_;
};

// Widened before the shift: 4096 MiB is already 2^32 bytes, which a 32-bit shift would turn into
// 0.
uint64_t MiB(uint32_t mib) { return static_cast<uint64_t>(mib) << 20; }

void Line(std::ostream& os, const std::string& text) { os << text << "\n" << std::flush; }

}  // namespace

std::string ShardPrint(uint32_t count,
                       const google::protobuf::RepeatedPtrField<::store::ShardInfo>& set) {
  if (set.empty() || count == 0) return "[]";
  // Zero marks a position without a shard, so a vdisk id of 0 would print as "-" too. The entries
  // may come in any order; of two with the same index the later one stays.
  std::vector<uint32_t> print_shard(count, 0);
  for (const auto& j : set) {
    // The unsigned cast lets one comparison cover both ends: a negative index would become a huge
    // one and fail here, before the write below.
    ORVO_ASSERT((uint32_t)j.shard_idx() < print_shard.size());
    print_shard[j.shard_idx()] = j.vdisk_id();
  }
  std::string out = "[";
  for (uint32_t i = 0; i < count; ++i) {
    out += print_shard[i] == 0 ? "-" : std::to_string(print_shard[i]);
    // The blank after the bracket keeps a set apart from the next column when its text is wider
    // than the column.
    out += i + 1 < count ? "," : "] ";
  }
  return out;
}

void DumpServedCDMap(const std::string* served, std::ostream& os) {
  Line(os, "------------------------pool_info------------------------");
  if (served == nullptr) return;
  auto cur = std::make_unique<::store::ChunkDistributionMap>();
  const bool parsed = cur->ParseFromString(*served);
  ORVO_ASSERT(parsed == true);
  const ::store::PoolInfo& pool = cur->pool();
  auto label = [&os](const char* text, const std::string& value) {
    TableRow(os).Col(32, text).Col(0, value).End();
  };
  label("cdmap_version:", std::to_string(cur->cdmap_ver()));
  label("pool_id: ", std::to_string(pool.pool_id()));
  label("topo_id: ", std::to_string(pool.topo_id()));
  label("pool_version: ", std::to_string(pool.pool_ver()));
  label("pool_sla: ", std::to_string(static_cast<int>(pool.pool_type())));
  label("chunk_size: ", common::FormatByteSize(pool.chunk_size()));
  // The map keeps both capacities in MiB.
  label("available_capacity: ", common::FormatByteSize(MiB(pool.available_capacity())));
  label("total_capacity: ", common::FormatByteSize(MiB(pool.total_capacity())));
  label("available_pg_cnt: ", std::to_string(pool.avail_pg_cnt()));
  label("total_pg_cnt: ", std::to_string(pool.total_pg_cnt()));
  label("uncertain_read_flag: ", std::to_string(pool.uncertain_read_flag()));
  label("comp_alg: ", std::to_string(pool.comp_alg()));
  label("comp_uint_size: ", std::to_string(pool.comp_uint_size()));
  Line(os, "");

  TableRow(os).Col(15, "protect_level").Col(22, "wr_policy").Col(16, "protect_policy")
      .Col(16, "data_shard_cnt").Col(18, "parity_shard_cnt").Col(19, "degrade_shard_cnt")
      .Col(10, "min_size").Col(18, "stripe_unit_size").Col(10, "EC_type").Col(17, "folding_size")
      .End();
  // Positions in a PG's shard sets: the product of data plus parity shards over the levels. Two
  // levels of 4+2 and 1+1 give 6 * 2 = 12. The count starts again at 1 for each protect entry, so
  // the last entry decides.
  uint32_t shard_count = 0;
  for (const auto& protect : pool.protect_table()) {
    shard_count = 1;
    for (const auto& level : protect.protect_level()) {
      TableRow(os).Col(15, level.level()).Col(22, NameOf(kWritePolicyNames, level.wr_policy()))
          .Col(16, NameOf(kProtectPolicyNames, level.protect_policy()))
          .Col(16, level.data_shard_cnt()).Col(18, level.parity_shard_cnt())
          .Col(19, level.degrade_shard_cnt()).Col(10, level.min_shard_cnt())
          .Col(18, common::FormatByteSize(level.stripe_unit_size()))
          .Col(10, NameOf(kECTypeNames, level.ec_type())).Col(17, level.folding_size()).End();
      shard_count *= level.data_shard_cnt() + level.parity_shard_cnt();
    }
  }
  Line(os, "");
  Line(os, "------------------------pg_map_info------------------------");
  TableRow(os).Col(16, "pg_id").Col(24, "pg_status").Col(32, "init_set").Col(32, "auth_set")
      .Col(32, "recovery_set").Col(32, "migration_set").End();
  // A count of 0, as when the protect table is empty, leaves the PG section with its headings
  // alone.
  if (shard_count != 0) {
    for (const auto& pg : cur->pgs_set().pgs()) {
      TableRow(os).Col(16, PGIdText(pg.pg_id())).Col(24, NameOf(kPGStatusNames, pg.pg_status()))
          .Col(32, ShardPrint(shard_count, pg.init_set()))
          .Col(32, ShardPrint(shard_count, pg.auth_set()))
          .Col(32, ShardPrint(shard_count, pg.recovery_set()))
          .Col(32, ShardPrint(shard_count, pg.migration_set())).End();
    }
  }
  Line(os, "");
  Line(os, "------------------------vdisk_map_info------------------------");
  TableRow(os).Col(12, "vdisk_id").Col(48, "io_address").Col(32, "qna_address").Col(16, "session_id")
      .End();
  // These lines come from the served bytes, not from the live disk view: a session id shown here
  // is the one clients were given with this map.
  for (const auto& vdisk : cur->vdisks_set().vdisks_set()) {
    TableRow(os).Col(12, vdisk.vdisk_id()).Col(48, vdisk.io_address()).Col(32, vdisk.qna_address())
        .Col(16, vdisk.session_id()).End();
  }
  Line(os, "");
}

}  // namespace dovex::orvo::store::qn
