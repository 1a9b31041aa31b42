/*
 * Keeps the topology tree in the store and in a JSON file, and brings it back from either. A save
 * encodes the tree into one guarded record and then, when the allocator has gone past it, writes
 * the record of the id maxima. A load goes the other way: it reads the tree, checks its ids,
 * builds it in batches and lets the maxima record raise the allocator. A JSON import uses the same
 * kind of staged lists and the same build steps, but leaves the store to its caller. The stored
 * maxima, tree_stored_ and load_fault_ carry results from one step to later ones.
 */
#include "store/master/quarnel/topology/topology_save.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/common/guarded_record.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/topology/staged_texts.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_json.h"
#include "store/master/quarnel/topology/topology_json_file.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_record.h"

namespace dovex::orvo::store::qn {
namespace {

// Disks staged at once while a stored tree is built: a few hundred
// kilobytes, used again for every batch.
constexpr size_t kStagedDiskBatch = 1024;

// A whole decimal 32-bit id; false for anything else.
bool ParseId(const std::string& text, uint32_t* id) {
  // from_chars takes no leading space or "+", and reports an error for a number past 32 bits, such
  // as "4294967296". Comparing `end` with the end of the text refuses trailing characters, so
  // "12x" fails although 12 was read.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The id maxima record's value: "<bucket>&<disk>".
std::string MaxIdText(uint32_t max_bucket_id, uint32_t max_disk_id) {
  // Bucket 12 and disk 7 give "12&7", the form LoadMaxID splits at the first "&".
  return std::to_string(max_bucket_id) + "&" + std::to_string(max_disk_id);
}

// The ids of a stored tree, checked before any of it is built: the staged
// roots, racks and hosts, then every stored disk.
bool CheckRecordIds(const Topology& topology, const TopologyStaging& staged,
                    const TopologyRecordReader& record, std::string* why) {
  // One check object covers both passes, so a disk whose bucket id is already a host's is caught
  // as a duplicate. The disks are read from the record itself because at this point
  // LoadUpperLevels has left staged.disks empty.
  StagedIdCheck check(topology, staged.roots.size() + staged.racks.size() + staged.hosts.size() +
                                    record.DiskCount());
  if (!check.CheckStaged(staged, why)) return false;
  for (size_t i = 0; i < record.DiskCount(); ++i) {
    if (!check.CheckDisk(record.DiskBucketId(i), record.DiskId(i), why)) return false;
  }
  return true;
}

}  // namespace

// Both guarded records share the executors made from `links`. The lambda reads the member
// topology_, since the parameter has been moved from by then.
TopologySave::TopologySave(std::string json_path, std::shared_ptr<Topology> topology,
                           ClientIntf* store, std::shared_ptr<const TopologyLinks> links)
    : json_path_(std::move(json_path)), topology_(std::move(topology)), store_(store) {
  const auto executors = GuardedRecord::Executors::Through(std::move(links));
  // A rewrite takes the tree as it is then, under the topology's lock.
  auto fill = [this](RecordWrite* write) {
    // Taken here because a rewrite runs outside any save. SaveTopologyEtcd calls TreeRecords
    // directly instead, as its caller already holds this lock.
    std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
    return TreeRecords(write);
  };
  record_ = std::make_shared<GuardedRecord>(kTopologyKey, "topology", store_, std::move(fill),
                                            executors);
  // The maxima are written only before ids are handed out, by a caller that
  // waits for the write: none is written again on its own.
  max_id_record_ =
      std::make_shared<GuardedRecord>(kMaxIdKey, "id maxima", store_, nullptr, executors);
}

// Takes no lock itself: whoever calls it must hold the topology's lock, or the tree could change
// while it is encoded. When encoding fails, *write is left untouched.
bool TopologySave::TreeRecords(RecordWrite* write) const {
  std::string value;
  if (EncodeTopology(&value) != kTopoOk) return false;
  write->records = {{kTopologyKey, std::move(value)}};
  return true;
}

bool TopologySave::rewrite_pending() const { return record_->rewrite_pending(); }

// Every failure of the new save becomes kTopoWriteUnknown, even a refusal or a failed encoding:
// these say nothing about whether the earlier unanswered write was stored.
TopoErr TopologySave::ConfirmStored() {
  if (!record_->rewrite_pending()) return kTopoOk;
  const TopoErr saved = SaveTopologyEtcd();
  return saved == kTopoOk ? kTopoOk : kTopoWriteUnknown;
}

TopoErr TopologySave::SaveTopologyEtcd() {
  RecordWrite write;
  if (!TreeRecords(&write)) return kTopoEncodeFailed;
  const RecordWriteResult result = record_->WriteSync(std::move(write));
  // Tested before `stored`, because the two failures ask different things of the caller: after an
  // unknown outcome memory keeps the change, after a refusal the caller takes it back.
  if (result.unknown) {
    QN_LOG(error) << "WriteTopologyToEtcd unanswered: code=" << result.code
                  << ", msg=" << result.error;
    return kTopoWriteUnknown;
  }
  if (!result.stored) {
    QN_LOG(error) << "WriteTopologyToEtcd fail: code=" << result.code << ", msg=" << result.error;
    return kTopoWriteEtcdFailed;
  }
  QN_LOG(debug) << "WriteTopologyToEtcd success: revision=" << result.revision << ", prev_kv=";
  // The stored tree carries the ids it uses, and a new leader takes the
  // higher of its maxima and the maxima record's: the maxima record follows
  // only to stay the highest handed out, and a failure there fails nothing.
  const BucketIdAllocator& allocator = topology_->allocator();
  // Either id going past the stored one is enough to write both, each at its higher value. With
  // the allocator at 12 and 7 and the record at 10 and 9, "12&9" is written, so the disk maximum
  // does not fall to 7.
  if (allocator.GetMaxBucketId() > stored_max_bucket_id_ ||
      allocator.GetMaxDiskId() > stored_max_disk_id_) {
    SaveMaxID(std::max(allocator.GetMaxBucketId(), stored_max_bucket_id_),
              std::max(allocator.GetMaxDiskId(), stored_max_disk_id_));
  }
  return kTopoOk;
}

TopoErr TopologySave::EncodeTopology(std::string* out) const {
  return EncodeTopologyRecord(*topology_, out);
}

// An unanswered write counts as a failure too. The stored maxima then keep their old values, so
// the next successful tree save finds the allocator still above them and tries again.
TopoErr TopologySave::SaveMaxID(uint32_t max_bucket_id, uint32_t max_disk_id) {
  RecordWrite write;
  write.records = {{kMaxIdKey, MaxIdText(max_bucket_id, max_disk_id)}};
  const RecordWriteResult result = max_id_record_->WriteSync(std::move(write));
  if (!result.stored) {
    QN_LOG(error) << "FAILED to save max bucketID and diskID to DB, " << result.error;
    return kTopoWriteEtcdFailed;
  }
  stored_max_bucket_id_ = max_bucket_id;
  stored_max_disk_id_ = max_disk_id;
  return kTopoOk;
}

// A modification revision of 0 means that the key is absent. A key that exists with an empty value
// returns kTopoOk, and DecodeTopology then refuses it.
TopoErr TopologySave::ReadTopologyFromEtcd(const std::string& key, std::string* value) {
  std::string error;
  store::DBAnswer answer;
  if (!store_->LoadDataByKeyFromDB(key, value, &error, &answer)) {
    QN_LOG(debug) << "ReadTopologyFromEtcd etcd failed: code=" << answer.code
                  << ", msg=" << answer.message;
    return kTopoReadEtcdFailed;
  }
  QN_LOG(debug) << "ReadTopologyFromEtcd etcd succes: revision=" << answer.revision
                << ", size=" << answer.kv_count;
  // Only the tree's own key may touch the state of its record. Loaded is told the revision even
  // when it is 0, so the guard also learns that there is no record yet. A failed read returns
  // earlier and leaves tree_stored_ as it was.
  if (key == kTopologyKey) {
    record_->Loaded(answer.mod_revision);
    tree_stored_ = answer.mod_revision != 0;
  }
  if (answer.mod_revision == 0) {
    QN_LOG(info) << "These isn't any exist topo in db." << answer.kv_count;
    return kTopoNoneExists;
  }
  return kTopoOk;
}

// The tree comes before the maxima: when the store has no maxima record, LoadMaxID writes the
// allocator's values, which must by then include the ids of the tree. A tree that fails to load
// ends the call before that write.
TopoErr TopologySave::LoadTopologyEtcd() {
  load_fault_.clear();
  std::string value;
  TopoErr r = ReadTopologyFromEtcd(kTopologyKey, &value);
  if (r == kTopoNoneExists) return LoadMaxID();
  if (r != kTopoOk) return r;
  r = DecodeTopology(value);
  if (r != kTopoOk) return r;
  return LoadMaxID();
}

// The advice depends on the key, because removing the tree record loses the tree, while removing
// the maxima record only falls back on the tree's own maxima. The key is turned into a string so
// that texts are compared, not pointers.
TopoErr TopologySave::Fault(const char* key, const std::string& wrong, TopoErr r) {
  load_fault_ = RecordFaultLine(
      key, wrong,
      std::string(kPutBackACopy) +
          (std::string(key) == kTopologyKey ? ", or remove it to start without a tree"
                                            : ", or remove it to take the tree's maxima"));
  return r;
}

// Reading, parsing and checking ids come before the first change to the topology, so a refusal
// there needs no undoing. From set_version on, a failure has to restore the old version and take
// out the buckets already added.
TopoErr TopologySave::DecodeTopology(const std::string& value) {
  if (value.empty()) return Fault(kTopologyKey, kEmptyNeverWritten, kTopoDecodeFailed);
  TopologyRecordReader record;
  std::string why;
  TopoErr r = record.Parse(value, &why);
  if (r != kTopoOk) return Fault(kTopologyKey, why, r);
  record.LoadUpperLevels(&staging_);
  if (!CheckRecordIds(*topology_, staging_, record, &why)) {
    QN_LOG(error) << "Failed to build topology from etcd record: " << why;
    return Fault(kTopologyKey, "holds a tree this master cannot build (" + why + ")",
                 kTopoDecodeFailed);
  }
  const uint64_t old_version = topology_->version();
  topology_->set_version(record.header().version);
  TopologyBuild build(*topology_);
  r = build.AddUpperLevels(staging_);
  // The disks go into the tree a batch at a time through one staged list.
  for (size_t first = 0; r == kTopoOk && first < record.DiskCount(); first += kStagedDiskBatch) {
    // LoadDisks empties the staged list before filling it. 2500 disks arrive as batches of 1024,
    // 1024 and 452, and staging_ ends up holding only the last one. AddDisks gets the total count
    // so that it can reserve for all of them at the first batch.
    record.LoadDisks(first, kStagedDiskBatch, &staging_);
    r = build.AddDisks(staging_.disks, record.DiskCount());
  }
  if (r != kTopoOk) {
    build.Undo();
    QN_LOG(error) << "Failed to build topology from etcd record " << TopoErr2Str(r);
    topology_->set_version(old_version);
    return Fault(kTopologyKey, "holds a tree this master cannot build (" + TopoErr2Str(r) + ")",
                 r);
  }
  build.Finish();
  // Finish has raised the allocator to the highest ids in the tree; the header may be higher, when
  // buckets with higher ids were removed. The allocator never moves down, so 40 from the tree and
  // 55 from the header give 55.
  topology_->allocator().SetMaxBucketId(record.header().max_bucket_id);
  topology_->allocator().SetMaxDiskId(record.header().max_disk_id);
  return kTopoOk;
}

TopoErr TopologySave::LoadMaxID() {
  std::string value;
  std::string error;
  DBAnswer answer;
  if (!store_->LoadDataByKeyFromDB(kMaxIdKey, &value, &error, &answer)) {
    QN_LOG(error) << "FAILED to load max bucketID and diskID from DB, " << error;
    return kTopoReadEtcdFailed;
  }
  max_id_record_->Loaded(answer.mod_revision);
  BucketIdAllocator& allocator = topology_->allocator();
  if (answer.mod_revision == 0) {
    // A first start, or a store whose maxima record was removed: the record is written from the
    // allocator. A failure is reported as a failed read, since the caller asked for a load.
    return SaveMaxID(allocator.GetMaxBucketId(), allocator.GetMaxDiskId()) == kTopoOk
               ? kTopoOk
               : kTopoReadEtcdFailed;
  }
  if (value.empty()) return Fault(kMaxIdKey, kEmptyNeverWritten, kTopoDecodeFailed);
  const size_t amp = value.find('&');
  uint32_t max_bucket_id = 0;
  uint32_t max_disk_id = 0;
  // "12&7" splits into 12 and 7. "12&" fails on its empty second half, and "12&7&3" fails because
  // "7&3" is not a whole number.
  if (amp == std::string::npos || !ParseId(value.substr(0, amp), &max_bucket_id) ||
      !ParseId(value.substr(amp + 1), &max_disk_id)) {
    return Fault(kMaxIdKey,
                 "holds " + QuotedValue(value) +
                     ", not two decimal ids \"<highest bucket id>&<highest disk id>\"",
                 kTopoDecodeFailed);
  }
  allocator.SetMaxBucketId(max_bucket_id);
  allocator.SetMaxDiskId(max_disk_id);
  // These take the record's values, not the allocator's, which the tree may have raised further.
  // With 55 from the tree and 50 here, the next successful tree save sees the difference and
  // writes the record again.
  stored_max_bucket_id_ = max_bucket_id;
  stored_max_disk_id_ = max_disk_id;
  return kTopoOk;
}

// Relies on `placed` being in ascending order: front() and back() serve as its lowest and highest
// id. Nothing is written here; the allocator is raised in memory only.
void TopologySave::TakePlacedDisks(const std::vector<uint32_t>& placed) {
  if (placed.empty()) return;
  BucketIdAllocator& allocator = topology_->allocator();
  if (placed.back() > allocator.GetMaxDiskId()) {
    QN_LOG(warning) << "the pools' maps place shards on disk " << placed.back()
                    << ", above the highest disk id the tree and " << kMaxIdKey << " hold ("
                    << allocator.GetMaxDiskId() << "): ids are handed out above it";
    allocator.SetMaxDiskId(placed.back());
  }
  const std::string disks = std::to_string(placed.size()) + " disks (ids " +
                            std::to_string(placed.front()) + " to " +
                            std::to_string(placed.back()) + ")";
  const std::string ways_back =
      "their nodes register them again, unattached; attach them, or import the last \"topo "
      "dump --format=json\" (\"topo add from json\"), or put back a copy of it";
  // Returns after its own warning, so that a missing tree is not also reported as a tree that
  // holds none of the disks.
  if (!tree_stored_) {
    QN_LOG(warning) << "the store holds no tree (" << kTopologyKey << ") while the pools' maps "
                    << "place shards on " << disks << ": " << ways_back;
    return;
  }
  // A single disk found in the tree is enough to keep this quiet; a tree that lacks just some of
  // the disks is not reported.
  const bool holds_none = std::none_of(placed.begin(), placed.end(), [this](uint32_t disk) {
    return topology_->FindDiskById(disk) != nullptr;
  });
  if (holds_none) {
    QN_LOG(warning) << kTopologyKey << " holds none of the " << disks
                    << " the pools' maps place shards on: " << ways_back;
  }
}

// The document is made once and serves both the answer and the file. A file that cannot be written
// does not change the result.
TopoErr TopologySave::SaveTopologyJson(std::string* out) {
  const AnswerText doc = TopologyToJson(*topology_);
  if (out != nullptr) *out = doc.ToString();
  WriteJsonFile(doc);
  return kTopoOk;
}

void TopologySave::WriteJsonFile(const AnswerText& doc) {
  std::lock_guard<std::mutex> lock(json_file_mutex_);
  std::ofstream file(json_path_, std::ios::trunc);
  file << doc;
  // A file that could not be opened leaves the stream in a failed state, so this one test covers
  // opening as well as writing.
  if (!file.good()) QN_LOG(warning) << "failed to write the topology JSON file " << json_path_;
}

TopoErr TopologySave::LoadTopologyJson(const std::string& path, std::string* why) {
  TopologyJsonDocument doc;
  const TopoErr r = ReadTopologyJsonFile(path, &doc, why);
  if (r != kTopoOk) return r;
  return LoadTopologyJson(std::move(doc), path, why);
}

TopoErr TopologySave::LoadTopologyJson() {
  std::string why;
  const TopoErr r = LoadTopologyJson(json_path_, &why);
  if (r != kTopoOk) QN_LOG(error) << "Failed to load topology from " << json_path_ << ": " << why;
  return r;
}

// Ids and texts are checked before the tree is touched, and BuildTopology undoes its own partial
// work, so a failure only has to drop the staged lists. On success they stay in staging_ until
// ReleaseStaging.
TopoErr TopologySave::LoadTopologyJson(TopologyJsonDocument doc, const std::string& path,
                                       std::string* why) {
  const TopologyRecordHeader maxima = doc.maxima;
  staging_ = std::move(doc.staged);
  TopoErr r = CheckStagedIds(*topology_, staging_, why);
  if (r == kTopoOk) r = CheckStagedTexts(*topology_, staging_, why);
  if (r != kTopoOk) {
    ReleaseStaging();
    return r;
  }
  BucketIdAllocator& allocator = topology_->allocator();
  // The document may carry maxima above the ids it uses, and the allocator may be above both. With
  // the allocator at 20, the document's maximum at 30 and a highest staged id of 35, the result is
  // 35.
  const uint32_t max_bucket_id = std::max(
      {allocator.GetMaxBucketId(), maxima.max_bucket_id, staging_.HighestBucketId()});
  const uint32_t max_disk_id =
      std::max({allocator.GetMaxDiskId(), maxima.max_disk_id, staging_.HighestDiskId()});
  // The raised maxima reach the store with the tree that uses them, in the
  // caller's one save (SaveTopologyEtcd).
  r = BuildTopology(*topology_, staging_);
  if (r != kTopoOk) {
    QN_LOG(error) << "Failed to build topology from json-formatted file "
                  << common::PeerText{path};
    *why = TopoErr2Str(r);
    ReleaseStaging();
    return r;
  }
  allocator.SetMaxBucketId(max_bucket_id);
  allocator.SetMaxDiskId(max_disk_id);
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
