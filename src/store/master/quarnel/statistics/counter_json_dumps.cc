// The JSON dumps of the console's counter commands and of "vdisk pg dump".
// Selection rules and answers without JSON are those of the text dumps.

#include <algorithm>
#include <utility>

#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/master/quarnel/statistics/counter_json.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

void QuarnelCounter::DumpPoolCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  // Points into pool_counts_, so the map must not change until the record is written.
  const std::pair<const uint8_t, PoolInfoCount>* named = nullptr;
  auto name = params.find("name");
  if (name != params.end()) {
    named = FindPoolByName(name->second);
    // Checked before any JSON is started, so an unknown name gets the plain sentence alone.
    if (named == nullptr) return ReplyAndFinish(ctx, "pool not exist.\n");
  }
  AnswerText text;
  PrettyJsonWriter json(&text);
  if (named != nullptr) {
    WritePoolCounter(json, named->first, named->second);
  } else {
    // With no pools this adds nothing, and the answer is a document without members rather than an
    // error.
    for (const auto& [pool_id, pool] : pool_counts_) WritePoolCounter(json, pool_id, pool);
  }
  // The document has to be ended before the text is moved into the reply, as the writer works on
  // that same text.
  json.End();
  ReplyAndFinish(ctx, std::move(text));
}

void QuarnelCounter::DumpDiskCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  PrettyJsonWriter json(&text);
  const auto write = [&json](uint32_t disk_id, const DiskInfoCount& disk) {
    WriteDiskCounter(json, disk_id, disk);
  };
  auto list = params.find("diskid");
  if (list == params.end()) {
    for (const auto& [topo_id, disks] : disk_counts_) {
      for (const auto& [disk_id, disk] : disks) write(disk_id, disk);
    }
  } else if (!ForEachListedDisk(list->second, write)) {
    // Whatever the writer has put into `text` by now is discarded with it; the reply carries only
    // the sentence.
    return ReplyAndFinish(ctx, "disk not exist.\n");
  }
  json.End();
  ReplyAndFinish(ctx, std::move(text));
}

void QuarnelCounter::DumpTopoCounterJson(std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  PrettyJsonWriter json(&text);
  for (const auto& [topo_id, topo] : topo_counts_) WriteTopoCounter(json, topo_id, topo);
  json.End();
  ReplyAndFinish(ctx, std::move(text));
}

AnswerText QuarnelCounter::ConnCounterJson() const {
  AnswerText text;
  PrettyJsonWriter json(&text);
  size_t number = 0;
  ForEachListedConn([&json, &number](const ConnetionInfo& conn) {
    // Keys count from 1 in listing order and are independent of the connection's own number, which
    // is printed as "no".
    json.Open("conn_" + std::to_string(++number));
    json.Number("no", conn.conn_no);
    json.Text("local", conn.src_ip_port);
    json.Text("peer", conn.dst_ip_port);
    json.Close();
  });
  if (const std::string note = ConnsLeftOutNote(); !note.empty()) json.Text("msg", note);
  json.End();
  return text;
}

void QuarnelCounter::DumpSmartInfoJson(uint32_t disk_id, std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  PrettyJsonWriter json(&text);
  // Disk id 0 asks for all disks. A single disk's members stand at the top level, whereas the full
  // listing wraps each record in its own object to keep the disks apart.
  if (disk_id != 0) {
    auto smart = smart_counts_.find(disk_id);
    if (smart == smart_counts_.end()) return ReplyAndFinish(ctx, "disk is not exist");
    WriteSmartInfo(json, smart->second);
  } else {
    // Unlike the pool and topology dumps, an empty store is answered with a sentence here, not
    // with an empty document.
    if (smart_counts_.empty()) return ReplyAndFinish(ctx, "smart info is not exist");
    for (const auto& [id, smart] : smart_counts_) {
      json.Open("smart_disk_" + std::to_string(id));
      WriteSmartInfo(json, smart);
      json.Close();
    }
  }
  json.End();
  ReplyAndFinish(ctx, std::move(text));
}

void QuarnelCounter::DumpALLPgInfoInDiskJson(uint32_t vdisk_id, std::vector<uint32_t> pg_ids,
                                             std::shared_ptr<RpcContext> ctx) {
  AnswerText text;
  PrettyJsonWriter json(&text);
  // The id is only printed. Which PGs are shown depends entirely on the list the caller passes.
  json.Number("diskid", vdisk_id);
  for (uint32_t pg_id : pg_ids) {
    uint64_t bytes = 0;
    // Looked up with find rather than operator[], so a dump never adds a pool or PG to the maps. A
    // PG without a record is still listed, with 0 bytes.
    if (auto pool = pg_counts_.find(GetPoolIdByPGId(pg_id)); pool != pg_counts_.end()) {
      if (auto pg = pool->second.find(pg_id); pg != pool->second.end()) {
        bytes = pg->second.num_bytes_total;
      }
    }
    // Each PG repeats the same key, so a reader that keeps only one member per name would lose all
    // but one of them.
    json.Open("pginfo");
    json.Text("pgid", PGIdText(pg_id));
    json.Number("pg_num_bytes_total", bytes);
    json.Close();
  }
  json.End();
  ReplyAndFinish(ctx, std::move(text));
}

}  // namespace dovex::orvo::store::qn
