// Where handlers and completions run: on a worker, or, for a call or an
// answer that comes alone on its I/O lane, on the I/O thread that read it,
// which loses its lane to a standby thread when it holds it too long; a
// handler that blocks holds up no other connection, and a caller blocked in
// a synchronous call is woken even when every worker is busy. New
// connections are read on lanes of their own until they completed a
// request; the server's own work goes on whatever those lanes do, and a
// request the server has not read is not held against its peer.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/server_impl.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;

namespace {

// Collects the RPC layer's log lines while it lives.
class LogCapture {
 public:
  LogCapture() { rpc::SetLogHandler(&Handle); }
  ~LogCapture() { rpc::SetLogHandler(nullptr); }
  // Waits until a line containing `part` was logged.
  static bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return LinesLocked(part) > 0; });
  }
  // The numbers that follow `prefix` in the lines logged that contain
  // `part`, summed.
  static int64_t Sum(const std::string& prefix, const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t sum = 0;
    for (const auto& line : lines_) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos && line.find(part) != std::string::npos) {
        sum += std::atoll(line.c_str() + at + prefix.size());
      }
    }
    return sum;
  }
  // Whether a line containing `part` was logged.
  static bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    return LinesLocked(part) > 0;
  }

 private:
  static size_t LinesLocked(const std::string& part) {
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
  static void Handle(rpc::LogLevel, const char*, int, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
    cv_.notify_all();
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::vector<std::string> lines_;
};

// Holds every lane that reads new connections busy (a task that blocks on
// each) until released, or until it goes.
class NewcomerLanesHeld {
 public:
  NewcomerLanesHeld() : freed_(release_.get_future().share()) {
    namespace detail = dovex::orvo::rpc::detail;
    for (boost::asio::io_context* lane : detail::Runtime::Get().lanes(detail::LaneKind::kNewcomers).All()) {
      std::promise<void> entered;
      boost::asio::post(*lane, [&entered, freed = freed_] {
        entered.set_value();
        freed.wait();
      });
      entered.get_future().wait();
    }
  }
  ~NewcomerLanesHeld() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  const std::shared_future<void> freed_;
  bool released_ = false;
};

// Calls Echo over `channel` with `message` in `mode` ("" echoes).
void CallEcho(rpc::Channel& channel, const std::string& message, rpc::Controller* cntl, EchoResponse* response,
              google::protobuf::Closure* done, const std::string& mode = "") {
  EchoRequest request;
  request.set_message(message);
  request.set_mode(mode);
  orvo_rpc_test::EchoService_Stub(&channel).Echo(cntl, &request, response, done);
}

// Expects `count` echoes over `channel`, one after another, answered.
void ExpectEchoesAnswered(rpc::Channel& channel, int count) {
  for (int i = 0; i < count; ++i) {
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(channel, "again", &cntl, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << i << ": " << cntl.ErrorText();
    EXPECT_EQ("again", response.message());
  }
}

// An echo call in flight, then what it was answered.
struct EchoInFlight {
  void Start(rpc::Channel& channel, const std::string& message, const std::string& mode = "") {
    CallEcho(channel, message, &cntl, &response, rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &done), mode);
  }
  // How many times it was answered so far.
  int answered() {
    std::lock_guard<std::mutex> lock(done.mu);
    return done.finished;
  }
  orvo_rpc_test::AsyncWaiter done;
  rpc::Controller cntl;
  EchoResponse response;
};

// The frame of an echo call of `request`.
std::string EchoCallFrame(int64_t correlation_id, const EchoRequest& request) {
  return orvo_rpc_test::EchoCallFrame("Echo", correlation_id, request.SerializeAsString());
}

// What arrives on `fd` up to and with `marker` (what came when it did not
// within 30 s).
std::string ReadThrough(int fd, const std::string& marker) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
    text += orvo_rpc_test::ReadBytes(fd, 1, 1000);
  }
  return text;
}

// What the server's status page says of where its connections are read,
// asked over a connection kept open: once it has had a page, it is read
// where established peers are, so it is answered while the newcomers'
// lanes are held.
class LanesPage {
 public:
  explicit LanesPage(const rpc::EndPoint& server) : fd_(orvo_rpc_test::ConnectTo(server)) { OnNewcomersLanes(); }
  ~LanesPage() { ::close(fd_); }
  LanesPage(const LanesPage&) = delete;
  LanesPage& operator=(const LanesPage&) = delete;

