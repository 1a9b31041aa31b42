// The calls a fake server received and the answers a test scripted for them:
// errors, failed calls, empty answers, delays and silence.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovex::orvo::testing {

// What the next call of a method gets instead of its normal answer.
struct FakeReply {
  int32_t code = 0;         // an error in the answer's header, with msg
  std::string msg;
  bool fail_call = false;   // the call fails: the caller's controller reports it
  bool empty = false;       // an answer with nothing in it
  int delay_ms = 0;         // the answer leaves this much later
  bool silent = false;      // no answer until the book is released
};

// Thread-safe. Answers held back (delayed or silent) leave at the latest when
// Release runs, so a server that joins its calls afterwards never waits.
class FakeCallBook {
 public:
  FakeCallBook();
  ~FakeCallBook();
  FakeCallBook(const FakeCallBook&) = delete;
  FakeCallBook& operator=(const FakeCallBook&) = delete;

  // The next calls of method, on any server, get these answers in order.
  void Script(const std::string& method, std::vector<FakeReply> replies);
  // Counts one call of method on server, keeps its request and returns the
  // reply scripted for it (a default FakeReply when none is).
  FakeReply Record(const std::string& server, const std::string& method, const google::protobuf::Message& request);
  // Runs done as the reply asks: now, later or at Release.
  void Answer(const FakeReply& reply, google::protobuf::Closure* done);
  // Sends every answer held back, now.
  void Release();

  int calls(const std::string& method) const;
  int calls(const std::string& server, const std::string& method) const;
  // The last request of method; a default message when there was none.
  template <typename Message>
  Message last_request(const std::string& method) const {
    Message message;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_request_.find(method);
    if (it != last_request_.end()) message.ParseFromString(it->second);
    return message;
  }
  // Every request of method, oldest first.
  template <typename Message>
  std::vector<Message> requests(const std::string& method) const {
    std::vector<Message> all;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(method);
    if (it == requests_.end()) return all;
    for (const std::string& bytes : it->second) all.emplace_back().ParseFromString(bytes);
    return all;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<FakeReply>> scripts_;
  std::map<std::pair<std::string, std::string>, int> calls_;  // (server, method)
  std::map<std::string, std::string> last_request_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::multimap<Clock::time_point, google::protobuf::Closure*> delayed_;
  std::vector<google::protobuf::Closure*> silent_;
  bool stopping_ = false;
  std::thread thread_;
};

// Puts a scripted error or failure into the answer; false when the reply asks
// for the normal answer (which the caller then fills).
template <typename Response>
bool ApplyFakeReply(const FakeReply& reply, google::protobuf::RpcController* cntl, Response* response) {
  if (reply.fail_call) {
    cntl->SetFailed("scripted failure");
    return true;
  }
  if (reply.code != 0) {
    auto* err = response->mutable_header()->mutable_err();
    err->set_code(reply.code);
    err->set_msg(reply.msg);
    return true;
  }
  return reply.empty;
}

}  // namespace dovex::orvo::testing
