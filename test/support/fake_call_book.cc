/*
 * Keeps what fake servers were asked and holds back the answers a script delays or silences. A
 * handler gets its reply from Record, fills its response and passes the closure to Answer, which
 * runs or stores it. Stored closures are run by the Loop thread when due, or by Release; both take
 * them out under mutex_ and run them outside it.
 */
#include "fake_call_book.h"

namespace dovex::orvo::testing {

FakeCallBook::FakeCallBook() : thread_([this] { Loop(); }) {}

FakeCallBook::~FakeCallBook() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // After the join Loop takes no more closures, so this sends whatever is left.
  Release();
}

// Appends to what is still queued, instead of replacing it.
void FakeCallBook::Script(const std::string& method, std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& script = scripts_[method];
  for (auto& reply : replies) script.push_back(std::move(reply));
}

FakeReply FakeCallBook::Record(const std::string& server, const std::string& method,
                               const google::protobuf::Message& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[{server, method}];
  std::string bytes = request.SerializeAsString();
  requests_[method].push_back(bytes);
  last_request_[method] = std::move(bytes);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return {};
  FakeReply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

void FakeCallBook::Answer(const FakeReply& reply, google::protobuf::Closure* done) {
  if (!reply.silent && reply.delay_ms <= 0) {
    done->Run();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (reply.silent) {
    silent_.push_back(done);
  } else {
    delayed_.emplace(Clock::now() + std::chrono::milliseconds(reply.delay_ms), done);
    // Loop may be sleeping towards a 500 ms answer when one due in 50 ms arrives.
    wake_.notify_all();
  }
}

void FakeCallBook::Release() {
  std::vector<google::protobuf::Closure*> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(silent_);
    for (auto& entry : delayed_) held.push_back(entry.second);
    delayed_.clear();
  }
  // Run without mutex_, since a closure may lead to a call that enters the book again.
  for (auto* done : held) done->Run();
}

void FakeCallBook::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    if (first->first > Clock::now()) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    google::protobuf::Closure* done = first->second;
    // Removed before unlocking, so a Release meanwhile cannot run it twice.
    delayed_.erase(first);
    lock.unlock();
    done->Run();
    lock.lock();
  }
}

int FakeCallBook::calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (const auto& [key, n] : calls_) {
    if (key.second == method) total += n;
  }
  return total;
}

int FakeCallBook::calls(const std::string& server, const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find({server, method});
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace dovex::orvo::testing
