#include "store/master/quarnel/disk/disk_view.h"

#include <ostream>

#include "master_etcd.pb.h"
#include "orvo_log.h"

namespace dovex::orvo::store::qn {

void EncodeDiskView(const DiskView& view, std::string* bytes) {
  ::master_etcd::PDiskView record;
  record.set_version(view.version);
  for (const auto& [disk_id, info] : view.disks) {
    QN_LOG(debug) << " Encode DiskId=" << disk_id << " SessionId=" << info.session_id
                  << " DiskState=" << ConvertDiskState(info.state);
    ::master_etcd::PDiskStateInfo* entry = record.add_disk_info();
    entry->set_disk_id(disk_id);
    entry->set_disk_state(ToPDiskState(info.state));
    entry->set_session_id(info.session_id);
  }
  record.SerializeToString(bytes);
}

int DecodeDiskView(DiskView* view, const std::string& bytes) {
  ::master_etcd::PDiskView record;
  if (!record.ParseFromString(bytes)) {
    QN_LOG(error) << " protobuf ParseFromString failed str.size=" << bytes.size();
    return -1;
  }
  view->version = record.version();
  for (const ::master_etcd::PDiskStateInfo& entry : record.disk_info()) {
    DiskInfo info;
    info.disk_id = entry.disk_id();
    info.session_id = entry.session_id();
    if (info.disk_id == 0 || info.disk_id > UINT32_MAX ||
        !FromPDiskState(entry.disk_state(), &info.state)) {
      // Never written by the master: a record it cannot place is left out
      // rather than guessed at.
      QN_LOG(error) << " stored disk view entry ignored: DiskId=" << entry.disk_id()
                    << " DiskState=" << static_cast<int>(entry.disk_state())
                    << " SessionId=" << entry.session_id();
      continue;
    }
    QN_LOG(debug) << " DiskId=" << info.disk_id << " SessionId=" << info.session_id
                  << " DiskState=" << ConvertDiskState(info.state);
    view->disks[info.disk_id] = info;
  }
  return 0;
}

AnswerText DiskViewText(const DiskView& view) {
  AnswerText text;
  std::ostream& os = text.stream();
  os << "DiskViewVersion:    " << view.version << "\n"
     << "DiskId\t\t" << "DiskState\t\t" << "DiskVersion" << "\n";
  for (const auto& [disk_id, info] : view.disks) {
    os << disk_id << "\t\t" << ConvertDiskState(info.state) << "\t\t" << info.session_id << "\n";
  }
  return text;
}

}  // namespace dovex::orvo::store::qn
