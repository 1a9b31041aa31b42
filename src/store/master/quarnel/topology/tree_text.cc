#include "store/master/quarnel/topology/tree_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// The tree table's columns widen by this much beyond their labels.
constexpr int kTreeExtra = 4;

std::string TreeHeading() {
  return "ID" + std::string(4, ' ') + "TYPE" + std::string(4, ' ') + "NAME" +
         std::string(28, ' ') + "DISK_ID" + std::string(2, ' ') + "STATUS" + std::string(2, ' ') +
         "SIZE" + std::string(16, ' ') + "AVAIL_SIZE" + std::string(8, ' ') + "AVAIL" +
         std::string(2, ' ') + "UTIL" + std::string(8, ' ') + "TOPO_SLA" + std::string(8, ' ') +
         "FRAMEWORK\n";
}

// A row of the tree table, built in a reused buffer and appended whole: a
// large tree has hundreds of thousands of rows of a dozen fields. A value is
// right-aligned under its column's label (width = label length + extra); a
// value as wide as that or wider gets exactly two blanks in front.
class TreeRow {
 public:
  void Write(const Topology& tree, const Bucket& bucket, AnswerText* out) {
    constexpr int extra = kTreeExtra;
    const bool is_disk = bucket.type == kBucketDisk;
    const Disk* disk = is_disk ? static_cast<const Disk*>(&bucket) : nullptr;
    const std::string type = BucketType2Str(bucket.type);
    std::string status;
    std::string_view tail[2];
    std::string sla;
    switch (bucket.type) {
      case kBucketRoot: {
        const Root& root = static_cast<const Root&>(bucket);
        sla = TopoSla2Str(root.topo_sla);
        tail[0] = sla;
        tail[1] = root.framework;
        break;
      }
      case kBucketDisk: {
        status = DiskStatus2Str(disk->status);
        QNDiskState state;
        if (tree.links()->FindDiskState(disk->disk_id, &state)) {
          tail[0] = ConvertDiskState(state);
          tail[1] = disk->disk_type;
        }
        break;
      }
      default:
        break;
    }
    // Every field at its widest: its label, its extra and two blanks besides
    // its value; numbers take at most 21 characters.
    const size_t room = 16 * (12 + extra) + 12 * 24 + type.size() + bucket.name.size() +
                        status.size() + tail[0].size() + tail[1].size();
    if (row_.size() < room) row_.resize(room);
    end_ = &row_[0];
    const BucketStatistic& stat = bucket.statistic;
    Number(bucket.id, "ID", extra, "");
    Column(type, "TYPE", extra);
    Column(bucket.name, "NAME", 7 * extra);
    if (is_disk) {
      Number(disk->disk_id, "DISK_ID", extra / 2, "");
    } else {
      Column("", "DISK_ID", extra / 2);
    }
    Column(status, "STATUS", extra / 2);
    Number(stat.capacity, "SIZE", 4 * extra, "");
    Number(stat.available, "AVAIL_SIZE", 2 * extra, "");
    Number(stat.available_pct, "AVAIL", extra / 2, "%");
    Number(stat.util, "UTIL", 2 * extra, "%");
    if (bucket.type == kBucketRoot) {
      Column(tail[0], "TOPO_SLA", 2 * extra);
      Column(tail[1], "FRAMEWORK", extra);
    } else if (is_disk) {
      if (!tail[0].empty()) {
        Column(tail[0], "STATUS  ", 2 * extra);
        Column(tail[1], "DISK_TYPE", extra);
      }
    } else {
      Column("", "STATE", extra);
    }
    *end_++ = '\n';
    out->append(row_.data(), static_cast<size_t>(end_ - row_.data()));
  }

 private:
  void Blanks(size_t n) {
    std::memset(end_, ' ', n);
    end_ += n;
  }
  void Column(std::string_view value, std::string_view label, int extra) {
    const size_t width = label.size() + static_cast<size_t>(extra);
    Blanks(value.size() >= width ? 2 : width - value.size());
    std::memcpy(end_, value.data(), value.size());
    end_ += value.size();
  }
  // A decimal value followed by `unit`.
  void Number(int64_t value, std::string_view label, int extra, std::string_view unit) {
    char digits[24];
    char* end = std::to_chars(digits, digits + 21, value).ptr;
    std::memcpy(end, unit.data(), unit.size());
    end += unit.size();
    Column(std::string_view(digits, static_cast<size_t>(end - digits)), label, extra);
  }

