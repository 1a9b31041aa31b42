// The master's registry of storage pools: one PoolContext per pool id, one
// reader-writer lock per id, the pool-list record in the store, and the admin
// operations that create, change, delete, list and dump pools.
//
// Threads: everything that changes a pool runs on the update thread (admin
// commands and their completions, SetAvailPgCnt, SetFoldingSize, the debug
// setter); Init runs on the main thread before requests are served. Readers
// on any thread (map publication, the capacity query on RPC threads,
// statistics) take the id's lock shared through the lookups below. No
// operation holds the locks of two ids at once.
//
// Changes reach the registry only after the store has confirmed the pool-list
// write that holds them. Pool-list writes go out one at a time, each encoded
// on the update thread when its turn comes, so that every write holds every
// change confirmed before it: a deleted pool never comes back and a created
// one never vanishes, whatever order the store answers in.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_links.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/common/db_client.h"
#include "store/master/common/guarded_record.h"

namespace store {
enum PoolSLAType : int;
}  // namespace store

namespace master_etcd {
class PoolInfoList;
}  // namespace master_etcd

namespace boost::property_tree {
template <class Key, class Data, class KeyCompare>
class basic_ptree;
using ptree = basic_ptree<std::string, std::string, std::less<std::string>>;
}  // namespace boost::property_tree

namespace dovex::orvo::store::qn {

class TopologyWrapper;

// The key of the one record that holds every pool.
inline constexpr char kPoolListKey[] = "/qn/poolinfo/poolcfg//info";

// Admin options: option name -> value text.
using PoolOptions = std::map<std::string, std::string>;

// A modification asked of one pool: of the pool created as `pool_version`,
// not of a pool that takes its id later.
struct PoolChange {
  uint64_t pool_version = 0;
  PoolOptions options;
};

// The value of option `key`, or nullptr when the options do not name it.
const std::string* FindOption(const PoolOptions& options, const char* key);

class PoolManager {
 public:
  // What start-up hands the registry; the pointers outlive it.
  struct Setup {
    MasterEnv env;                         // update thread, timer, store client
    TopologyWrapper* topology = nullptr;   // null: TopologyWrapper::GetInstance()
  };

  // The process's registry over MasterEnv::Process(), built on first use.
  static PoolManager& GetInstance();

  explicit PoolManager(const Setup& setup);
  PoolManager(const PoolManager&) = delete;
  PoolManager& operator=(const PoolManager&) = delete;

  // Start-up, before Init: the map manager and the PG registry (either may
  // be null: no maps to rebuild, no PGs).
  void SetLinks(PoolMapPublisher* maps, PGRegistryLink* pgs);

  // ---- lookups (any thread) ----
  // The id of the first pool (ascending id) named exactly `name`; 0 for none.
  uint8_t IsExistPool(const std::string& name);
  bool IsExistPool(uint8_t pool_id);
  // Copies the pool into *pool_entry: false, untouched, when there is no
  // such pool. Id 0 and a null pointer are failed checks.
  bool GetPoolContextByPoolId(uint8_t pool_id, PoolContext* pool_entry);
  // The name, version and the product of data_num over the levels of the
  // pool's own policy (1 when it has none); false when there is no pool.
  bool GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                               uint32_t* data_num_product);
  // The number of PGs the pool holds (indexes 0 to that count - 1); false
  // when there is no pool.
  bool GetAvailPgCnt(uint8_t pool_id, uint32_t* count);
  // A free id (searching above the last created id first, then from 1): no
  // pool, no PG and no map of it in memory; 0 when every id is taken.
  uint8_t GetNotUsedPoolId();
  // Exact level texts "LevelCapacity" ... "LevelExtreamHighPerformance";
  // false, *type untouched, for any other text.
  static bool SLATypeToEnum(const std::string& text, ::store::PoolSLAType* type);

