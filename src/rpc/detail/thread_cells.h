#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace dovex::orvo::rpc::detail {

// Per-thread partial sums of one adder. Each thread adds to its own cell
// without a shared lock; reading sums the cells. When a thread exits, its
// cells fold their values into the sum of the threads that are gone.
class CellBase {
 public:
  virtual ~CellBase() = default;
  virtual void FoldOnThreadExit() = 0;
};

// The thread's cell of the adder with `id`, or null when it has none yet.
CellBase* FindThreadCell(uint64_t id);
// Registers `cell` as the thread's cell of the adder with `id`.
void AddThreadCell(uint64_t id, std::shared_ptr<CellBase> cell);
uint64_t NewAdderId();

template <typename T>
class AdderCore : public std::enable_shared_from_this<AdderCore<T>> {
 public:
  struct Cell : CellBase {
    std::atomic<T> value{T()};
    std::shared_ptr<AdderCore> core;
    void FoldOnThreadExit() override { core->Fold(this); }
  };

  AdderCore() : id_(NewAdderId()) {}

  void Add(T v) {
    Cell* cell = static_cast<Cell*>(FindThreadCell(id_));
    if (cell == nullptr) cell = NewCell();
    // Only this thread writes the cell: a load and a store suffice.
    cell->value.store(cell->value.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  }

  T Sum() {
    std::lock_guard<std::mutex> lock(mu_);
    T sum = gone_;
    for (Cell* cell : cells_) sum += cell->value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  Cell* NewCell() {
    auto cell = std::make_shared<Cell>();
    cell->core = this->shared_from_this();
    {
      std::lock_guard<std::mutex> lock(mu_);
      cells_.push_back(cell.get());
    }
    Cell* raw = cell.get();
    AddThreadCell(id_, std::move(cell));
    return raw;
  }

  void Fold(Cell* cell) {
    std::lock_guard<std::mutex> lock(mu_);
    gone_ += cell->value.load(std::memory_order_relaxed);
    for (size_t i = 0; i < cells_.size(); ++i) {
      if (cells_[i] == cell) {
        cells_[i] = cells_.back();
        cells_.pop_back();
        break;
      }
    }
  }

  const uint64_t id_;
  std::mutex mu_;
  std::vector<Cell*> cells_;
  T gone_ = T();
};

}  // namespace dovex::orvo::rpc::detail