  std::string row_;
  char* end_ = nullptr;
};

// A value left-aligned and filled with blanks to `width`.
void Cell(AnswerText& out, std::string_view value, size_t width) {
  out.append(value);
  if (value.size() < width) out.append(width - value.size(), ' ');
}

// A row of the disk list; `widths` are the address, agent, serial and host
// columns'.
void DiskRow(AnswerText& out, const size_t (&widths)[4], std::string_view disk_id,
             std::string_view addr, std::string_view agent, std::string_view parent,
             std::string_view serial, std::string_view host, std::string_view type,
             std::string_view meta, std::string_view meta_avail) {
  Cell(out, disk_id, 10);
  Cell(out, addr, widths[0]);
  Cell(out, agent, widths[1]);
  Cell(out, parent, 15);
  Cell(out, serial, widths[2]);
  Cell(out, host, widths[3]);
  Cell(out, type, 10);
  Cell(out, meta, 16);
  Cell(out, meta_avail, 16);
  out += '\n';
}

std::string MetaAvailPercent(const Disk& disk) {
  const uint64_t pct =
      disk.total_meta_size == 0 ? 0 : disk.avail_meta_size * 100 / disk.total_meta_size;
  return std::to_string(pct) + "%";
}

}  // namespace

bool TreeText::WriteSlice(size_t max_rows) {
  if (whole_) return true;
  if (begun_ && (tree_.version() != version_ || tree_.version_sets() != version_sets_)) {
    ++restarts_;
    begun_ = false;
  }
  if (!begun_) Begin();
  // A slice ends at its rows or at kBytesPerSlice of text, whichever comes
  // first: the JSON rows are several times the text rows.
  slice_end_ = text_.size() + kBytesPerSlice;
  whole_ = table_ == Table::kTree ? WriteTreeRows(max_rows) : WriteDiskRows(max_rows);
  return whole_;
}

void TreeText::Begin() {
  version_ = tree_.version();
  version_sets_ = tree_.version_sets();
  text_ = AnswerText();
  begun_ = true;
  if (table_ == Table::kTree) {
    text_ += TreeHeading();
    roots_.clear();
    for (const Bucket* root : tree_.GetAllBucketsOfType(kBucketRoot)) roots_.push_back(root->id);
    next_root_ = 0;
    path_.clear();
    return;
  }
  attached_.clear();
  attached_.reserve(tree_.disks_.size());
  next_bucket_ = 0;
  listed_ = false;
  next_attached_ = 0;
  next_unattached_ = 0;
}

// The attached disks in disk id order, gathered a slice at a time: they are
// sorted once all are in (not at all when their bucket ids go as their disk
// ids), and the list opens.
void TreeText::ListAttached(size_t max_disks) {
  auto it = tree_.disks_.lower_bound(next_bucket_);
  for (size_t n = 0; it != tree_.disks_.end() && n < max_disks; ++it, ++n) {
    attached_.push_back(uint64_t{it->second.disk_id} << 32 | it->first);
  }
  if (it != tree_.disks_.end()) {
    next_bucket_ = it->first;
    return;
  }
  if (!std::is_sorted(attached_.begin(), attached_.end())) {
    std::sort(attached_.begin(), attached_.end());
  }
  listed_ = true;
  if (table_ == Table::kDisksJson) {
    json_ = std::make_unique<PrettyJsonWriter>(&text_);
    json_->OpenList("Disks");
    return;
  }
  widths_[0] = widths_[1] = 48;
  widths_[2] = 10;
  widths_[3] = 15;
  if (!attached_.empty()) {
    const Disk& first = tree_.disks_.find(static_cast<uint32_t>(attached_.front()))->second;
    widths_[0] = first.addr.size() + 4;
    widths_[1] = first.qna_addr.size() + 4;
    widths_[2] = std::max<size_t>(first.name.size() + 4, 10);
    widths_[3] = std::max<size_t>(first.hostname.size() + 4, 15);
  }
  DiskRow(text_, widths_, "DISK_ID", "ADDRESS", "QNA_ADDR", "PARENT_BUCKET", "DISK_SN",
          "HOST_BELONG", "DISK_TYPE", "META_SIZE(B)", "META_AVAIL");
}