  // ---- setters (update thread) ----
  // Nothing for a pool that does not exist.
  void SetAvailPgCnt(uint8_t pool_id, uint32_t count);
  // `value` at most 255: the next creation searches ids above it first.
  void SetMaxPoolidDebug(uint32_t value);

  // The pool `asked` (its id and version) as its map is built: as the
  // registry holds it, with its modifications under way applied
  // (ApplyChangesUnderWay), so that no publication of the pool takes back a
  // change on its way or one taken since it was asked; `asked` itself with
  // them when the registry does not hold the id (a pool being created).
  // False when another pool holds the id, or is being created on it. Update
  // thread.
  bool PoolToPublish(const PoolContext& asked, PoolContext* pool);
  // Applies to *pool the modifications of that pool (its id and version)
  // whose map is under way and whose pool list is not stored yet, in the
  // order asked. Takes no lock: the caller may hold the pool's. Update
  // thread.
  void ApplyChangesUnderWay(PoolContext* pool) const;

  // ---- the pool-list record ----
  // Serialises every pool but `pool_id`'s (ascending id), then `ctx` when
  // given, with max_version, into *out: 0, or -1 when serialising fails.
  int EncodePoolInfo(const PoolContext* ctx, uint8_t pool_id, std::string* out);
  // Encodes as above and puts the list, guarded against this master's own
  // late writes (guarded_record.h; encoded again when the write goes over a
  // record changed under it); `done` runs once on the update thread with the
  // write's end (stored, refused or unanswered). False, `done` never run,
  // when encoding fails. The admin operations write through their
  // one-at-a-time queue instead.
  bool SavePoolCfgInfoToDB(const PoolContext* ctx, uint8_t pool_id, RecordWriteDone done);
  // Synchronous read of the record: true with *value ("" when absent);
  // false with the store's text in *error.
  bool LoadPoolCfgInfoFromDB(std::string* value, std::string* error);
  // Puts every pool of a decoded list into the registry and takes its
  // max_version. Start-up passes it only a list StoredListFault passed.
  void InstallPoolList(const ::master_etcd::PoolInfoList& list);
  // Why a stored list's value is not one this master writes (empty, does not
  // decode, no version handed out, a pool without a valid id or a name, one
  // twice, a version beyond those handed out, no PG count or more available
  // PGs than it, a chunk size or type no pool has, a policy without its
  // levels 1 to n); "" when it is, *list then holds it.
  static std::string StoredListFault(const std::string& value,
                                     ::master_etcd::PoolInfoList* list);
  // Start-up: loads the list and raises available PG counts to what the PG
  // registry holds. False, with the line that ends start-up in *failure,
  // when the store fails the read or the record is not one this master
  // writes (RecordFaultLine): start-up must stop rather than go on without
  // the pools (the next step would delete the maps of every pool it does
  // not know).
  bool Init(std::string* failure = nullptr);
  void CheckAvailPgCnt();
  // When the pool list Init read was last written (0: the store had none).
  int64_t StoredListRevision() const { return stored_list_revision_; }
  // Runs `task` once, on the update thread, when a pool list filled after
  // this call is stored (update thread).
  void AfterListStored(std::function<void()> task);

