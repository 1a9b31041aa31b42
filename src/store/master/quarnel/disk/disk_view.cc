/*
 * Converts a disk view to and from its stored protobuf bytes and renders it as a text table;
 * decoding is strict, so one bad entry rejects the whole record.
 */
#include "store/master/quarnel/disk/disk_view.h"

#include <ostream>

#include "master_etcd.pb.h"
#include "orvo_log.h"
#include "store/master/common/stored_record.h"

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
  // Replaces whatever *bytes held before.
  record.SerializeToString(bytes);
}

bool DecodeDiskView(DiskView* view, const std::string& bytes, std::string* wrong) {
  ::master_etcd::PDiskView record;
  if (!DecodeAsWritten(bytes, "disk view", &record, wrong)) return false;
  // Entries gather in a local view first, so a false return leaves *view untouched.
  DiskView decoded;
  decoded.version = record.version();
  for (const ::master_etcd::PDiskStateInfo& entry : record.disk_info()) {
    DiskInfo info;
    info.disk_id = entry.disk_id();
    info.session_id = entry.session_id();
    // The state must be converted before emplace, which copies info into the map. Ids are held to
    // 32 bits because other disk code narrows them: 4294967296 would become 0 there. A second
    // entry for disk 7 makes emplace report false.
    if (info.disk_id == 0 || info.disk_id > UINT32_MAX ||
        !FromPDiskState(entry.disk_state(), &info.state) ||
        !decoded.disks.emplace(info.disk_id, info).second) {
      *wrong = "holds an entry this master never writes (disk " + std::to_string(entry.disk_id()) +
               ", state " + std::to_string(static_cast<int>(entry.disk_state())) + ")";
      return false;
    }
    QN_LOG(debug) << " DiskId=" << info.disk_id << " SessionId=" << info.session_id
                  << " DiskState=" << ConvertDiskState(info.state);
  }
  // The version is overwritten even by a lower one, while disks of *view that the bytes don't name
  // stay.
  view->version = decoded.version;
  for (const auto& [disk_id, info] : decoded.disks) view->disks[disk_id] = info;
  return true;
}

// Reads only the view passed in, so the dump can run it on a copy off the update thread.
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
