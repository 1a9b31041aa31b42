#include "rpc/detail/connection_reaper.h"

#include <pthread.h>

#include <utility>

#include "rpc/detail/connection.h"

namespace dovex::orvo::rpc::detail {

ConnectionReaper::ConnectionReaper() : thread_([this] { Run(); }) {
  pthread_setname_np(thread_.native_handle(), "rpc_reaper");
}

void ConnectionReaper::ShutDown(std::shared_ptr<Connection> conn) {
  Add(Job{std::move(conn), nullptr});
}

void ConnectionReaper::Destroy(Connection* conn) { Add(Job{nullptr, conn}); }

void ConnectionReaper::Add(Job job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    // A burst wakes the thread once.
    wake = std::exchange(waiting_, false);
  }
  if (wake) wake_.notify_one();
}

void ConnectionReaper::Run() {
  std::vector<Job> jobs;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (jobs_.empty()) {
        waiting_ = true;
        wake_.wait(lock);
      }
      waiting_ = false;
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) {
      if (job.to_shut_down != nullptr) {
        job.to_shut_down->ShutDownSocket();
        // Perhaps the last reference: a server connection then comes back
        // to be destroyed, another kind is destroyed here.
        job.to_shut_down.reset();
      }
      delete job.to_destroy;
    }
    jobs.clear();
  }
}

}  // namespace dovex::orvo::rpc::detail