// Depth first from each root, in its children's order; a blank line ends
// each root's rows.
bool TreeText::WriteTreeRows(size_t max_rows) {
  TreeRow row;
  for (size_t rows = 0; rows < max_rows && text_.size() < slice_end_;) {
    if (path_.empty()) {
      if (next_root_ == roots_.size()) return true;
      if (const Bucket* root = tree_.GetBucketByIdNotSafe(kBucketRoot, roots_[next_root_++])) {
        row.Write(tree_, *root, &text_);
        ++rows;
        path_.push_back(Frame{root->type, root->id, 0});
      }
      continue;
    }
    Frame& top = path_.back();
    const Bucket* bucket = tree_.GetBucketByIdNotSafe(static_cast<BucketType>(top.type), top.id);
    if (bucket != nullptr && top.next_child < bucket->children.size()) {
      const uint32_t child_id = bucket->children[top.next_child++];
      if (const Bucket* child = tree_.GetBucketByIdNotSafe(bucket->child_type, child_id)) {
        row.Write(tree_, *child, &text_);
        ++rows;
        if (child->type != kBucketDisk) path_.push_back(Frame{child->type, child->id, 0});
      }
      continue;
    }
    path_.pop_back();
    if (path_.empty()) text_ += '\n';
  }
  return false;
}

// The attached disks by disk id, then the unattached ones.
bool TreeText::WriteDiskRows(size_t max_rows) {
  // Gathered in slices of their own, as many disks a slice as rows.
  if (!listed_) {
    ListAttached(max_rows);
    return false;
  }
  // The tree's shape is as when the list was begun: every disk is there.
  size_t rows = 0;
  const auto room = [&rows, max_rows, this] {
    return rows < max_rows && text_.size() < slice_end_;
  };
  for (; next_attached_ < attached_.size() && room(); ++next_attached_, ++rows) {
    const Disk& disk =
        tree_.disks_.find(static_cast<uint32_t>(attached_[next_attached_]))->second;
    WriteDisk(disk.disk_id, disk, true);
  }
  if (next_attached_ < attached_.size()) return false;
  auto it = tree_.unattached_disks_.lower_bound(next_unattached_);
  for (; it != tree_.unattached_disks_.end() && room(); ++it, ++rows) {
    WriteDisk(it->first, it->second, false);
  }
  if (it != tree_.unattached_disks_.end()) {
    next_unattached_ = it->first;
    return false;
  }
  if (json_ != nullptr) {
    json_->Close();
    json_->End();
    json_.reset();
  }
  return true;
}

void TreeText::WriteDisk(uint32_t disk_id, const Disk& disk, bool attached) {
  if (json_ == nullptr) {
    if (attached) {
      DiskRow(text_, widths_, std::to_string(disk_id), disk.addr, disk.qna_addr,
              std::to_string(disk.parent_id), disk.name, disk.hostname, disk.disk_type,
              std::to_string(disk.total_meta_size), MetaAvailPercent(disk));
    } else {
      DiskRow(text_, widths_, std::to_string(disk_id), disk.addr, disk.qna_addr, "None",
              disk.name, disk.hostname, disk.disk_type, "None", "None");
    }
    return;
  }
  PrettyJsonWriter& json = *json_;
  json.OpenItem();
  json.Number("disk_id", disk_id);
  json.Text("address", disk.addr);
  json.Text("qna_addr", disk.qna_addr);
  if (attached) {
    json.Number("parent_bucket", disk.parent_id);
  } else {
    json.Text("parent_bucket", "none");
  }
  json.Text("disk_sn", disk.name);
  json.Text("hostname_belong", disk.hostname);
  json.Text("disk_type", disk.disk_type);
  if (attached) {
    json.Number("total_meta_size", disk.total_meta_size);
    json.Number("avail_meta_size", disk.avail_meta_size);
  }
  json.Close();
}

}  // namespace dovex::orvo::store::qn
