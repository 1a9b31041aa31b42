#pragma once

#include <atomic>

namespace dovex::orvo::common {

// A first-in, first-out queue of nodes that any number of threads push and
// one thread at a time pops (the design of D. Vyukov). The nodes are the
// caller's objects, linked through their member `std::atomic<Node*> next`, so
// the queue allocates nothing. Push is wait-free: one atomic exchange.
//
// Pop may report empty while a push is half done (the pusher has swapped the
// head but not linked its node yet); a caller that knows an item is on its way
// tries again.
template <typename Node>
class IntrusiveMpscQueue {
 public:
  IntrusiveMpscQueue() : head_(&stub_), tail_(&stub_) { stub_.next.store(nullptr, std::memory_order_relaxed); }
  IntrusiveMpscQueue(const IntrusiveMpscQueue&) = delete;
  IntrusiveMpscQueue& operator=(const IntrusiveMpscQueue&) = delete;

  // Any thread. The queue holds `node` until it is popped.
  void Push(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
  }

  // One thread at a time. The oldest node, or null when the queue is empty
  // or its oldest node is still being linked.
  Node* Pop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = next;
      tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) {
      return nullptr;  // a push is half done
    }
    // `tail` is the last node: put the stub behind it so that it can leave.
    Push(&stub_);
    next = tail->next.load(std::memory_order_acquire);
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    return nullptr;
  }

 private:
  alignas(64) std::atomic<Node*> head_;  // the newest node; pushers swap it
  alignas(64) Node* tail_;               // the oldest node; the popper's own
  Node stub_;                            // keeps the list non-empty
};

}  // namespace dovex::orvo::common
