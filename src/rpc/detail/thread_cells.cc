/*
 * Gives each thread its own map from adder id to cell, so an add finds its cell without a lock.
 * When the thread exits, the map's owner folds each cell into its adder.
 */
#include "rpc/detail/thread_cells.h"

#include <unordered_map>

namespace dovex::orvo::rpc::detail {

namespace {

struct ThreadCells {
  std::unordered_map<uint64_t, std::shared_ptr<CellBase>> cells;
  // The last lookup, for the common case of one hot adder per call site.
  uint64_t last_id = 0;
  CellBase* last_cell = nullptr;
  ~ThreadCells() {
    for (auto& entry : cells) entry.second->FoldOnThreadExit();
  }
};

thread_local ThreadCells t_cells;
// Ids start at 1, so the initial last_id of 0 matches no adder.
std::atomic<uint64_t> g_next_id{1};

}  // namespace

CellBase* FindThreadCell(uint64_t id) {
  ThreadCells& tc = t_cells;
  if (tc.last_id == id) return tc.last_cell;
  auto it = tc.cells.find(id);
  if (it == tc.cells.end()) return nullptr;
  tc.last_id = id;
  tc.last_cell = it->second.get();
  return tc.last_cell;
}

void AddThreadCell(uint64_t id, std::shared_ptr<CellBase> cell) {
  ThreadCells& tc = t_cells;
  tc.last_id = id;
  // Taken before the move below leaves `cell` empty.
  tc.last_cell = cell.get();
  tc.cells[id] = std::move(cell);
}

uint64_t NewAdderId() { return g_next_id.fetch_add(1); }

}  // namespace dovex::orvo::rpc::detail
