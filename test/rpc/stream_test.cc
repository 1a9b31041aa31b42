// Streams between a channel and a server: messages in order with their
// boundaries, the write window, idle time-outs, and on_closed exactly once
// however a stream ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/stream.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// Records what a stream's handler is told, checks that its calls never
// overlap, and can hold back consumption while its gate is shut.
class StreamRecorder : public rpc::StreamInputHandler {
 public:
  // A handler call that has told a waiter may still be on its way out.
  ~StreamRecorder() override {
    while (in_call_.load()) std::this_thread::yield();
  }

  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    Enter();
    {
      std::unique_lock<std::mutex> lock(mu_);
      gate_cv_.wait(lock, [&] { return gate_open_; });
      max_batch_ = std::max(max_batch_, size);
      for (size_t i = 0; i < size; ++i) {
        bytes_ += messages[i]->size();
        messages_.push_back(messages[i]->to_string());
      }
      cv_.notify_all();
    }
    Leave();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {
    Enter();
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_at_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    }
    Leave();
  }
  void on_closed(rpc::StreamId) override {
    Enter();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++closed_;
      cv_.notify_all();
    }
    Leave();
  }

  // Waits until `done` holds over the recorder (under its lock).
  bool WaitUntil(const std::function<bool(const StreamRecorder&)>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return done(*this); });
  }
  bool WaitClosed() {
    return WaitUntil([](const StreamRecorder& r) { return r.closed_ > 0; });
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = open;
    gate_cv_.notify_all();
  }
  template <typename T>
  T Read(T StreamRecorder::*field) {
    std::lock_guard<std::mutex> lock(mu_);
    return this->*field;
  }

  std::vector<std::string> messages_;
  size_t bytes_ = 0;
  size_t max_batch_ = 0;
  std::vector<std::chrono::steady_clock::time_point> idle_at_;
  int closed_ = 0;
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> after_close_{false};

 private:
  void Enter() {
    if (in_call_.exchange(true)) overlapped_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ > 0) after_close_ = true;
  }
  void Leave() { in_call_ = false; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  std::atomic<bool> in_call_{false};
};

// Accepts (or not) the stream a call offers, by the request's mode:
//   "accept": accepts, writes `code` messages "s0".. before answering;
//   "accept_then_fail": accepts, then fails the call; "ignore": answers
//   without accepting; "accept_and_hold": accepts and keeps `done`.
class StreamService : public orvo_rpc_test::EchoService {
 public:
  rpc::StreamOptions options;  // for the accepted streams (handler: `recorder`)
  StreamRecorder recorder;

  StreamService() { options.handler = &recorder; }
  ~StreamService() override { Release(); }

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    rpc::ClosureGuard guard(done);
    const std::string& mode = request->mode();
    if (mode == "ignore") return;
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamAccept(&id, *cntl, &options) != 0) {
      cntl->SetFailed("accept failed");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepted_ = id;
    }
    for (int i = 0; i < request->code(); ++i) {
      EXPECT_EQ(0, rpc::StreamWrite(id, rpc::IOBuf("s" + std::to_string(i))));
    }
    if (mode == "accept_then_fail") cntl->SetFailed(4711, "refused after accepting");
    if (mode == "accept_and_hold") {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = guard.release();
    }
  }

  rpc::StreamId accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  void Release() {
    google::protobuf::Closure* held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held = held_;
      held_ = nullptr;
    }
    if (held != nullptr) held->Run();
  }

 private:
  std::mutex mu_;
  rpc::StreamId accepted_ = rpc::INVALID_STREAM_ID;
  google::protobuf::Closure* held_ = nullptr;
};

struct StreamServer {
  StreamServer() {
    if (server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        server.Start("127.0.0.1:0", nullptr) != 0) {
      throw std::runtime_error("cannot start the stream server");
    }
  }
  ~StreamServer() { service.Release(); }
  std::string address() const { return server.listen_address().ToString(); }
  StreamService service;
  rpc::Server server;
};

