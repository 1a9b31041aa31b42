// The disk view: the settled state and session id of every disk the master has
// seen, with the view's version. The disk manager keeps three copies (current,
// being written, known stored); "/qn/diskview" stores one as a
// master_etcd::PDiskView.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "store/disk_state.h"
#include "store/master/quarnel/env/answer_text.h"

namespace dovex::orvo::store::qn {

// One disk in a view.
struct DiskInfo {
  uint64_t disk_id = 0;
  // Only DiskDown, DiskDead and DiskUp are ever held: a persisting machine
  // holds the state it is heading for.
  QNDiskState state = DiskInit;
  // The view's version when the entry was made or its state last changed.
  uint64_t session_id = 0;
};

struct DiskView {
  uint64_t version = 0;
  std::map<uint64_t, DiskInfo> disks;  // by disk id, ascending
};

// The stored form: one PDiskStateInfo per entry in ascending disk id.
void EncodeDiskView(const DiskView& view, std::string* bytes);

// Parses the stored form into *view (version set, entries inserted or
// overwritten). False, with *wrong saying why, when the bytes are not a view
// as this master writes it: they do not decode (DecodeAsWritten), or an entry
// names disk 0 or one above 4294967295, a state that is not a settled one, or
// a disk given before.
bool DecodeDiskView(DiskView* view, const std::string& bytes, std::string* wrong);

// "DiskViewVersion:    <version>\nDiskId\t\tDiskState\t\tDiskVersion\n" and one
// "<id>\t\t<state text>\t\t<session id>\n" per entry, ascending.
AnswerText DiskViewText(const DiskView& view);

}  // namespace dovex::orvo::store::qn