  // The connections read on the newcomers' lanes (its own not among them
  // once it has had a page); -1 when no page came.
  int OnNewcomersLanes() {
    if (!orvo_rpc_test::SendAll(fd_, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n")) return -1;
    std::string page = ReadThrough(fd_, "\r\n\r\n");
    const size_t length_at = page.find("Content-Length: ");
    if (length_at == std::string::npos) return -1;
    const size_t body_at = page.find("\r\n\r\n") + 4;
    const size_t length = std::stoul(page.substr(length_at + 16));
    if (page.size() < body_at + length) page += orvo_rpc_test::ReadBytes(fd_, body_at + length - page.size());
    const std::string kLine = "connections read on the newcomers' threads (new, a large frame or an HTTP request under way): ";
    const size_t at = page.find(kLine);
    return at == std::string::npos ? -1 : std::stoi(page.substr(at + kLine.size()));
  }
  // Waits until `count` connections are read on the newcomers' lanes.
  bool Await(int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (OnNewcomersLanes() != count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OnNewcomersLanes() == count;
  }

 private:
  const int fd_;
};

// Whether nothing came back on `fd` so far.
bool NothingArrived(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

rpc::ChannelOptions ChannelOptionsOfType(const char* type, int timeout_ms = 5000) {
  rpc::ChannelOptions options;
  options.connection_type = type;
  options.timeout_ms = timeout_ms;
  return options;
}

}  // namespace

TEST(HandlerThreads, ABlockedHandlerHoldsUpNoOtherConnectionAndIsLogged) {
  LogCapture log;
  orvo_rpc_test::TestServer server;
  rpc::Channel blocked_channel;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single");
  ASSERT_EQ(0, blocked_channel.Init(server.address().c_str(), &single));
  orvo_rpc_test::AsyncWaiter finished;
  rpc::Controller blocked_cntl;
  EchoRequest blocked_request;
  blocked_request.set_mode("block");
  blocked_request.set_message("blocked");
  EchoResponse blocked_response;
  orvo_rpc_test::EchoService_Stub(&blocked_channel)
      .Echo(&blocked_cntl, &blocked_request, &blocked_response,
            rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &finished));
  ASSERT_TRUE(server.service.WaitBlocked(1));

  // Connections are spread over every I/O lane once their first request is
  // in, so one of them shares the blocked call's: each is served all the
  // same.
  const rpc::ChannelOptions short_type = ChannelOptionsOfType("short");
  for (int i = 0; i < 8; ++i) {
    rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &short_type));
    rpc::Controller cntl;
    EchoRequest request;
    request.set_message("free");
    EchoResponse response;
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << i << ": " << cntl.ErrorText();
    EXPECT_EQ("free", response.message());
  }
  server.service.ReleaseBlocked();
  ASSERT_TRUE(finished.Wait(1));
  EXPECT_FALSE(blocked_cntl.Failed()) << blocked_cntl.ErrorText();
  EXPECT_EQ("blocked", blocked_response.message());

  // A handler that keeps its worker for 150 ms is logged.
  rpc::Controller cntl;
  EchoRequest request;
  request.set_mode("sleep");
  request.set_code(150);
  EchoResponse response;
  orvo_rpc_test::EchoService_Stub(&blocked_channel).Echo(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_TRUE(LogCapture::WaitFor("the handler of orvo_rpc_test.EchoService.Echo held an RPC worker for"));
}

// Peers that open connections and never finish a request keep the lanes
// that read new connections busy (here they are blocked outright): a peer
// that completed a request is read elsewhere, and its calls go on. A new
// connection is served once those lanes are free again.
TEST(HandlerThreads, APeerThatCompletedARequestIsNotReadWhereNewConnectionsAre) {
  orvo_rpc_test::TestServer server;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single", 60000);
  rpc::Channel established;
  ASSERT_EQ(0, established.Init(server.address().c_str(), &single));
  {
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(established, "first", &cntl, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }

  NewcomerLanesHeld held;

  const rpc::ChannelOptions short_type = ChannelOptionsOfType("short", 60000);
  rpc::Channel newcomer;
  ASSERT_EQ(0, newcomer.Init(server.address().c_str(), &short_type));
  EchoInFlight first;
  first.Start(newcomer, "new");
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 3));
  EXPECT_EQ(0, first.answered()) << "a new connection was read off its lane";
  held.Release();
  ASSERT_TRUE(first.done.Wait(1));
  EXPECT_FALSE(first.cntl.Failed()) << first.cntl.ErrorText();
  EXPECT_EQ("new", first.response.message());
}

