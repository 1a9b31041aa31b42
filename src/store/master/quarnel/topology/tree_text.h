// The tables of the tree, "topo dump" (the tree table) and "disk dump" (the
// disk list, as text or JSON), written straight from the tree in slices of
// rows: the update thread writes a large table in short tasks, and nothing
// of the tree is copied (a copy takes more than such a table's bytes, and
// costs the update thread nearly as much as writing the rows). When buckets
// come or go between two slices (the tree's version moves), the table is
// begun again, so that it never shows part of such a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/env/pretty_json_writer.h"

namespace dovex::orvo::store::qn {

struct Disk;
class Topology;

class TreeText {
 public:
  enum class Table { kTree, kDisks, kDisksJson };
  // A slice writes at most this many rows and stops once it has written
  // kBytesPerSlice: 10,000 text rows or 1 MiB of text take a few
  // milliseconds of the update thread, as long as a slice of a copy of as
  // many disks.
  static constexpr size_t kRowsPerSlice = 10000;
  static constexpr size_t kBytesPerSlice = size_t{1} << 20;

  // A table of `tree`, which must outlive the writing.
  TreeText(const Topology& tree, Table table) : tree_(tree), table_(table) {}
  TreeText(const TreeText&) = delete;
  TreeText& operator=(const TreeText&) = delete;

  // Writes the next rows; true once the table is whole. The caller holds
  // the tree's lock (shared is enough) on the update thread, where the disk
  // manager's states of the disks are read.
  bool WriteSlice(size_t max_rows = kRowsPerSlice);
  // How often the table was begun again.
  int restarts() const { return restarts_; }
  // The table, once whole; the writer is empty after.
  AnswerText Take() { return std::move(text_); }

 private:
  // A bucket whose children are being written, and the next child's place.
  struct Frame {
    int32_t type;
    uint32_t id;
    size_t next_child;
  };

  void Begin();
  bool WriteTreeRows(size_t max_rows);
  void ListAttached(size_t max_disks);
  bool WriteDiskRows(size_t max_rows);
  // One disk of the list; `attached` is false for a disk outside the tree.
  void WriteDisk(uint32_t disk_id, const Disk& disk, bool attached);

  const Topology& tree_;
  const Table table_;
  uint64_t version_ = 0;       // the tree's when the table was begun
  uint64_t version_sets_ = 0;  // the same for its wholesale replacements
  bool begun_ = false;
  bool whole_ = false;
  int restarts_ = 0;
  AnswerText text_;
  size_t slice_end_ = 0;  // the text's size at which the slice ends
  // The tree table: the roots' ids, the next root and the path to the
  // bucket being written.
  std::vector<uint32_t> roots_;
  size_t next_root_ = 0;
  std::vector<Frame> path_;
  // The disk list: the attached disks as disk id << 32 | bucket id,
  // gathered from bucket id `next_bucket_` on until `listed_`, then
  // ascending; the next of them, then the unattached disk ids from
  // `next_unattached_`; the widths the first attached disk sets.
  std::vector<uint64_t> attached_;
  uint32_t next_bucket_ = 0;
  bool listed_ = false;
  size_t next_attached_ = 0;
  uint32_t next_unattached_ = 0;
  size_t widths_[4] = {};
  std::unique_ptr<PrettyJsonWriter> json_;  // the JSON form's
};

}  // namespace dovex::orvo::store::qn
