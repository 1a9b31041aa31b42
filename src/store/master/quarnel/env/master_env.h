#pragma once

#include <cstdint>
#include <functional>

namespace dovex::orvo::store {
class ClientIntf;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class AnswerPool;
class QuarnelTimer;
class QuarnelUpdate;

// What a manager of the master needs of the process: the clock and timer, the
// update thread and the store client. Start-up builds the process's three
// (Process()); a manager takes the env it is handed, so that a test can build
// one from fakes (test/support: ManualTimer, InlineUpdateRunner, a DBClient
// over MemoryCoordinationClient) and drive time-outs, re-drives and schedules
// without sleeps or etcd:
//
//   class DiskManager {
//    public:
//     static DiskManager& GetInstance() {          // the process's manager
//       static DiskManager instance(MasterEnv::Process());
//       return instance;
//     }
//     explicit DiskManager(const MasterEnv& env) : env_(env) {}
//     ...  env_.update->Submit(...); env_.timer->AddEventAfter(...); env_.store->SaveDataToDB(...);
//    private:
//     MasterEnv env_;
//   };
//
// The pointers are not owned and outlive the manager.
struct MasterEnv {
  QuarnelTimer* timer = nullptr;    // clock and one-shot events
  QuarnelUpdate* update = nullptr;  // the update thread
  ClientIntf* store = nullptr;      // the store client
  // Where the console's long answers are written; null: on the update
  // thread, within the command (the tests of one manager).
  AnswerPool* answers = nullptr;

  // The process's own: QuarnelTimer::GetInstance(), QuarnelUpdate::GetInstance(),
  // DBClient::GetInstance(), which start-up sets up before any manager, and
  // AnswerPool::GetInstance().
  static MasterEnv Process();

  // Queues `task` on the update thread at once, or once `msec` milliseconds
  // have passed (through the timer); a refused task is logged and dropped.
  void Post(std::function<void()> task) const;
  void PostAfter(uint32_t msec, std::function<void()> task) const;
};

}  // namespace dovex::orvo::store::qn