// Opens a stream with a call of `mode`. Returns the call's error code.
int OpenStream(const std::string& address, const std::string& mode, StreamRecorder* handler,
               rpc::StreamId* id, int server_messages = 0, int timeout_ms = 5000,
               long idle_timeout_ms = -1) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  if (channel.Init(address.c_str(), &options) != 0) return -1;
  rpc::Controller cntl;
  rpc::StreamOptions stream_options;
  stream_options.handler = handler;
  stream_options.idle_timeout_ms = idle_timeout_ms;
  EXPECT_EQ(0, rpc::StreamCreate(id, cntl, &stream_options));
  EXPECT_EQ(-1, rpc::StreamCreate(id, cntl, &stream_options));  // one per call
  EchoRequest request;
  request.set_mode(mode);
  request.set_code(server_messages);
  EchoResponse response;
  orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
  return cntl.ErrorCode();
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

}  // namespace

TEST(Streams, MessagesFlowBothWaysInOrderWithTheirBoundaries) {
  StreamServer server;
  StreamRecorder client;
  rpc::StreamId id;
  // The server writes three messages before it answers: they follow the
  // answer.
  ASSERT_EQ(0, OpenStream(server.address(), "accept", &client, &id, 3));
  ASSERT_TRUE(client.WaitUntil([](const StreamRecorder& r) { return r.messages_.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"s0", "s1", "s2"}), client.Read(&StreamRecorder::messages_));

  // Empty, small and large messages (one above the size of a frame's part).
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) sent.push_back(Pattern(i % 10 == 0 ? 0 : i * 13, i));
  sent.push_back(Pattern(3 * 1024 * 1024 + 5, 1));
  for (const std::string& message : sent) {
    int rc;
    while ((rc = rpc::StreamWrite(id, rpc::IOBuf(message))) == EAGAIN) {
      ASSERT_EQ(0, rpc::StreamWait(id, nullptr));
    }
    ASSERT_EQ(0, rc);
  }
  StreamRecorder& received = server.service.recorder;
  ASSERT_TRUE(received.WaitUntil([&](const StreamRecorder& r) { return r.messages_.size() == sent.size(); }));
  EXPECT_TRUE(received.Read(&StreamRecorder::messages_) == sent);
  EXPECT_LE(received.Read(&StreamRecorder::max_batch_), 128u);

  EXPECT_EQ(0, rpc::StreamClose(id));
  EXPECT_EQ(EINVAL, rpc::StreamClose(id));
  ASSERT_TRUE(client.WaitClosed());
  ASSERT_TRUE(received.WaitClosed());
  EXPECT_EQ(EINVAL, rpc::StreamWrite(id, rpc::IOBuf("late")));
  EXPECT_EQ(EINVAL, rpc::StreamWrite(server.service.accepted(), rpc::IOBuf("late")));
  for (StreamRecorder* r : {&client, &received}) {
    EXPECT_EQ(1, r->Read(&StreamRecorder::closed_));
    EXPECT_FALSE(r->overlapped_.load());
    EXPECT_FALSE(r->after_close_.load());
  }
}

TEST(Streams, BatchesHoldAtMostMessagesInBatch) {
  StreamServer server;
  server.service.options.messages_in_batch = 5;
  StreamRecorder& received = server.service.recorder;
  received.SetGate(false);  // messages pile up behind the first batch
  StreamRecorder client;
  rpc::StreamId id;
  ASSERT_EQ(0, OpenStream(server.address(), "accept", &client, &id));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, rpc::StreamWrite(id, rpc::IOBuf("m" + std::to_string(i))));
  received.SetGate(true);
  ASSERT_TRUE(received.WaitUntil([](const StreamRecorder& r) { return r.messages_.size() == 40; }));
  EXPECT_EQ(5u, received.Read(&StreamRecorder::max_batch_));
  EXPECT_EQ(0, rpc::StreamClose(id));
  ASSERT_TRUE(client.WaitClosed());
  ASSERT_TRUE(received.WaitClosed());
}

