#include "store/master/quarnel/process/heap_releaser.h"

#include <gperftools/malloc_extension.h>

#include <algorithm>
#include <chrono>

namespace dovex::orvo::store::qn {

namespace {

// Bytes in free pages the allocator still holds (0 when it does not say).
size_t FreeBytes(MallocExtension* allocator) {
  size_t bytes = 0;
  if (!allocator->GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes)) return 0;
  return bytes;
}

}  // namespace

HeapReleaser::HeapReleaser(MallocExtension* allocator, size_t step_bytes)
    : allocator_(allocator), step_bytes_(std::max<size_t>(step_bytes, 1)) {
  if (allocator_ != nullptr) thread_ = std::thread([this] { Run(); });
}

HeapReleaser::~HeapReleaser() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeapReleaser::Ask() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = true;
  }
  wake_.notify_all();
}

void HeapReleaser::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return asked_ || stopping_; });
    if (stopping_) return;
    asked_ = false;
    ReleaseFree(lock);
  }
}

void HeapReleaser::ReleaseFree(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  // What was free when asked, not what frees meanwhile: a master still
  // under a flood frees pages all the time.
  lock.unlock();
  size_t left = FreeBytes(allocator_);
  lock.lock();
  while (left > 0 && !stopping_) {
    const size_t step = std::min(left, step_bytes_);
    lock.unlock();
    const Clock::time_point start = Clock::now();
    allocator_->ReleaseToSystem(step);
    const Clock::time_point resume = Clock::now() + (Clock::now() - start);
    lock.lock();
    left -= step;
    // Idle as long as the step held the allocator's lock, for the other
    // threads to take it.
    wake_.wait_until(lock, resume, [this] { return stopping_; });
  }
}

}  // namespace dovex::orvo::store::qn