// A peer that completed a call and then sends a frame larger than
// kEstablishedFrameBytes (within a read buffer, or larger) is read on the
// lanes of new connections again: with those held, its large call waits
// unread while an established peer's calls go on. So a peer cannot bring a
// flood of large frames, begun and abandoned, to where established peers'
// small calls are read by completing one call first.
TEST(HandlerThreads, ALargeFrameIsReadWhereNewConnectionsAre) {
  orvo_rpc_test::TestServer server;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single", 60000);
  rpc::Channel established;
  ASSERT_EQ(0, established.Init(server.address().c_str(), &single));
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 1));
  LanesPage lanes(server.server.listen_address());
  for (const size_t size : {size_t(32) << 10, size_t(256) << 10}) {
    SCOPED_TRACE("a frame of " + std::to_string(size) + " bytes");
    rpc::ChannelOptions single_of_its_own = single;  // not the established peer's connection
    single_of_its_own.connection_group = "sender " + std::to_string(size);
    rpc::Channel sender;
    ASSERT_EQ(0, sender.Init(server.address().c_str(), &single_of_its_own));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(sender, 1));
    ASSERT_TRUE(lanes.Await(0));

    NewcomerLanesHeld held;
    const std::string bulk(size, 'x');
    EchoInFlight large;
    large.Start(sender, bulk);
    ASSERT_TRUE(lanes.Await(1)) << "a large frame was read where established peers' calls are";
    ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 3));
    EXPECT_EQ(0, large.answered()) << "a large frame was read on a held lane";
    held.Release();
    ASSERT_TRUE(large.done.Wait(1));
    EXPECT_FALSE(large.cntl.Failed()) << large.cntl.ErrorText();
    EXPECT_EQ(bulk, large.response.message());
    // Its small calls go on.
    ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(sender, 2));
  }
}

// The same while the server's write to the peer waits for room: the peer
// leaves a large answer unread, then begins a large frame.
TEST(HandlerThreads, ALargeFrameIsReadWhereNewConnectionsAreWhileAWriteWaits) {
  orvo_rpc_test::TestServer server;
  const rpc::EndPoint address = server.server.listen_address();
  rpc::Channel established;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single", 60000);
  ASSERT_EQ(0, established.Init(server.address().c_str(), &single));
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 1));
  const int sender = orvo_rpc_test::ConnectTo(address, /*buffer_size=*/4096);
  ASSERT_GE(sender, 0);
  EchoRequest small;
  small.set_message("first");
  ASSERT_TRUE(orvo_rpc_test::SendAll(sender, EchoCallFrame(1, small)));
  ASSERT_FALSE(orvo_rpc_test::ReadFrame(sender).empty());
  // An answer of 32 MiB, more than the sockets between them take: what they
  // do not is held unsent, and the server's write waits for room.
  EchoRequest large_answer;
  large_answer.set_mode("size");
  large_answer.set_code(32 << 20);
  ASSERT_TRUE(orvo_rpc_test::SendAll(sender, EchoCallFrame(2, large_answer)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (orvo_rpc_test::HeldForPeers(address) < (int64_t(16) << 20) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(orvo_rpc_test::HeldForPeers(address), int64_t(16) << 20);
  LanesPage lanes(address);
  ASSERT_TRUE(lanes.Await(0));  // the status pages' connections gone

  NewcomerLanesHeld held;
  EchoRequest bulk;
  bulk.set_message(std::string(1 << 20, 'x'));
  const std::string frame = EchoCallFrame(3, bulk);
  ASSERT_TRUE(orvo_rpc_test::SendAll(sender, frame.substr(0, 8192)));  // its header and a little more
  ASSERT_TRUE(lanes.Await(1)) << "a large frame was read where established peers' calls are";
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 3));
  held.Release();
  ::close(sender);
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 1));
}