  // ---- admin operations (update thread) ----
  // Each answers through `ctx` (a console::CommandResponse), exactly once,
  // possibly later, from the update thread.
  void CreatePool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);
  // "pool modify": "modify pool success" once the pool list and the pool's
  // map published again from the registry that took the change are stored.
  void ModifyPool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);
  void DeletePool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);
  // "pool modify --folding_syn": sets the folding flag of every strategy of
  // the pool, writes its map within the call (readers of the pool wait),
  // then the pool list. "set success" once both are stored; "pool is not
  // exist"; "cdmap modify failed" when the store refuses the map and
  // "modify pool write db failed" when it refuses the list, answered once
  // the map is written back (both then hold the folding as before, which
  // memory takes back); kStoreDidNotAnswer when a write went unanswered
  // (memory keeps what it holds and writes it again until the store holds
  // it), or the map's rewrite was not stored.
  void SetFoldingSize(uint8_t pool_id, int8_t folding_size, std::shared_ptr<RpcContext> ctx);
  // "pool pg expand": grows the pool's PGs at once to the minimum count its
  // root calls for. "Success\n" once the new PGs' map is stored; "Expand PG
  // failed." (with the room refusal when the map would not fit) when
  // nothing was added; kStoreDidNotAnswer when the map's write went
  // unanswered (the PGs stay and their map is written again).
  void ExpandPoolPGs(const PoolContext& pool, std::shared_ptr<RpcContext> ctx);
  void ListPoolInfo(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);
  void ListPoolInfoByJson(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);
  // "pg dump" reads the PGs in slices and writes its answer off the update
  // thread (MasterEnv::answers), so it answers later, from another thread.
  void PGDumpInfo(const PoolOptions& options, std::shared_ptr<RpcContext> ctx);

  // The completions of create, modify and delete; update thread. They answer
  // through `ctx` unless it is null. Creation owns the record it is handed;
  // a modification's success applies `change` to the pool as the registry
  // holds it then, publishes its map again from it and answers once that
  // map is stored.
  void CallbackForCreatePool(bool success, const std::string& error,
                             std::unique_ptr<PoolContext> pool, std::shared_ptr<RpcContext> ctx);
  void CallbackForModifyPool(bool success, const std::string& error, uint8_t pool_id,
                             const std::shared_ptr<const PoolChange>& change,
                             std::shared_ptr<RpcContext> ctx);
  void CallbackForDeletePool(bool success, const std::string& error, uint8_t pool_id,
                             std::shared_ptr<RpcContext> ctx);

  // Listing helper: one "poolinfo_<id>" child per pool.
  void FillPoolInfo(boost::property_tree::ptree* tree, const PoolContext* pool);

  // ---- peers (RPC worker threads) ----
  // Fills the context's store::PoolCapacityResponse for its
  // store::PoolCapacityRequest and completes the call: one entry per pool
  // asked, in the order first asked (a repeated id is answered once); r =
  // 12201 and nothing else for an id of no pool. An answer that would pass
  // the peer's share (peer_answer_share.h) fails the call with EREQUEST.
  void GetPoolCapacityByPoolId(std::shared_ptr<RpcContext> ctx);

  // ---- for tests and the debug command ----
  uint64_t max_version() const { return max_version_; }
  uint32_t max_poolid() const { return max_poolid_; }
  bool is_creating() const { return creating_ != nullptr; }

 private:
  // The capacity query's lines, one window each: any client may ask for
  // made-up pools as often as it likes.
  PeerLineLimit unknown_pool_lines_;
  PeerLineLimit unknown_root_lines_;

  // Outcome of a queued pool-list write, handed to its continuation on the
  // update thread. kUnanswered: the store may hold it; the continuation
  // keeps the change in memory (the list is then written again from memory
  // until the store holds it) and answers kStoreDidNotAnswer.
  enum class ListWrite { kWritten, kStoreFailed, kUnanswered, kEncodeFailed, kPoolGone };
  using ListWriteDone = std::function<void(ListWrite outcome, const std::string& error)>;
  struct PendingListWrite {
    std::shared_ptr<const PoolContext> put;  // appended to the list; may be null
    // Left out of the list; with `needs_version` the write is dropped
    // (kPoolGone) unless this pool exists, as the pool of that version, when
    // its turn comes.
    uint8_t left_out = QN_INVALID_POOL_ID;
    std::optional<uint64_t> needs_version;
    // Called at the write's turn, before encoding, to bring `put` up to date
    // with the registry (may be empty).
    std::function<std::shared_ptr<const PoolContext>()> refresh;
    ListWriteDone done;
  };
  // Queues a pool-list write behind the one in flight (update thread).
  void WritePoolList(PendingListWrite write);
  void StartNextListWrite();
  void FinishListWrite(ListWrite outcome, const std::string& error);

  // Runs `task` on the update thread; false (logged) when it is refused.
  bool Post(std::function<void()> task);
  // Publishes the map of `pool` again, then runs `answer` on the update
  // thread once the publication has ended (on the thread that ends it when
  // the update thread takes no more work).
  void PublishThenAnswer(const PoolContext& pool, std::function<void()> answer);
  TopologyWrapper& topology();
  // Whether the registry holds pool `pool_id` as the pool of `version`.
  bool HoldsPool(uint8_t pool_id, uint64_t version);
  void ModifyWritten(const std::shared_ptr<const PoolChange>& change, uint8_t pool_id,
                     std::shared_ptr<RpcContext> ctx);
  void EndChangeUnderWay(uint8_t pool_id, const std::shared_ptr<const PoolChange>& change);
  // A pool list holding `folding_size` is stored: memory takes the folding
  // again when a modification changed it since (that one's list was stored
  // first), and the map is published again from it. `answer` runs once
  // memory and the map hold what the list holds.
  void FoldingListStored(uint8_t pool_id, int8_t folding_size, std::function<void()> answer);
  // A folding change the store refused: the pool's strategies go back to
  // `before` unless they changed since (they no longer are `before` with
  // `folding_size`), and its map is written again from them within the call.
  // False when the store may not hold that map yet (its write went
  // unanswered or was refused: it is written again until the store holds it).
  bool TakeFoldingBack(uint8_t pool_id, int8_t folding_size, const StrategyGroups& before);
  // A deletion whose pool-list write went unanswered: the registry and the
  // PG registry drop the pool and its map is no longer served, but the
  // stored map stays until a pool list without the pool is stored.
  void DropPoolKeepingStoredMap(uint8_t pool_id);

  // "pg dump" in slices (pool_listing.cc): the next slice of `job`, the
  // start of the first pool from id `from_id` on that the job names (false
  // when none is left), the queueing of the next slice and the answer.
  struct PGDumpJob;
  void ContinuePGDump(const std::shared_ptr<PGDumpJob>& job);
  bool StartDumpOfPool(PGDumpJob& job, uint32_t from_id);
  void ContinueLater(const std::shared_ptr<PGDumpJob>& job);
  void FinishPGDump(const std::shared_ptr<PGDumpJob>& job, bool pool_missing);

  MasterEnv env_;
  TopologyWrapper* topology_;   // not owned
  PoolMapPublisher* maps_ = nullptr;   // not owned
  PGRegistryLink* pgs_ = nullptr;      // not owned

  std::array<std::shared_mutex, QN_MAX_POOL_CNT> pool_locks_;
  std::array<std::unique_ptr<PoolContext>, QN_MAX_POOL_CNT> pool_entries_;
  // Where the free-id search starts: the id of the last created pool (not
  // restored from the store). Update thread.
  uint32_t max_poolid_ = 0;
  // Pool-list version: raised for each pool created, which takes it as its
  // version. Update thread (and Init).
  uint64_t max_version_ = 0;
  // The pool whose creation is in flight, not in the registry yet; update
  // thread.
  std::shared_ptr<const PoolContext> creating_;
  // Per pool id, the modifications asked and not yet taken or refused,
  // oldest first (ApplyChangesUnderWay); those of a deleted pool go with it.
  // Update thread.
  std::array<std::vector<std::shared_ptr<const PoolChange>>, QN_MAX_POOL_CNT>
      changes_under_way_;

  // Pool-list writes: the queue and whether one is in flight. Update thread.
  std::deque<PendingListWrite> list_writes_;
  bool list_write_in_flight_ = false;
  // The pool-list record, kept from this master's own late writes.
  std::shared_ptr<GuardedRecord> list_record_;
  int64_t stored_list_revision_ = 0;  // as Init read it
};

}  // namespace dovex::orvo::store::qn
