// The topology's persistence: the whole tree as one record under
// "/qn/topoinfo", the highest ids handed out under
// "/qn/topo/maxbucketID&maxdiskID" (text "<bucket>&<disk>"), and the JSON
// form in the program's own file.
//
// Every store operation but the rewrites after an unanswered save is
// synchronous: the calling thread waits for the store's answer (its
// deadlines and retries apply), holding the topology's lock: shared for
// saving, exclusive for loading. No lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/master/common/record_write.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store {
class ClientIntf;
class GuardedRecord;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class AnswerText;
class Topology;
class TopologyLinks;
struct TopologyJsonDocument;

class TopologySave {
 public:
  static constexpr const char* kTopologyKey = "/qn/topoinfo";
  static constexpr const char* kMaxIdKey = "/qn/topo/maxbucketID&maxdiskID";

  // `json_path`: the file "topo dump --format=json" writes; `store` must
  // outlive this object. `links` queues the rewrites after a failed save on
  // the update thread.
  TopologySave(std::string json_path, std::shared_ptr<Topology> topology, ClientIntf* store,
               std::shared_ptr<const TopologyLinks> links);
  TopologySave(const TopologySave&) = delete;
  TopologySave& operator=(const TopologySave&) = delete;

  // Writes the tree: 0 (stored), 14 (encode), 16 (refused: the store holds
  // what it held, and the caller takes its change back) or 22 (no answer:
  // the store may hold it; memory keeps it and it is written again until
  // the store does, guarded_record.h). A stored tree that raised the id
  // maxima is followed by the maxima record (its failure is logged only:
  // the tree carries its own maxima). On the update thread, under the
  // topology's lock.
  TopoErr SaveTopologyEtcd();
  // True while the tree as memory holds it is still to be written again.
  bool rewrite_pending() const;
  // For a command that finds memory already as it asks: 0 when the store
  // holds memory too (no rewrite pending); otherwise the tree is written now:
  // 0 once stored, else 22 (the earlier change whose write went unanswered
  // may be stored or not; it is still written again). Never "stored" from
  // memory alone. On the update thread, under the topology's lock.
  TopoErr ConfirmStored();
  // Reads the tree and the id maxima into an empty topology (start-up): 0
  // (also for a store without a topology, which leaves the tree empty), 18
  // when a read failed, 15 when a record is empty, does not decode as this
  // master writes it or its ids clash, or the refusal of the rebuild; all
  // but the first with load_fault(). On any failure the tree is left empty
  // or as it was and nothing is written, so that a leader never overwrites
  // a stored tree it could not read.
  TopoErr LoadTopologyEtcd();
  // The line that names the record the last load could not trust, what is
  // wrong with it and what an operator does (RecordFaultLine); "" when the
  // load found none (it succeeded, or a read failed).
  const std::string& load_fault() const { return load_fault_; }
  // Whether the last load found a tree record in the store.
  bool tree_stored() const { return tree_stored_; }
  // Start-up, once the pools' maps are loaded: `placed`, the disks they
  // place shards on (ascending), and the loaded tree. A tree that holds none
  // of them, or none stored, is taken as it is (the master's own commands
  // and remedies leave such trees: every disk removed, the tree removed and
  // built again) and logged with the ways back; the disk-id allocator is
  // raised to the highest of them, so that no disk id is handed out twice.
  // The caller holds the topology's lock exclusively.
  void TakePlacedDisks(const std::vector<uint32_t>& placed);

  TopoErr EncodeTopology(std::string* out) const;
  TopoErr DecodeTopology(const std::string& value);
  // 0 with *value (empty for an empty value), 17 when the key is absent, 18
  // when the read failed.
  TopoErr ReadTopologyFromEtcd(const std::string& key, std::string* value);
  // Writes "<bucket>&<disk>": 0 once stored, else 16 (an unanswered write
  // too: the caller hands out no id above the stored maxima). Guarded by the
  // record's own revision, so that a late write never lowers maxima written
  // after it.
  TopoErr SaveMaxID(uint32_t max_bucket_id, uint32_t max_disk_id);
  // Raises the id allocator to the stored maxima (it never moves down);
  // writes the allocator's maxima when the store has none. 0, 18 when the
  // record cannot be read, or 15 (load_fault()) when it is empty or does not
  // hold two decimal 32-bit ids.
  TopoErr LoadMaxID();

  // The JSON form of the tree into *out (may be null) and into the program's
  // JSON file; a file that cannot be written is logged. Always 0.
  TopoErr SaveTopologyJson(std::string* out);
  // Writes `doc`, the JSON form of the tree (TopologyToJson), into the
  // program's JSON file; a file that cannot be written is logged. Any
  // thread: writers of the file take turns.
  void WriteJsonFile(const AnswerText& doc);
  // Imports the document in the file `path` (the program's JSON file is not
  // changed): parses it, refuses ids that clash with the tree or each other
  // and texts the console or a registration would refuse (CheckStagedTexts),
  // adds its buckets and raises the id allocator; nothing is written, the
  // caller saves the tree with its maxima (SaveTopologyEtcd). 0, or 15 (no
  // such file, no valid document, a refused text), 4 (clashing ids or names)
  // or the rebuild's refusal, with the reason in *why; on failure the tree
  // is as it was. The caller holds the lock exclusively.
  TopoErr LoadTopologyJson(const std::string& path, std::string* why);
  // The same for the program's JSON file (json_path()); the reason of a
  // failure goes to the log.
  TopoErr LoadTopologyJson();
  // The same for a document already read (ReadTopologyJsonFile, any
  // thread); `path` names it in log lines.
  TopoErr LoadTopologyJson(TopologyJsonDocument doc, const std::string& path, std::string* why);

  const std::string& json_path() const { return json_path_; }
  // The buckets of the last load: a JSON document's, or a stored tree's
  // roots, racks and hosts with its last batch of disks.
  const TopologyStaging& staging() const { return staging_; }
  // Gives the staged buckets' memory back once nothing needs them again.
  void ReleaseStaging() { staging_ = TopologyStaging(); }

 private:
  // The tree and the id maxima as it is now, as records of a write; false
  // when the tree does not encode.
  bool TreeRecords(RecordWrite* write) const;

  std::string json_path_;
  std::mutex json_file_mutex_;  // one writer of the JSON file at a time
  TopologyStaging staging_;
  std::shared_ptr<Topology> topology_;
  ClientIntf* store_;  // not owned
  std::shared_ptr<GuardedRecord> record_;  // the tree's record, kept from late saves
  std::shared_ptr<GuardedRecord> max_id_record_;
  // The maxima the maxima record was last read or stored with.
  uint32_t stored_max_bucket_id_ = 0;
  uint32_t stored_max_disk_id_ = 0;
  // The start-up's load: the record under `key` is not to be trusted
  // (`wrong`): load_fault_ names it; returns `r`.
  TopoErr Fault(const char* key, const std::string& wrong, TopoErr r);
  std::string load_fault_;
  bool tree_stored_ = false;
};

}  // namespace dovex::orvo::store::qn
