#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class MallocExtension;

namespace dovex::orvo::store::qn {

// Gives the allocator's free memory back to the system a step at a time, on
// a thread of its own: each step gives back at most `step_bytes`, and the
// allocator's lock is then left free at least as long as the step held it,
// so that another thread waits for one step at most and the release takes at
// most half the time of the thread that gives back.
//
// Not all at once (ReleaseFreeMemory): that holds the allocator's page heap
// lock while the kernel unmaps every free span, and every thread that needs
// pages meanwhile (RPC I/O and workers, the update thread) waits for it.
class HeapReleaser {
 public:
  static constexpr size_t kDefaultStepBytes = size_t{1} << 20;

  // `allocator` (not owned; null: nothing is ever released) must outlive
  // this.
  explicit HeapReleaser(MallocExtension* allocator, size_t step_bytes = kDefaultStepBytes);
  // Ends the step under way, then the thread.
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // Asks for what is free now to be given back; returns at once. Any thread.
  void Ask();

 private:
  void Run();
  // Gives back what was free when asked, step by step, until it is given or
  // the releaser stops.
  void ReleaseFree(std::unique_lock<std::mutex>& lock);

  MallocExtension* const allocator_;
  const size_t step_bytes_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool asked_ = false;     // under mu_
  bool stopping_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace dovex::orvo::store::qn
