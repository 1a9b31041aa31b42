// The three reports of the storage nodes, merged into the maps (latest report
// wins, stamped with the monotonic clock).

#include <time.h>

#include <algorithm>
#include <sstream>

#include <google/protobuf/stubs/callback.h>

#include "common/configs.h"
#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/connection_text.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/statistics/counter_copy.h"
#include "store/master/quarnel/statistics/counter_links.h"
#include "store/master/quarnel/statistics/counter_text.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Takes a pointer to the option's member, so one helper serves options of any type. The value is
// fetched anew at each call.
template <class Option>
Option Config(Option common::Configs::*member) {
  return MasterConfig::GetInstance().Get(member);
}

// The last step of every report: answer r = 0 when the call can be answered.
template <class Response, class Fill>
void Answer(Response* response, google::protobuf::Closure* done, Fill&& fill) {
  // The report has been dealt with by the time this runs, so a null here costs the answer but
  // undoes nothing in the maps.
  if (response == nullptr || done == nullptr) {
    QN_LOG(error) << "parameter is null, Res=" << static_cast<const void*>(response)
                  << ", done=" << static_cast<const void*>(done);
    return;
  }
  response->set_r(0);
  fill(response);
  // Run comes last, since the closure may send the response and free it; nothing may touch the
  // response afterwards.
  done->Run();
}

// A report that carries entries the store does not keep says so on a line of
// its own, at most once per 10 s per kind: a peer that sends such reports
// sends them every few seconds.
constexpr int32_t kDroppedReportLineSecs = 10;

// The local wall-clock time as ctime_r writes it, newline included.
std::string LocalTimeText() {
  const time_t now = time(nullptr);
  // ctime_r needs at least 26 bytes. On failure the text is a bare newline, so it ends the same
  // way in both cases.
  char text[64] = {};
  if (ctime_r(&now, text) == nullptr) return "\n";
  return text;
}

}  // namespace

void QuarnelCounter::AddInfosCounter(const ::store::QuarnelInfoCountRequest* request,
                                     ::store::QuarnelInfoCountResponse* response,
                                     google::protobuf::Closure* done) {
  if (request == nullptr) {
    QN_LOG(error) << "Req is null";
    return;
  }
  // Refreshed at the start of each report, so the helpers called below see one setting for all its
  // entries.
  print_debug_ = Config(&common::Configs::qn_counter_print_debug);
  int dropped = 0;
  uint32_t first_dropped = 0;
  for (const ::store::PGInfoCount& pg : request->pg_infos()) {
    if (AddPgInfosCount(pg)) continue;
    // Only the first refused id is remembered, and the rest are counted. A report of 100 PGs with
    // 3 refused gives one line naming 3 of 100, not three lines.
    if (dropped++ == 0) first_dropped = pg.pgid();
  }
  if (dropped != 0) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(kDroppedReportLineSecs, 1), warning)
        << "PG report dropped for " << dropped << " of " << request->pg_infos_size()
        << " PGs that no pool holds, the first pgid = " << PGIdText(first_dropped);
  }
  // Disks need no such tally, as AddDiskInfosCount logs an unknown disk itself. One unknown disk
  // does not stop the others from being stored.
  for (const ::store::DiskInfoCount& disk : request->disk_infos()) AddDiskInfosCount(disk);
  Answer(response, done, [](::store::QuarnelInfoCountResponse* r) {
    r->set_delay_internal(static_cast<int32_t>(Config(&common::Configs::qn_counter_delay_internal)));
  });
}

void QuarnelCounter::AddSmartInfosCounter(const ::store::SmartInfoCountRequest* request,
                                          ::store::SmartInfoCountResponse* response,
                                          google::protobuf::Closure* done) {
  if (request == nullptr) {
    QN_LOG(error) << "Req is null";
    return;
  }
  print_debug_ = Config(&common::Configs::qn_counter_print_debug);
  for (const ::store::DiskSmartInfo& smart : request->disk_smart_info()) AddSmartInfoCount(smart);
  Answer(response, done, [](::store::SmartInfoCountResponse*) {});
}

