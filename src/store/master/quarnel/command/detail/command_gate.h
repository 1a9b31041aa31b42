// The door through which agent completions, on the RPC layer's threads,
// reach the PG command thread. Each completion holds the gate by shared
// pointer; once the layer has closed it (at its destruction), completions no
// longer touch the layer, and the records they hold are freed with them.
#pragma once

#include <functional>
#include <mutex>

namespace dovex::orvo::store::qn {

class PGCommand;

class CommandGate {
 public:
  explicit CommandGate(PGCommand* owner) : owner_(owner) {}

  // Queues `task` on the owner's command thread (a full queue keeps it until
  // there is room); false (the task dropped unrun) once the gate is closed or
  // the thread stops.
  bool Post(std::function<void()> task);
  // After Close returns no Post reaches the owner.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = nullptr;
  }

 private:
  std::mutex mu_;
  PGCommand* owner_;  // null once closed
};

}  // namespace dovex::orvo::store::qn