// A peer that speaks HTTP and keeps its connection once a page was
// answered (an operator, a supervisor) asks again where established peers
// are: with the lanes of new connections held, its pages are answered. A
// request of it that is still under way after a read, here a body, is read
// on the lanes of new connections: it waits unread while an established
// peer's calls go on, and is answered once the lanes are free.
TEST(HandlerThreads, AKeptHttpPeersPagesAreReadBesideTheNodesAndItsBodiesWhereNewConnectionsAre) {
  orvo_rpc_test::TestServer server;
  rpc::Channel established;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single", 60000);
  ASSERT_EQ(0, established.Init(server.address().c_str(), &single));
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 1));
  const int http = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_GE(http, 0);
  ASSERT_TRUE(orvo_rpc_test::SendAll(http, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_NE(std::string::npos, ReadThrough(http, "\r\n\r\nOK").find("\r\n\r\nOK"));
  LanesPage lanes(server.server.listen_address());

  NewcomerLanesHeld held;
  ASSERT_TRUE(orvo_rpc_test::SendAll(http, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_NE(std::string::npos, ReadThrough(http, "\r\n\r\nOK").find("\r\n\r\nOK"))
      << "a kept HTTP peer's page waited for the newcomers' lanes";
  const std::string body(60000, 'b');
  ASSERT_TRUE(orvo_rpc_test::SendAll(http, "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(lanes.Await(1)) << "an HTTP body was read where established peers' calls are";
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 3));
  EXPECT_TRUE(NothingArrived(http)) << "an HTTP request was read on a held lane";
  held.Release();
  EXPECT_EQ(0u, ReadThrough(http, "\r\n\r\n").find("HTTP/1.1 405 Method Not Allowed\r\n"));
  ::close(http);
}

// Kept HTTP connections are read where established peers are a few at a
// time: past the server's few places there, a crowd of them asks where new
// connections are, while an operator that kept its connection before the
// crowd came keeps its place and is answered with those lanes held. The
// crowd's places come back as it closes, to the next kept connection.
TEST(HandlerThreads, ACrowdOfKeptHttpConnectionsTakesAFewPlacesBesideTheNodes) {
  namespace detail = dovex::orvo::rpc::detail;
  constexpr int kPlaces = detail::ServerImpl::kEstablishedHttpPlaces;
  orvo_rpc_test::TestServer server;
  const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  // A connection that has had a page answered.
  const auto kept = [&] {
    const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
    EXPECT_TRUE(fd >= 0 && orvo_rpc_test::SendAll(fd, health));
    EXPECT_NE(std::string::npos, ReadThrough(fd, "\r\n\r\nOK").find("\r\n\r\nOK"));
    return fd;
  };
  const int operator_fd = kept();
  LanesPage lanes(server.server.listen_address());  // the second place
  std::vector<int> crowd;
  for (int i = 0; i < 2 * kPlaces; ++i) crowd.push_back(kept());
  ASSERT_TRUE(lanes.Await(int(crowd.size()) + 2 - kPlaces)) << "a crowd of kept HTTP connections was read beside the nodes";

  {
    NewcomerLanesHeld held;
    ASSERT_TRUE(orvo_rpc_test::SendAll(operator_fd, health));
    ASSERT_NE(std::string::npos, ReadThrough(operator_fd, "\r\n\r\nOK").find("\r\n\r\nOK"))
        << "an operator's page waited behind the crowd for the newcomers' lanes";
  }
  for (int fd : crowd) ::close(fd);
  ASSERT_TRUE(lanes.Await(0));
  const int next = kept();
  NewcomerLanesHeld held;
  ASSERT_TRUE(orvo_rpc_test::SendAll(next, health));
  EXPECT_NE(std::string::npos, ReadThrough(next, "\r\n\r\nOK").find("\r\n\r\nOK"))
      << "the places of a crowd that closed were not given back";
  held.Release();
  ::close(next);
  ::close(operator_fd);
}

// A request whose bytes wait in the socket because the server does not read
// them (here every lane of new connections is held) is not owed by its
// peer: it is not closed when request_read_timeout_ms passes, while silent
// connections are, and is answered once the server reads it. Its request
// comes after a sweep found it overdue, before its close could run on its
// lane: the close looks again there.
TEST(HandlerThreads, ARequestTheServerHasNotReadYetIsNotClosedAsOwed) {
  LogCapture log;
  rpc::ServerOptions options;
  options.request_read_timeout_ms = 500;
  orvo_rpc_test::TestServer server(options);
  const rpc::EndPoint address = server.server.listen_address();
  LanesPage lanes(address);
  // All accepted before the lanes are held (they accept too). The sender's
  // time runs first; then the silent one's, then that of a request begun on
  // an established lane, the one lane still read, the first to close.
  const int sender = orvo_rpc_test::ConnectTo(address);
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(lanes.Await(1));
  const int silent = orvo_rpc_test::ConnectTo(address);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(lanes.Await(2));
  const int unfinished = orvo_rpc_test::ConnectTo(address);
  ASSERT_GE(unfinished, 0);
  EchoRequest request;
  request.set_message("waited");
  const std::string call = EchoCallFrame(1, request);
  ASSERT_TRUE(orvo_rpc_test::SendAll(unfinished, call));
  ASSERT_FALSE(orvo_rpc_test::ReadFrame(unfinished).empty());
  ASSERT_TRUE(lanes.Await(2));
  NewcomerLanesHeld held;
  ASSERT_TRUE(orvo_rpc_test::SendAll(unfinished, call.substr(0, call.size() / 2)));
  // Once it is closed, a sweep has found the sender overdue as well.
  ASSERT_TRUE(orvo_rpc_test::ReadUntilClosed(unfinished, nullptr, 30000));
  ::close(unfinished);
  ASSERT_TRUE(orvo_rpc_test::SendAll(sender, call));
  EXPECT_TRUE(NothingArrived(sender)) << "the sender was closed, or answered on a held lane";
  held.Release();
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(silent, nullptr, 30000)) << "the silent connection stayed";
  ::close(silent);
  const std::string answer = orvo_rpc_test::ReadFrame(sender);
  ASSERT_FALSE(answer.empty()) << "no answer";
  wire::RpcMeta meta;
  ASSERT_TRUE(meta.ParseFromString(answer.substr(12, orvo_rpc_test::ReadU32(answer, 8))));
  EXPECT_EQ(0, meta.response().error_code()) << meta.response().error_text();
  ::close(sender);
  // The lines count the two that closed, not the sender.
  const auto closed = [] { return LogCapture::Sum("closed ", "with no complete request within 500 ms"); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (closed() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closed(), 2);
}

// The server's own timers and its stop go on while every lane that reads
// new connections is held: an idle connection is closed, an established
// peer's calls are answered meanwhile, and the server stops.
TEST(HandlerThreads, TheServersOwnWorkGoesOnWhileTheNewcomersLanesAreHeld) {
  rpc::ServerOptions options;
  options.idle_timeout_sec = 1;
  orvo_rpc_test::TestServer server(options);
  // An established peer that never idles: a call of its own is held.
  const rpc::ChannelOptions single = ChannelOptionsOfType("single", 600000);
  rpc::Channel established;
  ASSERT_EQ(0, established.Init(server.address().c_str(), &single));
  EchoInFlight held;
  held.Start(established, "held", "hold");
  ASSERT_TRUE(server.service.WaitHeld(1));
  // A peer that completes a call and then rests.
  const int resting = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_GE(resting, 0);
  EchoRequest request;
  request.set_message("rest");
  ASSERT_TRUE(orvo_rpc_test::SendAll(resting, EchoCallFrame(1, request)));
  ASSERT_FALSE(orvo_rpc_test::ReadFrame(resting).empty());

  NewcomerLanesHeld lanes;
  ASSERT_NO_FATAL_FAILURE(ExpectEchoesAnswered(established, 3));
  // Closed by the idle sweep (the deadline only guards against a hang).
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(resting, nullptr, 60000)) << "the idle connection is still open";
  ::close(resting);
  std::promise<void> stopped;
  std::thread stopper([&] {
    server.server.Stop(0);
    stopped.set_value();
  });
  EXPECT_EQ(std::future_status::ready, stopped.get_future().wait_for(std::chrono::seconds(60)))
      << "the server's stop waited for the newcomers' lanes";
  lanes.Release();
  stopper.join();
  server.service.StopHolding();
  ASSERT_TRUE(held.done.Wait(1));
}

// A fake server that collects `expected` requests over any number of
// connections before it answers them all: while it waits, every handler that
// called it is blocked in its synchronous call.
void AnswerOnceAllArrived(orvo_rpc_test::RawListener* listener, int expected) {
  std::vector<int> fds;
  std::map<int, std::vector<int64_t>> calls_by_fd;
  int got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < expected && std::chrono::steady_clock::now() < deadline) {
    const int accepted = listener->Accept(fds.empty() ? 100 : 0);
    if (accepted >= 0) {
      fds.push_back(accepted);
      continue;
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    if (polls.empty() || ::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (const pollfd& p : polls) {
      if ((p.revents & POLLIN) == 0) continue;
      const std::string frame = orvo_rpc_test::ReadFrame(p.fd);
      if (frame.empty()) continue;
      wire::RpcMeta meta;
      meta.ParseFromString(frame.substr(12, orvo_rpc_test::ReadU32(frame, 8)));
      calls_by_fd[p.fd].push_back(meta.correlation_id());
      ++got;
    }
  }
  EchoResponse answer;
  answer.set_message("inner");
  for (const auto& [fd, ids] : calls_by_fd) {
    for (int64_t id : ids) {
      wire::RpcMeta meta;
      meta.set_correlation_id(id);
      meta.mutable_response()->set_error_code(0);
      orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(meta.SerializeAsString(), answer.SerializeAsString()));
    }
  }
  for (int fd : fds) ::close(fd);
}

TEST(HandlerThreads, SynchronousCallsFromEveryWorkerAreWoken) {
  // As many handlers as there are workers make a synchronous call each, so
  // no worker is free when their answers arrive.
  const int workers = rpc::FLAGS_bthread_concurrency;
  orvo_rpc_test::RawListener inner;
  std::thread fake([&] { AnswerOnceAllArrived(&inner, workers); });
  orvo_rpc_test::TestServer server;
  rpc::Channel channel;
  rpc::ChannelOptions options = ChannelOptionsOfType("single");
  options.timeout_ms = 30000;
  ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
  orvo_rpc_test::AsyncWaiter finished;
  std::vector<rpc::Controller> cntls(workers);
  std::vector<EchoRequest> requests(workers);
  std::vector<EchoResponse> responses(workers);
  for (int i = 0; i < workers; ++i) {
    requests[i].set_mode("nested");
    requests[i].set_message(inner.address());
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntls[i], &requests[i], &responses[i],
                                                   rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &finished));
  }
  fake.join();
  ASSERT_TRUE(finished.Wait(workers));
  for (int i = 0; i < workers; ++i) {
    EXPECT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
    EXPECT_EQ("inner", responses[i].message());
  }
}