void QuarnelCounter::AddConnsInfoCounter(const ::store::ConnectionInfosRequest* request,
                                         ::store::ConnectionInfosResponse* response,
                                         google::protobuf::Closure* done) {
  if (request == nullptr) {
    QN_LOG(error) << "Req is null";
    return;
  }
  print_debug_ = Config(&common::Configs::qn_counter_print_debug);
  auto found = conn_counts_.find(request->host_ip());
  // The bound applies to new hosts only. A host already in the map can still replace its list when
  // the map is full.
  if (found == conn_counts_.end() && conn_counts_.size() >= kMaxConnHosts) {
    QN_LIMITED_LOG(conn_bound_lines_, warning)
        << "connection report of host " << Ipv4Text(request->host_ip())
        << " dropped: connections of " << kMaxConnHosts << " hosts are kept, at most";
    // A dropped report is still answered with r = 0, so the peer's call completes.
    Answer(response, done, [](::store::ConnectionInfosResponse*) {});
    return;
  }
  ConnsCounter& host = found != conn_counts_.end() ? found->second
                                                   : conn_counts_[request->host_ip()];
  // Stamped whatever the list holds, so a host that reports no connections, or whose list is cut,
  // does not expire while it keeps reporting.
  host.update_time = Now();
  // The old list's share is returned before the room is worked out; otherwise a host would compete
  // with its own previous report.
  conns_kept_ -= host.conns.size();
  // A fresh list, so that a host whose list shrinks holds no more room than
  // its new list takes.
  std::vector<ConnetionInfo>().swap(host.conns);
  // conns_kept_ is the sum of all list sizes and never exceeds kMaxConnsKept, because `kept` is
  // capped by `room`. Without that the unsigned subtraction would wrap to a huge room.
  const size_t room = kMaxConnsKept - conns_kept_;
  // The smallest of three bounds wins. If 500 connections are reported, the per-host limit were
  // 300 and the room 120, then 120 are kept.
  const int kept = static_cast<int>(
      std::min<size_t>({static_cast<size_t>(request->conns_size()),
                        static_cast<size_t>(kMaxConnsPerNode), room}));
  host.conns.reserve(kept);
  // Falling short of both the report and the per-host limit means the shared room ran out. In the
  // example above, 120 < 300 takes this branch, while keeping 300 of 500 takes the next one, the
  // per-host cut.
  if (kept < std::min(request->conns_size(), kMaxConnsPerNode)) {
    QN_LIMITED_LOG(conn_bound_lines_, warning)
        << "connection report of host " << Ipv4Text(request->host_ip()) << " keeps " << kept
        << " of its " << request->conns_size() << " connections: " << kMaxConnsKept
        << " connections of all hosts are kept, at most";
  } else if (kept < request->conns_size()) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(kDroppedReportLineSecs, 1), warning)
        << "connection report of host " << Ipv4Text(request->host_ip()) << " keeps " << kept
        << " of its " << request->conns_size() << " connections";
  }
  // Can be added ahead of the copy: `kept` is no larger than the number reported, so the loop
  // appends exactly that many.
  conns_kept_ += kept;
  for (const ::store::Connection& conn : request->conns()) {
    if (static_cast<int>(host.conns.size()) == kept) break;
    ConnetionInfo info;
    info.conn_no = conn.conn();
    info.src_ip_port = EndpointText(conn.src_ip_addr(), conn.src_port());
    info.dst_ip_port = EndpointText(conn.dst_ip_addr(), conn.dst_port());
    if (print_debug_) {
      QN_LOG(info) << "conn_no=" << info.conn_no << ", src_ip_port=" << info.src_ip_port
                   << ", dst_ip_port=" << info.dst_ip_port;
    }
    host.conns.push_back(std::move(info));
  }
  Answer(response, done, [](::store::ConnectionInfosResponse*) {});
}

bool QuarnelCounter::AddPgInfosCount(const ::store::PGInfoCount& info) {
  const uint32_t pg_id = info.pgid();
  const uint8_t pool_id = GetPoolIdByPGId(pg_id);
  uint32_t pg_count = 0;
  // Indexes run from 0, so a pool of 128 PGs accepts 127 and refuses 128. The test comes before
  // any insertion, so a refused PG leaves no empty pool or record behind.
  if (pools_ == nullptr || !pools_->GetAvailPgCnt(pool_id, &pg_count) ||
      GetPGIndexByPGId(pg_id) >= pg_count) {
    return false;
  }
  // The wording for the debug line has to be chosen before the record is fetched, because
  // operator[] adds a missing PG and the difference could no longer be seen.
  const char* line = "PG_INFO: pgid = ";
  auto pool = pg_counts_.find(pool_id);
  if (pool == pg_counts_.end()) {
    line = "First add Pool, PG_INFO: pgid = ";
    pool = pg_counts_.emplace(pool_id, PgCountMap()).first;
  } else if (pool->second.count(pg_id) == 0) {
    line = "First add PG, PG_INFO: pgid = ";
  }
  PgInfoCount& record = pool->second[pg_id];
  CopyPgCountInfo(info, &record, Now());
  if (print_debug_) {
    std::ostringstream text;
    PrintPgInfoCount(text, record);
    QN_LOG(info) << line << PGIdText(pg_id) << ", " << text.str();
  }
  return true;
}