TEST(Streams, AFullWindowAnswersEagainAndGrowsToTheMaximum) {
  StreamServer server;
  StreamRecorder& reader = server.service.recorder;
  reader.SetGate(false);
  StreamRecorder client;
  rpc::StreamId id;
  ASSERT_EQ(0, OpenStream(server.address(), "accept", &client, &id));
  const std::string chunk(64 * 1024, 'w');
  constexpr size_t kMiB = 1024 * 1024;

  // Writes until the window is full, waiting `wait_ms` for room each time
  // it is; returns the bytes written.
  auto fill = [&](int wait_ms) {
    size_t written = 0;
    for (;;) {
      const int rc = rpc::StreamWrite(id, rpc::IOBuf(chunk));
      if (rc == 0) {
        written += chunk.size();
        continue;
      }
      EXPECT_EQ(EAGAIN, rc);
      timespec due;
      clock_gettime(CLOCK_REALTIME, &due);
      due.tv_nsec += long(wait_ms) * 1000000;
      due.tv_sec += due.tv_nsec / 1000000000;
      due.tv_nsec %= 1000000000;
      if (rpc::StreamWait(id, &due) == ETIMEDOUT) return written;
    }
  };
  // The reader consumes nothing: the window starts at 1 MiB (a write is
  // refused once the unconsumed bytes reach it).
  const size_t first = fill(200);
  EXPECT_GE(first, kMiB);
  EXPECT_LT(first, kMiB + chunk.size());

  // Once the reader keeps up with the full window, it grows to 2 MiB.
  reader.SetGate(true);
  ASSERT_EQ(0, rpc::StreamWait(id, nullptr));
  ASSERT_TRUE(reader.WaitUntil([&](const StreamRecorder& r) { return r.bytes_ == first; }));
  reader.SetGate(false);
  const size_t second = fill(300);
  EXPECT_GE(second, 2 * kMiB);
  EXPECT_LT(second, 2 * kMiB + chunk.size());

  reader.SetGate(true);
  EXPECT_EQ(0, rpc::StreamClose(id));
  ASSERT_TRUE(reader.WaitClosed());
  ASSERT_TRUE(client.WaitClosed());
  // Everything written before the close was delivered first.
  EXPECT_EQ(first + second, reader.Read(&StreamRecorder::bytes_));
  EXPECT_EQ(EINVAL, rpc::StreamWait(id, nullptr));
}

TEST(Streams, IdleTimeOutsComeEveryIdlePeriod) {
  StreamServer server;
  StreamRecorder client;
  rpc::StreamId id;
  ASSERT_EQ(0, OpenStream(server.address(), "accept", &client, &id, 0, 5000, /*idle_timeout_ms=*/100));
  ASSERT_TRUE(client.WaitUntil([](const StreamRecorder& r) { return r.idle_at_.size() >= 3; }));
  // A message puts the next one off.
  const auto before_message = std::chrono::steady_clock::now();
  ASSERT_EQ(0, rpc::StreamWrite(server.service.accepted(), rpc::IOBuf("ping")));
  ASSERT_TRUE(client.WaitUntil([&](const StreamRecorder& r) {
    return !r.messages_.empty() && r.idle_at_.back() > before_message;
  }));
  const auto idle = client.Read(&StreamRecorder::idle_at_);
  for (size_t i = 1; i < idle.size(); ++i) {
    EXPECT_GE(idle[i] - idle[i - 1], std::chrono::milliseconds(99)) << i;
  }
  EXPECT_EQ(0, rpc::StreamClose(id));
  ASSERT_TRUE(client.WaitClosed());
  ASSERT_TRUE(server.service.recorder.WaitClosed());
  EXPECT_FALSE(client.overlapped_.load());
  EXPECT_FALSE(client.after_close_.load());
}

