#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace dovex::orvo::rpc::detail {

// A reference-counted byte buffer. Frames cut from received data point into
// the block they arrived in, so payloads are never copied between reading
// and parsing; an outgoing frame lives in one block shared by its retries.
class Block {
 public:
  static Block* Create(size_t capacity) {
    void* mem = std::malloc(sizeof(Block) + capacity);
    if (mem == nullptr) throw std::bad_alloc();
    return new (mem) Block(capacity);
  }
  char* data() { return reinterpret_cast<char*>(this + 1); }
  size_t capacity() const { return capacity_; }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Block();
      std::free(this);
    }
  }
  bool unique() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  explicit Block(size_t capacity) : capacity_(capacity) {}
  std::atomic<int> refs_{1};
  size_t capacity_;
};
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0 || sizeof(Block) == 16);

// Owning handle of one reference to a Block.
class BlockRef {
 public:
  BlockRef() = default;
  // Adopts the reference the caller holds.
  explicit BlockRef(Block* adopt) : block_(adopt) {}
  BlockRef(const BlockRef& o) : block_(o.block_) {
    if (block_) block_->Ref();
  }
  BlockRef(BlockRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~BlockRef() {
    if (block_) block_->Unref();
  }
  Block* get() const { return block_; }
  Block* operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  void reset() { BlockRef().swap(*this); }
  void swap(BlockRef& o) noexcept { std::swap(block_, o.block_); }

 private:
  Block* block_ = nullptr;
};

}  // namespace dovex::orvo::rpc::detail