// A call that comes alone may be served, and an answer that comes alone
// completed, on the I/O thread that read it. Either may wait for what comes
// next on its own connection: a handler blocked until a later call of its
// connection is answered, a completion that makes a synchronous call over
// the connection its answer came on.
TEST(HandlerThreads, WorkThatWaitsForItsOwnConnectionGoesOn) {
  orvo_rpc_test::TestServer server;
  rpc::Channel channel;
  const rpc::ChannelOptions single = ChannelOptionsOfType("single");
  ASSERT_EQ(0, channel.Init(server.address().c_str(), &single));

  orvo_rpc_test::AsyncWaiter finished;
  rpc::Controller blocked_cntl;
  EchoRequest blocked_request;
  blocked_request.set_mode("block");
  EchoResponse blocked_response;
  orvo_rpc_test::EchoService_Stub(&channel).Echo(
      &blocked_cntl, &blocked_request, &blocked_response,
      rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &finished));
  ASSERT_TRUE(server.service.WaitBlocked(1));
  {
    rpc::Controller cntl;
    EchoRequest request;
    request.set_message("beside the blocked one");
    EchoResponse response;
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("beside the blocked one", response.message());
  }
  server.service.ReleaseBlocked();
  ASSERT_TRUE(finished.Wait(1));
  EXPECT_FALSE(blocked_cntl.Failed()) << blocked_cntl.ErrorText();

  struct CallsAgain {
    rpc::Channel* channel = nullptr;
    orvo_rpc_test::AsyncWaiter* waiter = nullptr;
    rpc::Controller cntl, again_cntl;
    EchoRequest request;
    EchoResponse response, again_response;
    void Done() {
      EchoRequest again;
      again.set_message("again");
      orvo_rpc_test::EchoService_Stub(channel).Echo(&again_cntl, &again, &again_response, nullptr);
      waiter->Done();
    }
  };
  CallsAgain call;
  call.channel = &channel;
  call.waiter = &finished;
  call.request.set_message("first");
  orvo_rpc_test::EchoService_Stub(&channel).Echo(&call.cntl, &call.request, &call.response,
                                                 rpc::NewCallback(&CallsAgain::Done, &call));
  ASSERT_TRUE(finished.Wait(2));
  EXPECT_FALSE(call.cntl.Failed()) << call.cntl.ErrorText();
  EXPECT_FALSE(call.again_cntl.Failed()) << call.again_cntl.ErrorText();
  EXPECT_EQ("again", call.again_response.message());
}
