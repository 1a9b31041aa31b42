// TopologySave's rewrites after a failed save: the tree as it is now,
// written in the background until the store holds it, so that a lost save
// that the store applies late is written over (see SaveTopologyEtcd).

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_save.h"

namespace dovex::orvo::store::qn {
namespace {

// Pauses between rewrites that fail: from 1 s, doubling, up to 30 s.
constexpr uint32_t kFirstRewritePauseMs = 1000;
constexpr uint32_t kLongestRewritePauseMs = 30000;

}  // namespace

void TopologySave::RewriteAfter(uint32_t msec) {
  rewrite_queued_ = true;
  std::weak_ptr<TopologySave> alive = weak_from_this();
  auto rewrite = [alive] {
    if (auto self = alive.lock()) {
      self->rewrite_queued_ = false;
      self->Rewrite();
    }
  };
  // Through the timer even at once: the save that asks for it holds the
  // topology's lock.
  links_->PostAfter(msec, rewrite);
}

void TopologySave::Rewrite() {
  if (!rewrite_pending_) return;
  RecordWrite write;
  {
    std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
    if (!TreeWrite(&write)) return;
  }
  const uint64_t save = ++saves_;
  std::weak_ptr<TopologySave> alive = weak_from_this();
  std::shared_ptr<const TopologyLinks> links = links_;
  store_->SaveRecordsToDB(std::move(write), [alive, links, save](const RecordWriteResult& result) {
    links->Post([alive, save, result] {
      if (auto self = alive.lock()) self->Rewritten(save, result);
    });
  });
}

void TopologySave::Rewritten(uint64_t save, const RecordWriteResult& result) {
  if (result.stored) {
    stored_revision_ = std::max(stored_revision_, result.revision);
    // A later save has the last word, whatever its answer.
    if (save == saves_ && rewrite_pending_) {
      rewrite_pending_ = false;
      rewrite_pause_ms_ = 0;
      QN_LOG(info) << "the topology is stored again, at revision " << result.revision;
    }
    return;
  }
  if (!rewrite_pending_ || rewrite_queued_) return;
  if (result.guard_failed) {
    // A lost save landed since: written over at once.
    stored_revision_ = std::max(stored_revision_, result.revision);
    return RewriteAfter(0);
  }
  rewrite_pause_ms_ = rewrite_pause_ms_ == 0
                          ? kFirstRewritePauseMs
                          : std::min(rewrite_pause_ms_ * 2, kLongestRewritePauseMs);
  QN_LOG(warning) << "the topology could not be written again (" << result.error
                  << "); next try in " << rewrite_pause_ms_ << " ms";
  RewriteAfter(rewrite_pause_ms_);
}

}  // namespace dovex::orvo::store::qn