void QuarnelCounter::AddDiskInfosCount(const ::store::DiskInfoCount& info) {
  const uint32_t disk_id = info.diskid();
  const int32_t topo_id = TopoIdOfDisk(disk_id);
  // A negative root means the topology has no place for the disk. Nothing is stored, and an entry
  // it may still have is left to the expiry pass.
  if (topo_id < 0) {
    QN_LIMITED_LOG(unknown_disk_lines_, info) << "disk not exist, diskid=" << disk_id;
    return;
  }
  // Done before the disk is filed under its present root, so that it stands under one root only
  // and is not counted in the totals of two.
  UnfileDiskElsewhere(disk_id, topo_id);

  const char* line = "DISK_INFO: diskid = ";
  auto topo = disk_counts_.find(topo_id);
  if (topo == disk_counts_.end()) {
    line = "First add Topo,DISK_INFO: diskid = ";
    topo = disk_counts_.emplace(topo_id, DiskCountMap()).first;
  } else if (topo->second.count(disk_id) == 0) {
    line = "First add Disk, DISK_INFO: diskid = ";
  }
  DiskInfoCount& record = topo->second[disk_id];
  CopyDiskCountInfo(info, &record, Now());
  if (print_debug_) {
    std::ostringstream text;
    text << record;
    QN_LOG(info) << line << disk_id << text.str();
  }
}

void QuarnelCounter::UnfileDiskElsewhere(uint32_t disk_id, int32_t topo_id) {
  for (auto topo = disk_counts_.begin(); topo != disk_counts_.end();) {
    // The present root is skipped before the erase is tried, so its record survives. For other
    // roots an erase count of 0 means the disk was not there.
    if (topo->first == topo_id || topo->second.erase(disk_id) == 0) {
      ++topo;
      continue;
    }
    QN_LOG(info) << "disk moved, diskid=" << disk_id << ", from topoid=" << topo->first
                 << " to topoid=" << topo_id;
    // A root left without disks goes together with its totals, as in CheckUpdateDiskInfo.
    if (topo->second.empty()) {
      topo_counts_.erase(topo->first);
      topo = disk_counts_.erase(topo);
      continue;
    }
    // The root it left counts it no more, from now on rather than from the
    // next calculation.
    if (auto totals = topo_counts_.find(topo->first); totals != topo_counts_.end()) {
      AddDiskCountTotal(topo->second, &totals->second);
    }
    ++topo;
  }
}

void QuarnelCounter::AddSmartInfoCount(const ::store::DiskSmartInfo& info) {
  // It is enough that the topology knows the disk. SMART records are keyed by disk alone, so a
  // move to another root needs no refiling.
  if (!TopologyKnowsDisk(info.diskid())) {
    QN_LIMITED_LOG(unknown_smart_lines_, info) << "disk not exist, diskid=" << info.diskid();
    return;
  }
  const std::string when = LocalTimeText();
  auto existing = smart_counts_.find(info.diskid());
  // Settled before operator[] can add the record, since afterwards a new disk would look like a
  // known one.
  const bool known = existing != smart_counts_.end();
  DiskSmartInfoCount& record = known ? existing->second : smart_counts_[info.diskid()];
  record.update_time = when;
  // Two stamps are kept: update_time is wall-clock text that WriteSmartInfo prints, while
  // `received` comes from the clock that stamps the other records.
  record.received = Now();
  if (const size_t cut = CopySmartCountInfo(info, &record, kMaxSmartTextBytes); cut != 0) {
    QN_LIMITED_LOG(smart_text_lines_, warning)
        << "smart info of diskid=" << info.diskid() << ": " << cut << " texts cut to "
        << kMaxSmartTextBytes << " bytes, the longest kept";
  }
  if (known && print_debug_) {
    std::ostringstream text;
    text << record;
    QN_LOG(info) << "smart info: " << text.str();
  }
}

}  // namespace dovex::orvo::store::qn
