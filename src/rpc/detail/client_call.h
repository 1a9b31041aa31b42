#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/detail/client_connection.h"
#include "rpc/detail/frame_reader.h"
#include "rpc/detail/one_shot_event.h"
#include "rpc/detail/stream_impl.h"
#include "rpc/detail/timer_thread.h"
#include "rpc/detail/worker_pool.h"
#include "rpc/endpoint.h"

namespace dovex::orvo::rpc {
class Controller;
}

namespace dovex::orvo::rpc::detail {

class ClientCall;

// While set on a thread (an I/O thread, around one batch of answers),
// completed calls are collected instead of being handed on one by one:
// asynchronous ones in t_deliveries, to be submitted to the workers
// together, and synchronous ones in t_wakeups, whose waiting callers
// WakeSyncCallers then wakes.
extern thread_local std::vector<WorkerPool::Task>* t_deliveries;
extern thread_local std::vector<ClientCall*>* t_wakeups;

// Wakes the callers of the collected synchronous calls and empties *calls.
// The wake-ups go to idle workers where there are some, several per task
// (waking a sleeping thread is the dearest step of a call, and one I/O
// thread cannot wake hundreds of callers fast enough); the ones no idle
// worker can take are woken here. A caller therefore never waits for a busy
// worker, whatever that worker waits for (it may itself be a caller).
void WakeSyncCallers(std::vector<ClientCall*>* calls);

struct CallSettings {
  EndPoint server;
  ServerState* state;
  ClientConnection::Kind kind;
  int connect_timeout_ms;
  int64_t timeout_ms;  // <= 0: none
  int max_retry;
};

// One outgoing call from start to completion, across its attempts.
//
// Exactly one path completes it (the answer, a failure after the last
// attempt, or the time-out): the first to claim it. Reference-counted: the
// starter, each connection map it sits in, the armed timer and the delivery
// each hold one.
class ClientCall {
 public:
  // Starts a call; returns when it has completed if `done` is null.
  static void Start(const CallSettings& settings, const google::protobuf::MethodDescriptor* method,
                    Controller* cntl, const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done);

  // From the connection that carried the current attempt (on its I/O
  // thread): the answer arrived, with the server's end of the call's
  // stream when it accepted one.
  void OnResponse(ClientConnection* conn, Frame frame, int error_code, const std::string& error_text,
                  const char* message, size_t message_size, const wire::StreamSettings* stream);
  // The connection of an attempt failed before the answer.
  void OnAttemptFailed(ClientConnection* conn, int error, const std::string& text);

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();

 private:
  friend void WakeSyncCallers(std::vector<ClientCall*>* calls);

  ClientCall() = default;

  void Issue();
  bool Claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true);
  }
  void OnTimeout();
  // After a successful Claim: records the outcome and delivers it.
  void Complete(int error, const std::string& text);
  // Fills the controller and the response; on the delivering thread.
  void Finish();
  void WaitForCompletion();
  static void FireTimer(TimerNode* node);
  static void Deliver(void* arg);
  // Worker task: wakes the callers of a chain of synchronous calls linked
  // by wake_next_, dropping the reference each link holds.
  static void WakeChain(void* arg);

  std::atomic<int> refs_{1};
  std::atomic<bool> claimed_{false};

  CallSettings settings_;
  Controller* cntl_ = nullptr;
  google::protobuf::Message* response_ = nullptr;
  google::protobuf::Closure* done_ = nullptr;
  int64_t correlation_id_ = 0;
  BlockRef request_frame_;
  size_t request_size_ = 0;
  int64_t start_us_ = 0;
  int64_t deadline_ms_ = 0;  // 0: none
  // Attempts sent again. A timeout can finish the call on another thread
  // while a failed attempt is being sent again.
  std::atomic<int> retried_{0};
  Connection::SendGuard send_guard_;  // the controller's, copied at the start; null: none
  struct CallTimer : TimerNode {
    ClientCall* owner = nullptr;
  };
  CallTimer timer_;
  bool timer_armed_ = false;

  std::shared_ptr<Stream> stream_;  // offered by the call
  bool stream_connected_ = false;   // the server accepted it

  OneShotEvent completed_;     // synchronous calls: set when the outcome is in
  ClientCall* wake_next_ = nullptr;  // link of a chain of WakeChain

  std::mutex mu_;
  std::shared_ptr<ClientConnection> conn_;  // current attempt's; guarded by mu_

  // The outcome, written by the claimer before delivery.
  int error_ = 0;
  std::string error_text_;
  Frame answer_;
  const char* message_ = nullptr;
  size_t message_size_ = 0;
  EndPoint local_side_;
};

}  // namespace dovex::orvo::rpc::detail
