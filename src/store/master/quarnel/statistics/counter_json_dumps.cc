// The JSON dumps of the console's counter commands and of "vdisk pg dump".
// Selection rules and answers without JSON are those of the text dumps.

#include <algorithm>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/master/quarnel/statistics/counter_json.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
void QuarnelCounter::DumpPoolCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  CounterTree root;
  auto name = params.find("name");
  if (name == params.end()) {
    for (const auto& [pool_id, pool] : pool_counts_) FillPoolCounter(&root, pool_id, pool);
    return ReplyAndFinish(ctx, WriteCounterJson(root));
  }
  const auto* pool = FindPoolByName(name->second);
  if (pool == nullptr) return ReplyAndFinish(ctx, "pool not exist.\n");
  FillPoolCounter(&root, pool->first, pool->second);
  ReplyAndFinish(ctx, WriteCounterJson(root));
}

void QuarnelCounter::DumpDiskCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx) {
  CounterTree root;
  const auto fill = [&root](uint32_t disk_id, const DiskInfoCount& disk) {
    FillDiskCounter(&root, disk_id, disk);
  };
  auto list = params.find("diskid");
  if (list == params.end()) {
    for (const auto& [topo_id, disks] : disk_counts_) {
      for (const auto& [disk_id, disk] : disks) fill(disk_id, disk);
    }
    return ReplyAndFinish(ctx, WriteCounterJson(root));
  }
  if (!ForEachListedDisk(list->second, fill)) return ReplyAndFinish(ctx, "disk not exist.\n");
  ReplyAndFinish(ctx, WriteCounterJson(root));
}

void QuarnelCounter::DumpTopoCounterJson(std::shared_ptr<RpcContext> ctx) {
  CounterTree root;
  for (const auto& [topo_id, topo] : topo_counts_) FillTopoCounter(&root, topo_id, topo);
  ReplyAndFinish(ctx, WriteCounterJson(root));
}

std::string QuarnelCounter::ConnCounterJson() const {
  std::string text;
  // One growth of the text: a connection of the widest addresses takes
  // about 130 bytes.
  text.reserve(std::min(conns_kept_, kMaxConnsListed) * 136 + 128);
  PrettyJsonWriter json(&text);
  size_t number = 0;
  ForEachListedConn([&json, &number](const ConnetionInfo& conn) {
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
  CounterTree root;
  if (disk_id != 0) {
    auto smart = smart_counts_.find(disk_id);
    if (smart == smart_counts_.end()) return ReplyAndFinish(ctx, "disk is not exist");
    FillSmartInfo(root, smart->second);
    return ReplyAndFinish(ctx, WriteCounterJson(root));
  }
  if (smart_counts_.empty()) return ReplyAndFinish(ctx, "smart info is not exist");
  for (const auto& [id, smart] : smart_counts_) {
    CounterTree child;
    FillSmartInfo(child, smart);
    root.push_back(std::make_pair("smart_disk_" + std::to_string(id), std::move(child)));
  }
  ReplyAndFinish(ctx, WriteCounterJson(root));
}

void QuarnelCounter::DumpALLPgInfoInDiskJson(uint32_t vdisk_id, std::vector<uint32_t> pg_ids,
                                             std::shared_ptr<RpcContext> ctx) {
  CounterTree root;
  AddCounterLeaf(root, "diskid", std::to_string(vdisk_id));
  for (uint32_t pg_id : pg_ids) {
    uint64_t bytes = 0;
    if (auto pool = pg_counts_.find(GetPoolIdByPGId(pg_id)); pool != pg_counts_.end()) {
      if (auto pg = pool->second.find(pg_id); pg != pool->second.end()) {
        bytes = pg->second.num_bytes_total;
      }
    }
    CounterTree child;
    AddCounterLeaf(child, "pgid", PGIdText(pg_id));
    AddCounterLeaf(child, "pg_num_bytes_total", std::to_string(bytes));
    root.push_back(std::make_pair("pginfo", std::move(child)));
  }
  ReplyAndFinish(ctx, WriteCounterJson(root));
}

}  // namespace dovex::orvo::store::qn
