#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace dovex::orvo::common {

// Memory blocks of one size, recycled for objects that one thread allocates
// and another frees at a high rate (tasks handed to a pool). Each thread
// keeps up to two batches of free blocks; full batches move between threads
// through a process-wide stock under a mutex, once per kBatch blocks. In a
// steady load the batches circulate and nothing is allocated.
//
// Use it from a class's own operator new and delete:
//   static void* operator new(size_t size) { return BlockRecycler<sizeof(T), alignof(T)>::Allocate(size); }
//   static void operator delete(void* p, size_t size) { BlockRecycler<...>::Free(p, size); }
template <size_t kBlockSize, size_t kAlign>
class BlockRecycler {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMaxStockedBatches = 1024;  // beyond this, free blocks go back to the heap

  // A block for an object of `size` bytes; sizes other than kBlockSize (a
  // derived class) come from the heap.
  static void* Allocate(size_t size) {
    if (size != kBlockSize) return ::operator new(size, std::align_val_t(kAlign));
    return Local().Take();
  }

  static void Free(void* block, size_t size) {
    if (block == nullptr) return;
    if (size != kBlockSize) {
      ::operator delete(block, std::align_val_t(kAlign));
      return;
    }
    Local().Give(block);
  }

 private:
  struct Stock {
    std::mutex mu;
    std::vector<std::vector<void*>> batches;
  };

  // Never destroyed, so that threads still running at exit can use it.
  static Stock& TheStock() {
    static Stock* stock = new Stock();
    return *stock;
  }

  class LocalCache {
   public:
    ~LocalCache() {
      while (!blocks_.empty()) GiveBatch();
    }

    void* Take() {
      if (blocks_.empty()) {
        Stock& stock = TheStock();
        std::lock_guard<std::mutex> guard(stock.mu);
        if (!stock.batches.empty()) {
          blocks_ = std::move(stock.batches.back());
          stock.batches.pop_back();
        }
      }
      if (blocks_.empty()) return ::operator new(kBlockSize, std::align_val_t(kAlign));
      void* block = blocks_.back();
      blocks_.pop_back();
      return block;
    }

    void Give(void* block) {
      blocks_.push_back(block);
      if (blocks_.size() >= 2 * kBatch) GiveBatch();
    }

   private:
    // Moves up to kBatch blocks to the stock, or to the heap when it is full.
    void GiveBatch() {
      const size_t n = blocks_.size() < kBatch ? blocks_.size() : kBatch;
      std::vector<void*> batch(blocks_.end() - static_cast<std::ptrdiff_t>(n), blocks_.end());
      blocks_.resize(blocks_.size() - n);
      Stock& stock = TheStock();
      {
        std::lock_guard<std::mutex> guard(stock.mu);
        if (stock.batches.size() < kMaxStockedBatches) {
          stock.batches.push_back(std::move(batch));
          return;
        }
      }
      for (void* block : batch) ::operator delete(block, std::align_val_t(kAlign));
    }

    std::vector<void*> blocks_;
  };

  static LocalCache& Local() {
    thread_local LocalCache cache;
    return cache;
  }
};

}  // namespace dovex::orvo::common