TEST(Streams, OnClosedOnceHoweverAStreamEnds) {
  struct Case {
    const char* name;
    const char* mode;
    int call_error;                                  // of the opening call
    std::function<void(StreamServer&, rpc::StreamId)> end;  // ends an open stream
    bool server_closes_too;
  };
  const Case cases[] = {
      {"the server closes", "accept", 0,
       [](StreamServer& s, rpc::StreamId) { EXPECT_EQ(0, rpc::StreamClose(s.service.accepted())); }, true},
      {"the client closes", "accept", 0, [](StreamServer&, rpc::StreamId id) { EXPECT_EQ(0, rpc::StreamClose(id)); },
       true},
      {"the connection goes", "accept", 0, [](StreamServer& s, rpc::StreamId) { s.server.Stop(0), s.server.Join(); },
       true},
      {"the call fails after the accept", "accept_then_fail", 4711, nullptr, true},
      {"the server does not accept", "ignore", 0, nullptr, false},
      {"the method does not exist", "", rpc::ENOMETHOD, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer server;
    StreamRecorder client;
    rpc::StreamId id;
    int rc;
    if (std::string(c.name) == "the method does not exist") {
      rpc::Channel channel;
      ASSERT_EQ(0, channel.Init(server.address().c_str(), nullptr));
      rpc::Controller cntl;
      rpc::StreamOptions options;
      options.handler = &client;
      ASSERT_EQ(0, rpc::StreamCreate(&id, cntl, &options));
      EchoRequest request;
      EchoResponse response;
      orvo_rpc_test::MissingService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
      rc = cntl.ErrorCode();
    } else {
      rc = OpenStream(server.address(), c.mode, &client, &id, 2);
    }
    ASSERT_EQ(c.call_error, rc);
    if (c.end) c.end(server, id);
    ASSERT_TRUE(client.WaitClosed());
    if (c.server_closes_too) {
      ASSERT_TRUE(server.service.recorder.WaitClosed());
    }
    EXPECT_EQ(EINVAL, rpc::StreamWrite(id, rpc::IOBuf("x")));
    EXPECT_EQ(EINVAL, rpc::StreamClose(id));
    if (c.call_error != 0) {
      EXPECT_TRUE(client.Read(&StreamRecorder::messages_).empty());
    }
    // Nothing more comes (a second on_closed would come right after the
    // first, from the same queue).
    server.service.Release();
    server.server.Stop(0);
    server.server.Join();
    EXPECT_EQ(1, client.Read(&StreamRecorder::closed_));
    EXPECT_EQ(c.server_closes_too ? 1 : 0, server.service.recorder.Read(&StreamRecorder::closed_));
    EXPECT_FALSE(client.after_close_.load());
  }
}

TEST(Streams, JoinReturnsOnceAcceptedStreamsWereToldTheyClosed) {
  // The accepted streams' handler belongs to the service, which may die as
  // soon as the server has joined.
  auto server = std::make_unique<StreamServer>();
  StreamRecorder client;
  rpc::StreamId id;
  ASSERT_EQ(0, OpenStream(server->address(), "accept", &client, &id));
  server->server.Stop(0);
  server->server.Join();
  EXPECT_EQ(1, server->service.recorder.Read(&StreamRecorder::closed_));
  server.reset();
  ASSERT_TRUE(client.WaitClosed());
}

TEST(Streams, ACallThatTimesOutBeforeTheAcceptEndsBothSides) {
  StreamServer server;
  StreamRecorder client;
  rpc::StreamId id;
  EXPECT_EQ(rpc::ERPCTIMEDOUT, OpenStream(server.address(), "accept_and_hold", &client, &id, 1, 200));
  ASSERT_TRUE(client.WaitClosed());
  // The server answers late; its accepted stream finds no end at the client
  // and is reset.
  server.service.Release();
  ASSERT_TRUE(server.service.recorder.WaitClosed());
  EXPECT_EQ(1, client.Read(&StreamRecorder::closed_));
}

// The stream part of the protocol, byte for byte from the layout, against a
// hand-written server.
TEST(Streams, WireFormatAgainstAHandWrittenServer) {
  orvo_rpc_test::RawListener listener;
  StreamRecorder client;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;
  std::thread caller([&] { EXPECT_EQ(0, OpenStream(listener.address(), "", &client, &id)); });
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  const std::string request = orvo_rpc_test::ReadFrame(fd);
  ASSERT_FALSE(request.empty());
  wire::RpcMeta meta;
  ASSERT_TRUE(meta.ParseFromString(request.substr(12, orvo_rpc_test::ReadU32(request, 8))));
  ASSERT_TRUE(meta.has_stream_settings());
  const int64_t client_stream = meta.stream_settings().stream_id();
  EXPECT_TRUE(meta.stream_settings().need_feedback());

  // Answer with our stream 9 and send a message at once.
  wire::RpcMeta answer;
  answer.set_correlation_id(meta.correlation_id());
  answer.mutable_response()->set_error_code(0);
  answer.mutable_stream_settings()->set_stream_id(9);
  answer.mutable_stream_settings()->set_need_feedback(true);
  wire::StreamFrameMeta data;
  data.set_stream_id(client_stream);
  data.set_source_stream_id(9);
  data.set_frame_type(wire::FRAME_TYPE_DATA);
  ASSERT_TRUE(orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(answer.SerializeAsString(), "") +
                                             orvo_rpc_test::MakeFrame(data.SerializeAsString(), "hi", "STRM")));
  caller.join();
  ASSERT_EQ(static_cast<rpc::StreamId>(client_stream), id);
  ASSERT_TRUE(client.WaitUntil([](const StreamRecorder& r) { return r.messages_.size() == 1; }));
  EXPECT_EQ("hi", client.Read(&StreamRecorder::messages_)[0]);

  // Frames from the client, each addressed to stream 9 from the client's
  // stream: feedback for "hi" (2 bytes), then "yo", then CLOSE.
  auto read_stream_frame = [&](std::string* payload) {
    wire::StreamFrameMeta m;
    const std::string frame = orvo_rpc_test::ReadFrame(fd);
    EXPECT_EQ("STRM", frame.substr(0, 4));
    if (frame.size() < 12) return m;
    const uint32_t meta_size = orvo_rpc_test::ReadU32(frame, 8);
    EXPECT_TRUE(m.ParseFromString(frame.substr(12, meta_size)));
    EXPECT_EQ(9, m.stream_id());
    EXPECT_EQ(client_stream, m.source_stream_id());
    *payload = frame.substr(12 + meta_size);
    return m;
  };
  std::string payload;
  const wire::StreamFrameMeta feedback = read_stream_frame(&payload);
  EXPECT_EQ(wire::FRAME_TYPE_FEEDBACK, feedback.frame_type());
  EXPECT_EQ(2, feedback.feedback().consumed_size());
  ASSERT_EQ(0, rpc::StreamWrite(id, rpc::IOBuf("yo")));
  ASSERT_EQ(0, rpc::StreamClose(id));
  EXPECT_EQ(wire::FRAME_TYPE_DATA, read_stream_frame(&payload).frame_type());
  EXPECT_EQ("yo", payload);
  EXPECT_EQ(wire::FRAME_TYPE_CLOSE, read_stream_frame(&payload).frame_type());
  ASSERT_TRUE(client.WaitClosed());

  // A frame for a stream the peer does not have is answered with RST to
  // its source.
  data.set_stream_id(int64_t(1) << 40);
  data.set_source_stream_id(77);
  ASSERT_TRUE(orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(data.SerializeAsString(), "?", "STRM")));
  const std::string reset = orvo_rpc_test::ReadFrame(fd);
  ASSERT_FALSE(reset.empty());
  wire::StreamFrameMeta r;
  ASSERT_TRUE(r.ParseFromString(reset.substr(12, orvo_rpc_test::ReadU32(reset, 8))));
  EXPECT_EQ(77, r.stream_id());
  EXPECT_EQ(wire::FRAME_TYPE_RST, r.frame_type());
  ::close(fd);
}
