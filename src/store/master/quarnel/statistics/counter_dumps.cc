// The text dumps of the console's counter commands, and the selection rules
// the JSON dumps share (disk id lists, pools by name). Each dump runs on the
// statistics pool and answers its call once.

#include <cstdlib>
#include <limits>
#include <set>
#include <ostream>
#include <utility>

#include "common/peer_text.h"
#include "common/text_list.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/statistics/counter_text.h"
#include "store/master/quarnel/statistics/quarnel_count.h"

namespace dovex::orvo::store::qn {
namespace {

// The tokens of a disk id list: split at ",", a run of separators counting
// as one; a separator at either end leaves an empty token there ("3,,5" ->
// 3, 5; ",5" -> "", 5; "" -> "").
std::vector<std::string> SplitDiskIdList(const std::string& list) {
  // Starting with one empty token means `back()` is valid from the first character, and an empty
  // list still yields one token.
  std::vector<std::string> tokens(1);
  bool after_separator = false;
  for (char c : list) {
    if (c != ',') {
      tokens.back() += c;
      after_separator = false;
    } else if (!after_separator) {
      // Only the first comma of a run opens a token. In "3,,5" the second comma finds
      // `after_separator` set and adds nothing.
      tokens.emplace_back();
      after_separator = true;
    }
  }
  return tokens;
}

// The disk id of a token: a plain decimal within the signed 32-bit range.
bool ParseDiskId(const std::string& token, uint32_t* disk_id) {
  // The length is checked before converting: ten digits are at most 9,999,999,999, which cannot
  // overflow `unsigned long long`. The range check then accepts 2147483647 and refuses 2147483648.
  // An id padded with zeros to eleven characters is refused whatever its value. `*disk_id` is
  // written only on success.
  if (!common::IsPlainDecimal(token) || token.size() > 10) return false;
  const unsigned long long value = std::strtoull(token.c_str(), nullptr, 10);
  if (value > static_cast<unsigned long long>(std::numeric_limits<int32_t>::max())) return false;
  *disk_id = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Calls `fn` in the order of the list, not of the records. Invalid tokens are logged and skipped,
// and unknown ids are skipped silently, so one bad entry does not spoil the rest. The result is
// false only when no listed disk was found, in which case `fn` was never called.
bool QuarnelCounter::ForEachListedDisk(
    const std::string& list, const std::function<void(uint32_t, const DiskInfoCount&)>& fn) {
  // A disk listed again is not shown again: the answer never outgrows the
  // records, however long the list.
  std::set<uint32_t> shown;
  for (const std::string& token : SplitDiskIdList(list)) {
    uint32_t disk_id = 0;
    if (!ParseDiskId(token, &disk_id)) {
      QN_LIMITED_LOG(invalid_disk_id_lines_, info)
          << "diskid is invalid, id=" << common::PeerText{token};
      continue;
    }
    if (shown.count(disk_id) != 0) continue;
    // Disks are grouped by topology, so each group is searched. The loop goes on after a hit: an
    // id recorded under two topologies is passed to `fn` once for each.
    for (const auto& [topo_id, disks] : disk_counts_) {
      auto disk = disks.find(disk_id);
      if (disk == disks.end()) continue;
      fn(disk_id, disk->second);
      shown.insert(disk_id);
    }
  }
  return !shown.empty();
}

// Scans all pools, as they are keyed by id, and returns the first match or null. The whole entry
// is returned so that the caller gets the id with the record. The pointer leads into
// `pool_counts_` and is valid only while that entry stays there.
const std::pair<const uint8_t, PoolInfoCount>* QuarnelCounter::FindPoolByName(
    const std::string& name) const {
  for (const auto& entry : pool_counts_) {
    if (entry.second.pool_name == name) return &entry;
  }
  return nullptr;
}

void QuarnelCounter::DumpPoolCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  std::ostream& out = text.stream();
  const auto print = [&out](uint8_t pool_id, const PoolInfoCount& pool) {
    // Without the cast the stream would write the `uint8_t` as a character: pool 65 would show as
    // "A".
    out << "POOL_INFO: pooild=" << static_cast<unsigned>(pool_id) << "\n";
    PrintPoolInfoCount(out, pool);
  };
  auto name = params.find("name");
  if (name == params.end()) {
    for (const auto& [pool_id, pool] : pool_counts_) print(pool_id, pool);
    // The return matters beyond ending the answer: `name` equals `end()` here and must not reach
    // the dereference below.
    return ReplyAndFinish(ctx, std::move(text));
  }
  const auto* pool = FindPoolByName(name->second);
  if (pool == nullptr) return ReplyAndFinish(ctx, "pool not exist.\n");
  print(pool->first, pool->second);
  ReplyAndFinish(ctx, std::move(text));
}

void QuarnelCounter::DumpDiskCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  std::ostream& out = text.stream();
  const auto print = [&out](uint32_t disk_id, const DiskInfoCount& disk) {
    out << "DISK_INFO: diskid=" << disk_id << ", " << disk << "\n";
  };
  auto list = params.find("diskid");
  if (list == params.end()) {
    for (const auto& [topo_id, disks] : disk_counts_) {
      for (const auto& [disk_id, disk] : disks) print(disk_id, disk);
    }
    return ReplyAndFinish(ctx, std::move(text));
  }
  // `print` writes into `text` as disks are found. On false nothing was written, so the fixed
  // message replaces an empty answer.
  if (!ForEachListedDisk(list->second, print)) return ReplyAndFinish(ctx, "disk not exist.\n");
  ReplyAndFinish(ctx, std::move(text));
}

// With no topologies recorded the answer is an empty text, not an error message.
void QuarnelCounter::DumpTopoCounter(std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  std::ostream& out = text.stream();
  for (const auto& [topo_id, topo] : topo_counts_) {
    out << "TOPO_INFO: topoid=" << topo_id << ", " << topo << "\n";
  }
  ReplyAndFinish(ctx, std::move(text));
}

// The limit counts connections across all hosts together, so hosts late in the iteration may not
// be shown at all. It is tested before each call, so exactly `kMaxConnsListed` connections can be
// passed to `fn`.
void QuarnelCounter::ForEachListedConn(
    const std::function<void(const ConnetionInfo&)>& fn) const {
  size_t listed = 0;
  for (const auto& [host, counter] : conn_counts_) {
    for (const ConnetionInfo& conn : counter.conns) {
      if (listed == kMaxConnsListed) return;
      fn(conn);
      ++listed;
    }
  }
}

// Relies on `conns_kept_` matching the number of connections held in `conn_counts_`. The early
// return keeps the subtraction from going below zero. With 5 connections over the limit the note
// starts "5 more connections".
std::string QuarnelCounter::ConnsLeftOutNote() const {
  if (conns_kept_ <= kMaxConnsListed) return "";
  return std::to_string(conns_kept_ - kMaxConnsListed) +
         " more connections not listed: a dump shows " + std::to_string(kMaxConnsListed) +
         " at most.";
}

void QuarnelCounter::DumpConnCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  auto format = params.find("format");
  // Only the exact value "json" selects JSON; any other format falls through to the text dump.
  if (format != params.end() && format->second == "json") {
    return ReplyAndFinish(ctx, ConnCounterJson());
  }
  AnswerText text;
  std::ostream& out = text.stream();
  ForEachListedConn([&out](const ConnetionInfo& conn) {
    out << "conn: no=" << conn.conn_no << ", src_ip_port=" << conn.src_ip_port
        << ", dst_ip_port=" << conn.dst_ip_port << "\n";
  });
  if (const std::string note = ConnsLeftOutNote(); !note.empty()) out << note << "\n";
  ReplyAndFinish(ctx, std::move(text));
}

// A `disk_id` of 0 selects every disk, so a record stored under 0 can be seen only in the full
// dump.
void QuarnelCounter::DumpSmartInfo(uint32_t disk_id, std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  std::ostream& out = text.stream();
  if (disk_id != 0) {
    auto smart = smart_counts_.find(disk_id);
    if (smart == smart_counts_.end()) return ReplyAndFinish(ctx, "disk is not exist");
    // A single record is written bare, while the full dump puts a `smart_info_disk_` heading
    // before each one to tell them apart.
    out << smart->second;
    return ReplyAndFinish(ctx, std::move(text));
  }
  if (smart_counts_.empty()) return ReplyAndFinish(ctx, "smart info is not exist");
  for (const auto& [id, smart] : smart_counts_) {
    out << "smart_info_disk_" << id << ": \n" << smart << "\n";
  }
  ReplyAndFinish(ctx, std::move(text));
}

}  // namespace dovex::orvo::store::qn
