// The pass (ReadPass): past the held-bytes bounds one connection at a time
// reads on to the end of its request, and keeps the pass until that request
// has left the held bytes; each connection's request time-out runs on its
// own progress, whoever holds the pass. The server runs in a process of its
// own (test_server_main.cc); the peers are this process, on loopback
// addresses of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo.pb.h"
#include "occurrences.h"
#include "rpc/detail/frame_reader.h"
#include "rpc/detail/held_bytes.h"
#include "rpc/detail/parsed_size.h"
#include "rpc/detail/read_pass.h"
#include "rpc_meta.pb.h"
#include "server_process.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using Clock = std::chrono::steady_clock;
using dovex::orvo::testing::Occurrences;
using orvo_rpc_test::BegunCall;
using orvo_rpc_test::ServerProcess;

namespace {

// An echo call of `mode` (and `code`) whose body is `body` bytes.
std::string EchoCallOfBody(int64_t correlation_id, size_t body, const std::string& mode, int code = 0) {
  orvo_rpc_test::EchoRequest request;
  request.set_mode(mode);
  request.set_code(code);
  const size_t meta = orvo_rpc_test::EchoCallFrame("Echo", correlation_id, "").size() - 12;
  // The message's length takes a byte more or less as it grows.
  for (size_t message = body - meta - request.ByteSizeLong() - 2, tries = 0; tries < 8; ++tries) {
    request.set_message(std::string(message, 'b'));
    const size_t total = meta + request.ByteSizeLong();
    if (total == body) break;
    message = total > body ? message - (total - body) : message + (body - total);
  }
  return orvo_rpc_test::EchoCallFrame("Echo", correlation_id, request.SerializeAsString());
}

// A call of `items` empty items for a handler of `mode` (and `code`), and
// what its request takes once parsed: far more than its bytes.
struct ItemsCall {
  ItemsCall(int64_t correlation_id, int items, const std::string& mode, int code = 0) {
    orvo_rpc_test::ItemsRequest request;
    for (int i = 0; i < items; ++i) request.add_items();
    request.set_mode(mode);
    request.set_code(code);
    const std::string payload = request.SerializeAsString();
    payload_bytes = int64_t(payload.size());
    parsed = rpc::detail::ParsedBytes(rpc::detail::ShapeOf(orvo_rpc_test::ItemsRequest::descriptor()),
                                      payload.data(), payload.size(), std::numeric_limits<int64_t>::max());
    frame = orvo_rpc_test::EchoCallFrame("Items", correlation_id, payload);
  }
  std::string frame;
  int64_t payload_bytes = 0;
  int64_t parsed = 0;
};

// A connection from `source` sending its bytes as fast as the server reads
// them, and reading what comes back unless it `never_reads` (its receive
// buffer then at its smallest); `send_buffer` > 0 sets its send buffer.
// None of its calls blocks.
struct Peer {
  Peer(const char* source, const rpc::EndPoint& server, std::string bytes, bool never_reads = false,
       int send_buffer = 0)
      : fd(orvo_rpc_test::ConnectFrom(source, server, never_reads ? 1 : 0, send_buffer)),
        out(std::move(bytes)),
        reads(!never_reads) {
    EXPECT_GE(fd, 0) << source;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends what it may of its bytes, up to `upto` of them (all by default),
  // and takes what came.
  void Pump(size_t upto = std::string::npos) {
    const size_t end = std::min(upto, out.size());
    while (!closed && sent < end) {
      const ssize_t n = ::send(fd, out.data() + sent, end - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    char buf[64 << 10];
    ssize_t n;
    if (!reads) {
      // Its closing, with nothing taken.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed = true;
      return;
    }
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) in.append(buf, size_t(n));
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
  }
  // The metas of the whole answers that came, in order.
  std::vector<wire::RpcMeta> Answers() const {
    std::vector<wire::RpcMeta> metas;
    for (size_t at = 0; in.size() >= at + 12 && in.size() >= at + 12 + orvo_rpc_test::ReadU32(in, at + 4);
         at += 12 + orvo_rpc_test::ReadU32(in, at + 4)) {
      if (!metas.emplace_back().ParseFromString(in.substr(at + 12, orvo_rpc_test::ReadU32(in, at + 8)))) {
        metas.pop_back();
        break;
      }
    }
    return metas;
  }
  // Whether a whole answer came; its meta then.
  bool Answered(wire::RpcMeta* meta = nullptr) const {
    const std::vector<wire::RpcMeta> answers = Answers();
    if (answers.empty()) return false;
    if (meta != nullptr) *meta = answers.front();
    return true;
  }

  const int fd;
  std::string out;
  const bool reads;
  size_t sent = 0;
  std::string in;
  bool closed = false;  // by the server
};

// Waits, pumping `peers`, until the server holds `bytes` for its peers or
// more; false when it did not within a minute.
bool AwaitHeld(const rpc::EndPoint& server, int64_t bytes, const std::vector<Peer*>& peers,
               size_t held_back = 0) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < end) {
    for (Peer* peer : peers) peer->Pump(peer->out.size() - held_back);
    if (orvo_rpc_test::HeldForPeers(server) >= bytes) return true;
  }
  return false;
}

// What the server logs as it closes the pass's holder for its pace.
constexpr char kLaggard[] = "read past the held-bytes bounds while others waited, came";

// One case of what holds the pass while a whole request waits in line for
// it and an unfinished one waits, its peer sending nothing more.
struct PassHolder {
  const char* name;
  // Peers that send the start of a large request at once, then a byte at a
  // time; else a call whose handler holds its request.
  bool tricklers;
};

class ATimeOutRunsOnTheConnectionsOwnProgress : public ::testing::TestWithParam<PassHolder> {};

// Tricklers take the pass in turn (each closed two or three seconds after it
// took it, as its request comes too slowly), or a call whose handler holds
// its request keeps it. Meanwhile the unfinished request is closed by its own
// time-out: its peer has sent nothing more, and while it waits for the pass
// (in line behind the tricklers, its address the heaviest, or out of line,
// nothing of its request waiting) the holder does not stop its clock, as
// the server is not busy with the holder's request. The whole request's clock
// stops while the server is: it is read in its turn, before the tricklers
// that came first (its address the lightest), and answered, not closed.
TEST_P(ATimeOutRunsOnTheConnectionsOwnProgress, WhoeverHoldsThePass) {
  constexpr int kTimeOutMs = 5000;
  const bool tricklers = GetParam().tricklers;
  // Beside tricklers, small enough that the totals count the unfinished
  // request (they count a connection up to a step, a sixteenth of what it
  // holds, more) within less than kReadyBytes of what was read of it.
  const int64_t kBound = tricklers ? (248 << 10) : (1 << 20);
  constexpr size_t kLargeBody = 4 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(kLargeBody), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=" + std::to_string(kTimeOutMs)});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();

  // Read under the bound before the tricklers come (so that it never takes
  // the pass itself, whoever else holds bytes meanwhile), past it with the
  // tricklers' first reads alone: their bytes keep waiting, so one of them
  // is always ready for the pass, not read while the bound has room as a
  // holder goes. Its peer sends more once they are here: it waits in line,
  // its address heavier than theirs. Read all but less than kReadyBytes
  // before they come (the totals count it and the least room its next read
  // takes): what it has left is too little for it to ask for the pass as
  // they pass the bound, and take it while it is free.
  const size_t kReadFirst = size_t(kBound) - (8 << 10);
  std::unique_ptr<Peer> unfinished;
  // From one address, each more than a first read at once.
  std::vector<std::unique_ptr<Peer>> holders;
  const auto open_trickler = [&] {
    holders.push_back(std::make_unique<Peer>("127.0.7.1", at, BegunCall(kLargeBody, 64 << 10)));
  };
  constexpr size_t kTricklers = 10;
  if (tricklers) {
    unfinished = std::make_unique<Peer>("127.0.9.1", at, BegunCall(kLargeBody, kReadFirst));
    constexpr auto kLeastRead = int64_t(rpc::detail::FrameReader::kMinReadRoom);
    ASSERT_LT(rpc::detail::HeldBytes::Holding::StepFor(kBound) - kLeastRead, rpc::detail::ReadPass::kReadyBytes);
    ASSERT_TRUE(AwaitHeld(at, int64_t(kReadFirst + rpc::detail::kFrameHeaderSize) + kLeastRead, {unfinished.get()}))
        << server.Log();
    for (size_t i = 0; i < kTricklers; ++i) open_trickler();
    std::vector<Peer*> opening;
    for (auto& peer : holders) opening.push_back(peer.get());
    ASSERT_TRUE(AwaitHeld(at, kReadFirst + kTricklers * 4096, opening));
    unfinished->out += std::string(32 << 10, 'x');
  } else {
    // One holds three quarters of the bound, read under it; then a whole
    // request comes, takes the pass to be read past the bound with it, and
    // its handler holds it.
    holders.push_back(std::make_unique<Peer>("127.0.7.1", at, BegunCall(kLargeBody, 3 * kBound / 4)));
    ASSERT_TRUE(AwaitHeld(at, 3 * kBound / 4, {holders[0].get()})) << server.Log();
    holders.push_back(std::make_unique<Peer>("127.0.7.2", at, EchoCallOfBody(1, 3 * kBound / 2, "hold")));
    ASSERT_TRUE(AwaitHeld(at, 9 * kBound / 4, {holders[1].get()})) << server.Log();
  }
  // Within the bound once parsed.
  Peer whole("127.0.8.1", at, EchoCallOfBody(2, std::min<size_t>(256 << 10, size_t(kBound) / 2), ""));
  // Out of line, nothing of its request waiting: it came after the whole
  // request, so its time is up after the whole request's.
  if (!tricklers) unfinished = std::make_unique<Peer>("127.0.9.1", at, BegunCall(kLargeBody, 1 << 10));

  bool released = false;
  const auto end = Clock::now() + std::chrono::seconds(45);  // a hang guard only
  auto trickled = Clock::now();
  // Tricklers closed for their pace, each after it held the pass for two or
  // three seconds: the unfinished request's clock ran meanwhile, so it went
  // during the second turn at the latest, not after a turn of each.
  size_t laggards_before = 0;
  const auto laggard_closed = [&] { return !tricklers || server.Log().find(kLaggard) != std::string::npos; };
  // The server logs a close after it closed: the log is looked at once it came.
  const auto its_close_logged = [&] {
    const std::string log = server.Log();
    return log.find("no complete request within") != std::string::npos ||
           log.find("closing the connection with 127.0.9.1") != std::string::npos;
  };
  while (Clock::now() < end &&
         !(unfinished->closed && (whole.Answered() || whole.closed) && laggard_closed() && its_close_logged())) {
    whole.Pump();
    const bool was_open = !unfinished->closed;
    unfinished->Pump();
    if (was_open && unfinished->closed) laggards_before = Occurrences(server.Log(), kLaggard);
    if (tricklers) {
      const bool trickle = Clock::now() - trickled >= std::chrono::milliseconds(100);
      if (trickle) trickled = Clock::now();
      for (auto& peer : holders) {
        if (trickle && !peer->closed && peer->sent == peer->out.size()) peer->out.push_back('y');
        peer->Pump();
      }
      // As many at a time, whatever the server closed.
      const size_t open = std::count_if(holders.begin(), holders.end(), [](const auto& p) { return !p->closed; });
      if (open < kTricklers) open_trickler();
    } else if (unfinished->closed && !released) {
      Peer release("127.0.0.2", at, EchoCallOfBody(3, 64, "release"));
      while (!release.Answered() && !release.closed && Clock::now() < end) release.Pump();
      released = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(unfinished->closed) << "the unfinished request was not closed\n" << server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(whole.Answered(&meta)) << "the whole request was not answered\n" << server.Log();
  EXPECT_EQ(meta.correlation_id(), 2);
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  const std::string log = server.Log();
  EXPECT_NE(log.find("no complete request within " + std::to_string(kTimeOutMs) + " ms"), std::string::npos) << log;
  EXPECT_EQ(log.find("closing the connection with 127.0.9.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("closing the connection with 127.0.8.1"), std::string::npos) << log;
  if (tricklers) {
    EXPECT_NE(log.find(kLaggard), std::string::npos) << "no trickler held the pass\n" << log;
    EXPECT_LE(laggards_before, 2u) << "the tricklers' turns stopped the unfinished request's clock\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PassHolders, ATimeOutRunsOnTheConnectionsOwnProgress,
    ::testing::Values(PassHolder{"Tricklers", true}, PassHolder{"AHeldCall", false}),
    [](const ::testing::TestParamInfo<PassHolder>& info) { return std::string(info.param.name); });

// The pass's holder whose peer stops sending a while (as one the kernel
// starves of buffers does beside a crowd) while another waits in line is no
// laggard: a pace window in which nothing came is not held against it, and
// its request, whole once its peer sends on, is answered; so is the one in
// line after it.
TEST(ReadPass, AHolderWhosePeerStopsAWhileIsNoLaggard) {
  constexpr int64_t kBound = 1 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(4 << 20), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=30000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  // Read under the bound (it never takes the pass), and never whole.
  Peer first("127.0.7.1", at, BegunCall(4 << 20, 3 * kBound / 4));
  ASSERT_TRUE(AwaitHeld(at, 3 * kBound / 4, {&first})) << server.Log();
  // Takes the pass past the bound with the half of its request it sends at
  // once.
  constexpr size_t kHeldBack = 1 << 20;
  Peer pauses("127.0.8.1", at, EchoCallOfBody(1, 2 << 20, ""));
  ASSERT_TRUE(AwaitHeld(at, 3 * kBound / 4 + int64_t(kHeldBack) - (64 << 10), {&pauses}, kHeldBack)) << server.Log();
  Peer waits("127.0.9.1", at, EchoCallOfBody(2, 64 << 10, ""));
  // Three pace windows (ReadPass::kPaceWindowMs) with nothing from it.
  const auto resume = Clock::now() + std::chrono::milliseconds(3 * 1000 + 500);
  while (Clock::now() < resume && !pauses.closed) {
    pauses.Pump(pauses.sent);
    waits.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto end = Clock::now() + std::chrono::seconds(30);  // a hang guard only
  while (Clock::now() < end && !((pauses.Answered() || pauses.closed) && (waits.Answered() || waits.closed))) {
    pauses.Pump();
    waits.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wire::RpcMeta meta;
  ASSERT_TRUE(pauses.Answered(&meta)) << "the holder that paused was not answered\n" << server.Log();
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  ASSERT_TRUE(waits.Answered(&meta)) << "the one in line was not answered\n" << server.Log();
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  EXPECT_EQ(server.Log().find("read past the held-bytes bounds while others waited"), std::string::npos)
      << server.Log();
}

// A crowd of kMostOpen connections from one address, each sending the first
// `first` bytes of a request of `body` at once and then a byte every 100 ms,
// reopened as the server closes them: each holds the pass in turn until it
// is closed for its pace.
struct TricklingCrowd {
  TricklingCrowd(const char* source, const rpc::EndPoint& server, size_t first = 64 << 10, size_t body = 4 << 20)
      : source(source), server(server), first(first), body(body) {
    while (peers.size() < kMostOpen) Open();
  }
  void Open() { peers.push_back(std::make_unique<Peer>(source, server, BegunCall(body, first))); }
  void Pump() {
    const bool trickle = Clock::now() - trickled >= std::chrono::milliseconds(100);
    if (trickle) trickled = Clock::now();
    size_t open = 0;
    for (auto& peer : peers) {
      if (trickle && !peer->closed && peer->sent == peer->out.size()) peer->out.push_back('y');
      peer->Pump();
      open += peer->closed ? 0 : 1;
    }
    for (; open < kMostOpen; ++open) Open();
  }
  static constexpr size_t kMostOpen = 6;
  const char* source;
  const rpc::EndPoint server;
  const size_t first;
  const size_t body;
  std::vector<std::unique_ptr<Peer>> peers;
  Clock::time_point trickled = Clock::now();
};

// A call sent whole after a crowd formed its line.
struct SentWhole {
  const char* name;
  size_t body;
  size_t crowd_first;  // what each of the crowd sends at once
};

class ARequestSentWholeGoesBeforeATricklingCrowdThatCameFirst : public ::testing::TestWithParam<SentWhole> {};

// A call from the crowd's own address, sent whole after the crowd formed
// its line, takes the pass next, before those that came first: the whole
// rest of its request waits in its socket, and it can finish at once; or,
// larger than its socket's buffer takes, its peer sent what it could and
// waits on the server, where the crowd's peers trickle, or where they too
// filled their sockets but lack more.
TEST_P(ARequestSentWholeGoesBeforeATricklingCrowdThatCameFirst, AndIsAnswered) {
  constexpr int64_t kBound = 1 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(4 << 20), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=60000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  constexpr int64_t kFilled = kBound - (8 << 10);
  Peer filler("127.0.9.1", at, BegunCall(4 << 20, size_t(kFilled)));
  ASSERT_TRUE(AwaitHeld(at, kFilled, {&filler})) << server.Log();
  TricklingCrowd crowd("127.0.7.1", at, GetParam().crowd_first);
  // A turn went by: the others wait in line.
  const auto end = Clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (Clock::now() < end && server.Log().find(kLaggard) == std::string::npos) {
    crowd.Pump();
    filler.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const size_t laggards_before = Occurrences(server.Log(), kLaggard);
  Peer whole("127.0.7.1", at, EchoCallOfBody(1, GetParam().body, ""));
  while (Clock::now() < end && !whole.Answered() && !whole.closed) {
    whole.Pump();
    crowd.Pump();
    filler.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(whole.Answered(&meta)) << "the whole call was not answered\n" << log;
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  // The holder when it came, and one that took the pass as it came at most;
  // in line behind the crowd it would wait for five.
  EXPECT_LE(Occurrences(log, kLaggard) - laggards_before, 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ARequestSentWholeGoesBeforeATricklingCrowdThatCameFirst,
    ::testing::Values(SentWhole{"InItsSocket", 64 << 10, 64 << 10},
                      SentWhole{"LargerThanItsSocketTakes", 1 << 20, 64 << 10},
                      SentWhole{"BesideACrowdThatFillsItsSocketsToo", 1 << 20, 256 << 10}),
    [](const ::testing::TestParamInfo<SentWhole>& info) { return std::string(info.param.name); });

// A request whose peer sent all it could waits on the server: its clock
// does not run while another holds the pass, whatever that holder's turn
// takes. Here its first part was read under the bound, so its clock ran
// half its time-out before a slow link that can finish took the pass for
// three quarters of it; its rest fills its socket meanwhile. It is read
// once the slow link is done, past its own time-out, and answered.
TEST(ReadPass, ARequestWhosePeerWaitsOnTheServerIsNotClosedForItsTimeOut) {
  constexpr int64_t kBound = 1 << 20;
  constexpr int kTimeOutMs = 8000;
  ServerProcess server({"--max_body_size=" + std::to_string(4 << 20), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=" + std::to_string(kTimeOutMs)});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  constexpr size_t kFirst = size_t(kBound) - (8 << 10);
  Peer waits("127.0.8.1", at, EchoCallOfBody(1, 3 << 20, ""));
  ASSERT_TRUE(AwaitHeld(at, int64_t(kFirst), {&waits}, waits.out.size() - kFirst)) << server.Log();
  const auto began = Clock::now();
  const auto ms_since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  };
  while (ms_since() < kTimeOutMs / 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 72 KiB at 12 KiB a second after a first burst: six seconds.
  constexpr size_t kBurst = 32 << 10;
  Peer slow("127.0.9.1", at, EchoCallOfBody(2, 104 << 10, ""));
  ASSERT_TRUE(AwaitHeld(at, kBound + int64_t(kBurst) / 2, {&slow}, slow.out.size() - kBurst)) << server.Log();
  const auto slow_began = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (Clock::now() < end && !((waits.Answered() || waits.closed) && (slow.Answered() || slow.closed))) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slow_began).count();
    slow.Pump(kBurst + size_t((12 << 10) * ms / 1000));
    waits.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(slow.Answered(&meta)) << "the slow link was not answered\n" << log;
  ASSERT_TRUE(waits.Answered(&meta)) << "the request waiting on the server was not answered\n" << log;
  EXPECT_EQ(meta.correlation_id(), 1);
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  EXPECT_EQ(Occurrences(log, "no complete request"), 0u) << log;
}

// A request from the heaviest address, its peer waiting on the server (so
// not closed for its time-out), while a lighter crowd keeps taking the
// pass, its peers waiting on the server too (each sends more at once than
// its socket's buffer takes, and lacks less): once it has been in line for
// the time-out it takes a turn, and is answered. Once read, the rest of its
// request comes at 512 KiB a second, over three or four pace windows: its
// time in line was the server's, so its time-out has not run out as it
// holds the pass.
TEST(ReadPass, AHeavyAddressInLineTakesATurnWhileLighterOnesKeepComing) {
  constexpr int64_t kBound = 1 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(4 << 20), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=6000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  // What makes its address the heaviest: a call its handler holds, parsed
  // under the bound (alone: its parse takes no pass, which its handler
  // would keep).
  const ItemsCall filled(9, 20000, "hold");
  ASSERT_LT(filled.payload_bytes + filled.parsed, kBound);
  ASSERT_GT(filled.parsed, kBound * 7 / 8);
  Peer filler("127.0.7.1", at, filled.frame);
  ASSERT_TRUE(AwaitHeld(at, filled.parsed, {&filler})) << server.Log();
  TricklingCrowd crowd("127.0.8.1", at, 256 << 10, 512 << 10);
  const auto end = Clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (Clock::now() < end && server.Log().find(kLaggard) == std::string::npos) {
    crowd.Pump();
    filler.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Small buffers: once they are full, what it sends shows the server
  // reading it.
  Peer heavy("127.0.7.1", at, EchoCallOfBody(1, 2 << 20, ""), false, 16 << 10);
  constexpr size_t kRead = 256 << 10;
  std::optional<Clock::time_point> read_from;
  while (Clock::now() < end && !heavy.Answered() && !heavy.closed) {
    if (!read_from && heavy.sent >= kRead) read_from = Clock::now();
    const auto ms =
        read_from ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *read_from).count() : 0;
    heavy.Pump(kRead + size_t((512 << 10) * ms / 1000));
    crowd.Pump();
    filler.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(heavy.Answered(&meta)) << "the heavy address's request was not answered\n" << log;
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
}

// One pace at which the pass's holder sends its request while a whole call
// waits in line behind it.
struct HolderPace {
  const char* name;
  size_t body;           // the holder's request
  int64_t bytes_a_second;
  bool can_finish;       // within its time-out, at that pace
};

class AHolderIsJudgedByWhetherItCanFinish : public ::testing::TestWithParam<HolderPace> {};

// A holder that sends slowly but can bring its request within its time-out
// (a slow link) keeps the pass and is answered; one whose request could
// never come within it at its pace (a trickler with a large request, above
// any fixed pace, or one that sends nothing more) is closed within two or
// three seconds. Either way the whole call waiting in line behind it is
// answered.
TEST_P(AHolderIsJudgedByWhetherItCanFinish, AndTheCallInLineIsAnswered) {
  const HolderPace& pace = GetParam();
  constexpr int64_t kBound = 1 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(4 << 20), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=15000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  // Read under the bound, never whole: what follows is read past it.
  constexpr int64_t kFilled = kBound - (8 << 10);
  Peer filler("127.0.7.1", at, BegunCall(4 << 20, size_t(kFilled)));
  ASSERT_TRUE(AwaitHeld(at, kFilled, {&filler})) << server.Log();
  // The holder's first burst takes the pass (read past the bound by more
  // than a read without it may take); the rest comes at its pace.
  const std::string request =
      pace.can_finish ? EchoCallOfBody(1, pace.body, "") : BegunCall(pace.body, pace.body);
  Peer holder("127.0.8.1", at, request);
  constexpr size_t kBurst = 32 << 10;
  ASSERT_TRUE(AwaitHeld(at, kBound + (16 << 10), {&holder}, request.size() - kBurst)) << server.Log();
  Peer whole("127.0.9.1", at, EchoCallOfBody(2, 256 << 10, ""));
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(60);  // a hang guard only
  while (Clock::now() < end && !((holder.Answered() || holder.closed) && (whole.Answered() || whole.closed))) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    holder.Pump(kBurst + size_t(pace.bytes_a_second * ms / 1000));
    whole.Pump();
    filler.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(whole.Answered(&meta)) << "the call in line was not answered\n" << log;
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  if (pace.can_finish) {
    ASSERT_TRUE(holder.Answered(&meta)) << "the slow holder was not answered\n" << log;
    EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
    EXPECT_EQ(log.find("closing the connection with 127.0.8.1"), std::string::npos) << log;
  } else {
    EXPECT_TRUE(holder.closed);
    const size_t closing = log.find("closing the connection with 127.0.8.1:");
    ASSERT_NE(closing, std::string::npos) << log;
    const std::string line = log.substr(closing, log.find('\n', closing) - closing);
    EXPECT_NE(line.find("came too slowly to be whole within its time-out"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paces, AHolderIsJudgedByWhetherItCanFinish,
    ::testing::Values(HolderPace{"ASlowLinkThatCanFinish", 100 << 10, 12 << 10, true},
                      HolderPace{"ATricklerThatCannot", 4 << 20, 25000, false},
                      HolderPace{"ASilentOne", 4 << 20, 0, false}),
    [](const ::testing::TestParamInfo<HolderPace>& info) { return std::string(info.param.name); });

// Peers that send whole requests past the bound, each taking the pass in
// turn, and never read their answers: the pass stays with a holder until
// its answer has been written, so what is held stays within the bound and
// one request (with its parse, or its answer), not an answer each; a holder
// whose answer goes unread while others wait is closed, and a caller that
// reads, in line behind them, is answered.
TEST(ReadPass, HoldersThatNeverReadTheirAnswersHoldOneAnswerPastTheBound) {
  constexpr int64_t kBound = 1 << 20;
  // More than the kernel's buffers take of an answer.
  constexpr size_t kBody = 8 << 20;
  ServerProcess server({"--max_body_size=" + std::to_string(kBody), "--max_held_bytes=" + std::to_string(kBound),
                        "--request_read_timeout_ms=30000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  // Read under the bound, never whole: what follows is read past it.
  constexpr int64_t kFilled = kBound - (8 << 10);
  Peer filler("127.0.7.1", at, BegunCall(kBody, size_t(kFilled)));
  ASSERT_TRUE(AwaitHeld(at, kFilled, {&filler})) << server.Log();
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 4; ++i) {
    const std::string source = "127.0.8." + std::to_string(i + 1);
    silent.push_back(std::make_unique<Peer>(source.c_str(), at, EchoCallOfBody(i + 1, kBody, ""), true));
  }
  // The first answer is held, the other requests sent: the reader comes
  // last in line.
  std::vector<Peer*> sending;
  for (auto& peer : silent) sending.push_back(peer.get());
  ASSERT_TRUE(AwaitHeld(at, kFilled + int64_t(kBody) / 2, sending)) << server.Log();
  const auto all_sent = [&] {
    return std::all_of(silent.begin(), silent.end(), [](const auto& p) { return p->sent == p->out.size(); });
  };
  for (const auto end = Clock::now() + std::chrono::minutes(1); !all_sent() && Clock::now() < end;) {
    for (Peer* peer : sending) peer->Pump();
  }
  ASSERT_TRUE(all_sent());
  Peer reader("127.0.9.1", at, EchoCallOfBody(9, kBody, ""));
  int64_t most = 0;
  const auto end = Clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (Clock::now() < end && !reader.Answered() && !reader.closed) {
    for (auto& peer : silent) peer->Pump();
    reader.Pump();
    filler.Pump();
    most = std::max(most, orvo_rpc_test::HeldForPeers(at));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::cout << "held at most " << most << " bytes against a bound of " << kBound << std::endl;
  const std::string log = server.Log();
  wire::RpcMeta meta;
  ASSERT_TRUE(reader.Answered(&meta)) << "the reader in line was not answered\n" << log;
  EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  EXPECT_NE(log.find("went unread for 2000 ms while others waited"), std::string::npos) << log;
  // A request with its parse beside it, or its answer; each connection may
  // count up to two fold steps more than it holds.
  constexpr int64_t kRequest = int64_t(kBody) + (64 << 10);
  EXPECT_LE(most, kBound + 2 * kRequest + 6 * 2 * (kRequest / 16)) << log;
}

// One bound the requests pass together.
struct Bound {
  const char* name;
  const char* flag;
  bool one_address;  // all from one address, against its own bound
};

class WholeRequestsAtTheSizeBoundWhoseHandlersHoldThem : public ::testing::TestWithParam<Bound> {};

// Six whole requests at max_body_size, each answered by its handler a moment
// after it came, their last bytes sent once the server holds the bound with
// their first: each is read past the bound in its turn (the pass), and the
// next only once the one before left the held bytes, so what is held stays
// within the bound and one request (and that request's parse beside it
// while it is parsed), not a request for each.
TEST_P(WholeRequestsAtTheSizeBoundWhoseHandlersHoldThem, StayWithinTheBoundAndOneRequest) {
  // Not a multiple of the read buffer: reads do not stop at the bound.
  constexpr size_t kBody = (4 << 20) + (100 << 10);
  // Room for one parsed: the handler holds it.
  constexpr int64_t kBound = int64_t(kBody) + (128 << 10);
  ServerProcess server({"--max_body_size=" + std::to_string(kBody),
                        std::string(GetParam().flag) + "=" + std::to_string(kBound),
                        "--request_read_timeout_ms=20000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Peer*> all;
  for (int i = 0; i < 6; ++i) {
    const std::string source = "127.0.6." + std::to_string(GetParam().one_address ? 1 : i + 1);
    peers.push_back(std::make_unique<Peer>(source.c_str(), server.endpoint(), EchoCallOfBody(i + 1, kBody, "pause", 300)));
    all.push_back(peers.back().get());
  }
  ASSERT_TRUE(AwaitHeld(server.endpoint(), kBound, all, /*held_back=*/1)) << server.Log();
  int64_t most = 0;
  const auto end = Clock::now() + std::chrono::minutes(2);  // a hang guard only
  const auto done = [&] {
    return std::all_of(all.begin(), all.end(), [](Peer* p) { return p->Answered() || p->closed; });
  };
  while (!done() && Clock::now() < end) {
    for (Peer* peer : all) peer->Pump();
    most = std::max(most, orvo_rpc_test::HeldForPeers(server.endpoint()));
  }
  std::cout << "held at most " << most << " bytes against a bound of " << kBound << std::endl;
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    wire::RpcMeta meta;
    ASSERT_TRUE(peers[i]->Answered(&meta)) << "no answer\n" << server.Log();
    EXPECT_EQ(meta.correlation_id(), int64_t(i + 1));
    EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  }
  // A request held counts its bytes and, while it is parsed, its parse
  // beside them; each connection may count up to two fold steps more than
  // it holds. A request whose last bytes were read as the held bytes fell
  // under the bound waits for the pass to be parsed, not beside the next
  // holder's request and parse.
  constexpr int64_t kRequest = int64_t(kBody) + (64 << 10);
  EXPECT_LE(most, kBound + 2 * kRequest + 6 * 2 * (kRequest / 16)) << server.Log();
  EXPECT_EQ(Occurrences(server.Log(), "no complete request"), 0u) << server.Log();
}

// Whence six small requests come whose parses pass the bound.
struct Parses {
  const char* name;
  const char* flag;
  bool one_address;  // six connections from one address, against its own bound
  // One connection sends all six, beside another that holds the rest of
  // the bound with a request it has begun: none of them has room. Small,
  // they are cut at once (in one read): each waits for room before the
  // first is given the pass, which lets one parse at a time past the bound.
  bool one_connection;
  int64_t bound;
  int items;  // of each request
};

class SmallRequestsWhoseParsesPassTheBound : public ::testing::TestWithParam<Parses> {};

// Six small requests, read under the bound and whole at once, each of
// which takes far more once parsed (empty items) and is held a moment by
// its handler: a parse that would take what is held past the bound while
// others hold bytes too waits for room, or for the pass and then for the
// calls of its own connection before it, so what is held stays within the
// bound and one parse, not six.
TEST_P(SmallRequestsWhoseParsesPassTheBound, AreParsedOneAtATimePastIt) {
  const Parses& from = GetParam();
  const int64_t kBound = from.bound;
  constexpr int kCalls = 6;
  const ItemsCall sample(0, from.items, "pause", 300);
  const int64_t parsed = sample.parsed;
  const int64_t requests = kCalls * sample.payload_bytes;
  ASSERT_LT(parsed, kBound);                    // not refused
  ASSERT_LT(requests + parsed, kBound);          // read whole, the first parsed under it when alone
  ASSERT_GT(kCalls * parsed, 3 * kBound);       // parsed at once, far past it
  ServerProcess server({std::string(from.flag) + "=" + std::to_string(kBound)});
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint at = server.endpoint();
  std::unique_ptr<Peer> holder;
  int64_t held_before = 0;
  if (from.one_connection) {
    held_before = kBound - requests - (64 << 10);
    holder = std::make_unique<Peer>("127.0.7.1", at, BegunCall(size_t(2 * held_before), size_t(held_before)));
    ASSERT_TRUE(AwaitHeld(at, held_before, {holder.get()})) << server.Log();
  }
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kCalls; ++i) {
    std::string frame = ItemsCall(i + 1, from.items, "pause", 300).frame;
    if (from.one_connection && i > 0) {
      peers.back()->out += frame;
      continue;
    }
    const std::string source = "127.0.6." + std::to_string(from.one_address ? 1 : i + 1);
    // Its bytes sent in one go.
    peers.push_back(std::make_unique<Peer>(source.c_str(), at, std::move(frame), false, 1 << 20));
  }
  // Each read but its last byte: the six are whole at once, when it comes.
  std::vector<Peer*> sending;
  for (auto& peer : peers) sending.push_back(peer.get());
  ASSERT_TRUE(AwaitHeld(at, held_before + requests, sending, /*held_back=*/1)) << server.Log();
  int64_t most = 0;
  const auto end = Clock::now() + std::chrono::minutes(1);  // a hang guard only
  const size_t calls_each = size_t(kCalls) / peers.size();
  const auto done = [&] {
    return std::all_of(peers.begin(), peers.end(),
                       [&](const auto& p) { return p->Answers().size() == calls_each || p->closed; });
  };
  while (!done() && Clock::now() < end) {
    for (auto& peer : peers) peer->Pump();
    most = std::max(most, orvo_rpc_test::HeldForPeers(at));
  }
  std::cout << "held at most " << most << " bytes against a bound of " << kBound << ", " << parsed
            << " bytes a parse" << std::endl;
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    const std::vector<wire::RpcMeta> answers = peers[i]->Answers();
    ASSERT_EQ(answers.size(), calls_each) << server.Log();
    for (const wire::RpcMeta& meta : answers) EXPECT_EQ(meta.response().error_code(), 0) << meta.response().error_text();
  }
  // Each connection may count up to two fold steps more than it holds.
  EXPECT_LE(most, kBound + parsed + kCalls * 2 * rpc::detail::HeldBytes::Holding::StepFor(parsed)) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SmallRequestsWhoseParsesPassTheBound,
    ::testing::Values(Parses{"SixAddressesInAll", "--max_held_bytes", false, false, 4 << 20, 65000},
                      Parses{"OneAddressPerPeer", "--max_held_bytes_per_peer", true, false, 4 << 20, 65000},
                      Parses{"OneConnectionBesideAHolder", "--max_held_bytes", false, true, 256 << 10, 3500}),
    [](const ::testing::TestParamInfo<Parses>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Bounds, WholeRequestsAtTheSizeBoundWhoseHandlersHoldThem,
    ::testing::Values(Bound{"SixAddressesInAll", "--max_held_bytes", false},
                      Bound{"OneAddressPerPeer", "--max_held_bytes_per_peer", true}),
    [](const ::testing::TestParamInfo<Bound>& info) { return std::string(info.param.name); });

}  // namespace
