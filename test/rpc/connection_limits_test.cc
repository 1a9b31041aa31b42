// Peers that hold connections without calling cannot lock the others out:
// one peer address holds at most its share of the server, a connection that
// owes a request for too long is closed, and at the descriptor limit the
// listener keeps moving. The server runs in a process of its own
// (test_server_main.cc); the peers are this process, on loopback addresses
// of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo.pb.h"
#include "rpc/endpoint.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "server_process.h"
#include "test_service.h"
#include "occurrences.h"
#include "resident_memory.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using Clock = std::chrono::steady_clock;
using dovex::orvo::testing::Occurrences;
using dovex::orvo::testing::ResidentBytes;
using orvo_rpc_test::ConnectFrom;
using orvo_rpc_test::EchoCallFrame;
using orvo_rpc_test::ServerProcess;
using orvo_rpc_test::StatusPage;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

std::string EchoFrame(int64_t correlation_id) {
  orvo_rpc_test::EchoRequest request;
  request.set_message("echo " + std::to_string(correlation_id));
  return EchoCallFrame("Echo", correlation_id, request.SerializeAsString());
}

// Reads answers on `fd` until the one to `correlation_id`: true when it came
// without an error, false when the connection closed (or nothing came
// within the deadline).
bool AnswerArrives(int fd, int64_t correlation_id) {
  for (;;) {
    const std::string frame = orvo_rpc_test::ReadFrame(fd);
    if (frame.empty()) return false;
    wire::RpcMeta meta;
    if (!meta.ParseFromString(frame.substr(12, orvo_rpc_test::ReadU32(frame, 8)))) return false;
    if (meta.correlation_id() == correlation_id) return meta.response().error_code() == 0;
  }
}

bool EchoAnswered(int fd, int64_t correlation_id) {
  return orvo_rpc_test::SendAll(fd, EchoFrame(correlation_id)) && AnswerArrives(fd, correlation_id);
}

// GET /health on `fd`, keeping the connection: true when "OK" came back.
bool HealthAnswered(int fd) {
  if (!orvo_rpc_test::SendAll(fd, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  std::string reply;
  const auto end = Clock::now() + kDeadline;
  while (reply.find("\r\n\r\nOK") == std::string::npos && Clock::now() < end) {
    const std::string more = orvo_rpc_test::ReadBytes(fd, 1, 1000);
    if (more.empty()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return false;  // closed
      continue;
    }
    reply += more;
  }
  return reply.find("\r\n\r\nOK") != std::string::npos;
}

// Whether the server closed `fd`: reading what is there finds the end or
// an error rather than a wait.
bool ClosedByServer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Waits until at least `count` of `fds` are closed by the server, or the
// deadline; returns how many are closed then.
size_t AwaitClosed(const std::vector<int>& fds, size_t count) {
  const auto end = Clock::now() + kDeadline;
  for (;;) {
    const size_t closed = std::count_if(fds.begin(), fds.end(), ClosedByServer);
    if (closed >= count || Clock::now() >= end) return closed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until a new connection from `source` gets an echo answered.
bool AwaitServedFrom(const char* source, const rpc::EndPoint& server, int64_t correlation_id) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    const int fd = ConnectFrom(source, server);
    const bool answered = fd >= 0 && EchoAnswered(fd, correlation_id);
    if (fd >= 0) ::close(fd);
    if (answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The bytes the server holds for its peers, as its status page counts
// them; -1 (a failure added) when another caller is not served the page.
int64_t HeldForPeers(const ServerProcess& server) {
  const int64_t held = orvo_rpc_test::HeldForPeers(server.endpoint());
  if (held < 0) ADD_FAILURE() << "another caller was not served the status page";
  return held;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// Opens `count` connections from `source` that send nothing; fails the
// test when one cannot connect.
std::vector<int> OpenSilent(const char* source, const rpc::EndPoint& server, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(ConnectFrom(source, server));
    EXPECT_GE(fds.back(), 0);
  }
  return fds;
}

// Opens `count` connections from `source` that are each in the middle of a
// request: a call answered, and a part of the next sent with it, so the
// server has read that part once the answer is here.
std::vector<int> OpenMidRequest(const char* source, const rpc::EndPoint& server, int count, int64_t* id) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(ConnectFrom(source, server));
    ++*id;
    EXPECT_TRUE(orvo_rpc_test::SendAll(fds.back(), EchoFrame(*id) + EchoFrame(*id + 1).substr(0, 20)));
    EXPECT_TRUE(AnswerArrives(fds.back(), *id));
    ++*id;
  }
  return fds;
}

// Opens `count` connections from `source` that each have a call in flight
// for as long as the server runs (its handler holds the answer): an echo
// sent after it is answered once the server has read both.
std::vector<int> OpenCalling(const char* source, const rpc::EndPoint& server, int count, int64_t* id) {
  orvo_rpc_test::EchoRequest hold;
  hold.set_mode("hold");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(ConnectFrom(source, server));
    *id += 2;
    EXPECT_TRUE(orvo_rpc_test::SendAll(fds.back(), EchoCallFrame("Echo", *id - 1, hold.SerializeAsString()) +
                                                       EchoFrame(*id)));
    EXPECT_TRUE(AnswerArrives(fds.back(), *id));
  }
  return fds;
}

// The connections of `fds` the server still holds.
std::vector<int> StillHeld(const std::vector<int>& fds) {
  std::vector<int> held;
  for (int fd : fds) {
    if (!ClosedByServer(fd)) held.push_back(fd);
  }
  return held;
}

// The most a server held for its peers and took in memory.
struct HeldAtMost {
  int64_t resident = 0;  // bytes of the server process
  int64_t held = 0;      // as its status page counts them
  size_t closed = 0;     // hogs the server closed
};

// Whether the server closed `fd` (shut its end or reset it), told without
// reading: a peer that never reads its answers leaves them there.
bool ShutByServer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends `bytes` on each of `hogs` (non-blocking) as fast as the server reads
// them, reading nothing, until the server closed every hog, while another
// caller asks the status page all the while; what the server held and took
// at most meanwhile. Judged by progress, not by a time: it gives up once
// the server neither read a byte nor closed a hog for kDeadline.
HeldAtMost SendWatchingServer(const ServerProcess& server, const std::vector<int>& hogs, const std::string& bytes) {
  std::vector<size_t> sent(hogs.size(), 0);
  std::vector<bool> shut(hogs.size(), false);
  HeldAtMost most;
  auto stalled_at = Clock::now() + kDeadline;
  while (most.closed < hogs.size() && Clock::now() < stalled_at) {
    for (size_t i = 0; i < hogs.size(); ++i) {
      if (shut[i]) continue;
      if (ShutByServer(hogs[i])) {
        shut[i] = true;
        ++most.closed;
        stalled_at = Clock::now() + kDeadline;
        continue;
      }
      if (sent[i] >= bytes.size()) continue;
      const ssize_t n = ::send(hogs[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += size_t(n);
        stalled_at = Clock::now() + kDeadline;
      }
    }
    most.resident = std::max(most.resident, ResidentBytes(server.pid()));
    const int64_t held = HeldForPeers(server);
    if (held < 0) break;
    most.held = std::max(most.held, held);
  }
  std::cout << "server RSS at most " << (most.resident >> 20) << " MiB; held at most " << (most.held >> 20)
            << " MiB; " << most.closed << " of " << hogs.size() << " closed" << std::endl;
  return most;
}

}  // namespace

TEST(ConnectionLimits, TheServerHoldsAtMostItsConnectionsFromAllPeers) {
  constexpr int kMost = 12;
  ServerProcess server({"--max_connections=" + std::to_string(kMost)});
  ASSERT_TRUE(server.serving()) << server.Log();
  // The first peer's connections each have a call in flight: they never
  // give way.
  int64_t id = 100;
  std::vector<int> first = OpenCalling("127.0.0.2", server.endpoint(), kMost / 2, &id);
  std::vector<int> second = OpenSilent("127.0.0.3", server.endpoint(), kMost);
  // The second peer's later connections took the places of its own oldest.
  EXPECT_EQ(AwaitClosed(second, kMost / 2), size_t(kMost / 2)) << server.Log();
  EXPECT_EQ(StillHeld(first).size(), size_t(kMost / 2));
  const std::vector<int> held = StillHeld(second);
  EXPECT_EQ(held, std::vector<int>(second.end() - kMost / 2, second.end()));
  EXPECT_GE(server.AwaitLog("the server holds max_connections (12)"), 1u) << server.Log();
  // With every held connection busy, a new one is closed on arrival.
  CloseAll(second);
  // Once their places are free (the page's own connection is the seventh).
  const auto end = Clock::now() + kDeadline;
  while (StatusPage(server.endpoint()).find("connections: 7\n") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<int> busy = OpenCalling("127.0.0.3", server.endpoint(), kMost / 2, &id);
  const int turned_away = ConnectFrom("127.0.0.4", server.endpoint());
  EXPECT_EQ(AwaitClosed({turned_away}, 1), 1u);
  EXPECT_TRUE(server.WaitForLog("closing a new connection from 127.0.0.4")) << server.Log();
  // A place that frees up serves the next caller.
  ::shutdown(first.back(), SHUT_RDWR);
  EXPECT_TRUE(AwaitServedFrom("127.0.0.4", server.endpoint(), 1));
  CloseAll(first);
  CloseAll(busy);
  CloseAll({turned_away});
}

// One case of the order in which held connections give way.
struct Crowd {
  const char* name;
  std::vector<std::string> flags;
  // The addresses the seven newcomers come from, in turn.
  std::vector<const char*> newcomers_from;
};

class ConnectionsGiveWay : public ::testing::TestWithParam<Crowd> {};

// The held connections, all from one address: two that rested since their
// first call, two that never sent a byte, two in the middle of a request,
// two that rested since a later call, in that order of age. Each newcomer
// completes a call and rests: it takes the place of the one whose turn it
// is. At the server's limit the newcomers come from addresses that hold
// fewer, the last from the first's again.
TEST_P(ConnectionsGiveWay, NeverCalledOldestFirstThenLongestRestingNeverBusy) {
  ServerProcess server(GetParam().flags);
  ASSERT_TRUE(server.serving()) << server.Log();
  const rpc::EndPoint& at = server.endpoint();
  int64_t id = 0;
  std::vector<int> held;
  const auto rested = [&] {
    held.push_back(ConnectFrom("127.0.0.2", at));
    ASSERT_TRUE(EchoAnswered(held.back(), ++id));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct rest times
  };
  rested();
  rested();
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", at));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct ages
  }
  for (int fd : OpenMidRequest("127.0.0.2", at, 2, &id)) held.push_back(fd);
  rested();
  rested();
  ASSERT_EQ(held.size(), 8u);
  // Indices into `held` in the order they give way: never called, then
  // rested longest; the newcomers rest less long than any of them.
  const size_t order[] = {2, 3, 0, 1, 6, 7};
  std::vector<int> newcomers;
  std::vector<bool> gone(held.size(), false);
  const std::vector<const char*>& from = GetParam().newcomers_from;
  for (size_t victim : order) {
    newcomers.push_back(ConnectFrom(from[newcomers.size()], at));
    ASSERT_TRUE(EchoAnswered(newcomers.back(), ++id)) << "newcomer for " << victim;
    gone[victim] = true;
    EXPECT_EQ(AwaitClosed({held[victim]}, 1), 1u) << "connection " << victim << "\n" << server.Log();
    for (size_t i = 0; i < held.size(); ++i) {
      if (gone[i]) continue;
      EXPECT_FALSE(ClosedByServer(held[i])) << "connection " << i << " after " << victim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only newcomers and the two in the middle of a request are left; the
  // oldest newcomer, resting, goes next.
  newcomers.push_back(ConnectFrom(from.back(), at));
  ASSERT_TRUE(EchoAnswered(newcomers.back(), ++id));
  EXPECT_EQ(AwaitClosed({newcomers.front()}, 1), 1u) << server.Log();
  EXPECT_FALSE(ClosedByServer(held[4]));
  EXPECT_FALSE(ClosedByServer(held[5]));
  EXPECT_TRUE(server.WaitForLog("to make room for a new one from " + std::string(from.back()))) << server.Log();
  // Counted on the status page, once the server has seen every connection
  // go: a page's connection to a full server would itself take a place.
  std::vector<int> all = held;
  all.insert(all.end(), newcomers.begin(), newcomers.end());
  for (int fd : all) ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(AwaitClosed(all, all.size()), all.size());
  CloseAll(all);
  const std::string status = StatusPage(at);
  EXPECT_NE(status.find("idle connections closed to make room for new ones: 7"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    AtEitherLimit, ConnectionsGiveWay,
    ::testing::Values(Crowd{"PerPeer", {"--max_connections_per_peer=8"}, std::vector<const char*>(7, "127.0.0.2")},
                      Crowd{"InAll",
                            {"--max_connections=8"},
                            {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
                             "127.0.0.3"}}),
    [](const ::testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

// A full server: a peer's lone connection, resting between calls, and
// seven of another address that each hold a request they never finish.
// A newcomer from a third address takes the place of one of the seven, as
// soon as it is its first request, a second after the last byte of a later
// one; never the lone connection, the only idle one.
TEST(ConnectionLimits, AFullServerTakesThePlaceOfTheAddressThatHoldsTheMost) {
  struct Case {
    const char* name;
    bool answered_first;  // each of the seven completed a call before its unfinished request
  };
  for (const Case& c : {Case{"first request", false}, Case{"a later request, stalled", true}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server({"--max_connections=8"});
    ASSERT_TRUE(server.serving()) << server.Log();
    int64_t id = 0;
    const int lone = ConnectFrom("127.0.0.2", server.endpoint());
    ASSERT_TRUE(EchoAnswered(lone, ++id));
    std::vector<int> holders;
    for (int i = 0; i < 7; ++i) {
      holders.push_back(ConnectFrom("127.0.0.3", server.endpoint()));
      const int64_t answered = ++id;
      const std::string unfinished = EchoFrame(++id).substr(0, 1);
      if (c.answered_first) {
        // The unfinished request's first byte travels with the answered
        // call: once the answer is back the server has read it, so however
        // late a busy machine runs the server, no newcomer finds the holder
        // resting (it would take the holder's place, find it mid-request on
        // a second look and keep it, past the limit by one).
        ASSERT_TRUE(orvo_rpc_test::SendAll(holders.back(), EchoFrame(answered) + unfinished));
        ASSERT_TRUE(AnswerArrives(holders.back(), answered));
      } else {
        ASSERT_TRUE(orvo_rpc_test::SendAll(holders.back(), unfinished));
      }
    }
    // Accepted in the order they connected: the seven before any newcomer.
    EXPECT_TRUE(AwaitServedFrom("127.0.0.4", server.endpoint(), ++id)) << server.Log();
    EXPECT_EQ(AwaitClosed(holders, 1), 1u) << server.Log();
    EXPECT_TRUE(server.WaitForLog("to make room for a new one from 127.0.0.4:")) << server.Log();
    EXPECT_FALSE(ClosedByServer(lone));
    EXPECT_TRUE(EchoAnswered(lone, ++id));
    EXPECT_EQ(server.Log().find("from 127.0.0.2:"), std::string::npos) << server.Log();
    CloseAll(holders);
    CloseAll({lone});
  }
}

// A full server: a node resting on three connections between its calls, and
// another address holding the other nine, each with a call in flight. The
// node holds no more than its share of the places: newcomers of other
// addresses are turned away rather than take its resting connections.
TEST(ConnectionLimits, AnAddressWithinItsShareKeepsItsRestingConnections) {
  constexpr int kMost = 12;
  constexpr int kResting = 3;
  ServerProcess server({"--max_connections=" + std::to_string(kMost)});
  ASSERT_TRUE(server.serving()) << server.Log();
  int64_t id = 0;
  std::vector<int> node;
  for (int i = 0; i < kResting; ++i) {
    node.push_back(ConnectFrom("127.0.0.5", server.endpoint()));
    ASSERT_TRUE(EchoAnswered(node.back(), ++id));
  }
  const std::vector<int> busy = OpenCalling("127.0.0.2", server.endpoint(), kMost - kResting, &id);
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    const int newcomer = ConnectFrom(from, server.endpoint());
    EXPECT_FALSE(EchoAnswered(newcomer, ++id)) << from;
    ::close(newcomer);
  }
  EXPECT_TRUE(server.WaitForLog("closing a new connection from 127.0.0.3")) << server.Log();
  for (int fd : node) EXPECT_TRUE(EchoAnswered(fd, ++id));
  EXPECT_EQ(server.Log().find("from 127.0.0.5:"), std::string::npos) << server.Log();
  CloseAll(node);
  CloseAll(busy);
}

TEST(ConnectionLimits, OnePeerAddressHoldsAtMostItsShare) {
  constexpr int kShare = 16;
  constexpr int kOpened = 64;
  ServerProcess server({"--max_connections_per_peer=" + std::to_string(kShare)});
  ASSERT_TRUE(server.serving()) << server.Log();

  // A peer opens many connections and sends nothing: all beyond its share
  // are closed at once, the rest held.
  const std::vector<int> hog = OpenSilent("127.0.0.2", server.endpoint(), kOpened);
  EXPECT_EQ(AwaitClosed(hog, kOpened - kShare), size_t(kOpened - kShare)) << server.Log();
  const std::vector<int> held = StillHeld(hog);
  EXPECT_EQ(held.size(), size_t(kShare));
  EXPECT_GE(server.AwaitLog("max_connections_per_peer"), 1u) << server.Log();

  // Other peers are served all the while, over both protocols.
  const int other_rpc = ConnectFrom("127.0.0.3", server.endpoint());
  EXPECT_TRUE(EchoAnswered(other_rpc, 1));
  const int other_http = ConnectFrom("127.0.0.3", server.endpoint());
  EXPECT_TRUE(HealthAnswered(other_http));
  CloseAll({other_rpc, other_http});

  // The peer itself gets a new connection once one of its own has gone.
  ASSERT_FALSE(held.empty());
  ::shutdown(held.back(), SHUT_RDWR);
  EXPECT_TRUE(AwaitServedFrom("127.0.0.2", server.endpoint(), 2));
  CloseAll(hog);
}

TEST(ConnectionLimits, AConnectionThatOwesARequestTooLongIsClosed) {
  ServerProcess server({"--request_read_timeout_ms=200"});
  ASSERT_TRUE(server.serving()) << server.Log();

  // Connections that completed their requests rest as long as they like.
  const int resting_rpc = ConnectFrom("127.0.0.1", server.endpoint());
  ASSERT_TRUE(EchoAnswered(resting_rpc, 1));
  const int resting_http = ConnectFrom("127.0.0.1", server.endpoint());
  ASSERT_TRUE(HealthAnswered(resting_http));

  const std::string frame = EchoFrame(2);
  struct Case {
    const char* name;
    std::string bytes;  // sent, then nothing more
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"too few bytes to tell the protocol", "PR"},
      {"a frame header only", frame.substr(0, 12)},
      {"half a frame", frame.substr(0, frame.size() / 2)},
      {"a frame and a part of the next", EchoFrame(3) + frame.substr(0, 20)},
      {"half an HTTP request", "GET /health HTTP/1.1\r\nHost: t\r\n"},
  };
  std::vector<int> laggards;
  for (const Case& c : cases) {
    laggards.push_back(ConnectFrom("127.0.0.1", server.endpoint()));
    ASSERT_GE(laggards.back(), 0) << c.name;
    ASSERT_TRUE(orvo_rpc_test::SendAll(laggards.back(), c.bytes)) << c.name;
  }
  AwaitClosed(laggards, laggards.size());
  for (size_t i = 0; i < laggards.size(); ++i) {
    EXPECT_TRUE(ClosedByServer(laggards[i])) << cases[i].name;
  }
  EXPECT_GE(server.AwaitLog("no complete request within 200 ms"), 1u) << server.Log();

  // Both resting connections outlived the laggards that came after them.
  EXPECT_TRUE(EchoAnswered(resting_rpc, 4));
  EXPECT_TRUE(HealthAnswered(resting_http));
  CloseAll(laggards);
  CloseAll({resting_rpc, resting_http});
}

TEST(ConnectionLimits, AtTheDescriptorLimitTheListenerClosesTheNewestAndGoesOn) {
  ServerProcess server({"--max_open_files=128"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const auto began = Clock::now();

  // Connections that call and stay, until the server has no descriptor left
  // for one: every one is answered or closed, none left waiting.
  std::vector<int> held;
  int closed_in_a_row = 0;
  int64_t correlation_id = 0;
  for (int i = 0; i < 1000 && closed_in_a_row < 20; ++i) {
    const int fd = ConnectFrom("127.0.0.1", server.endpoint());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, EchoFrame(++correlation_id)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "connection " << i << " got neither an answer nor a close";
    if (AnswerArrives(fd, correlation_id)) {
      held.push_back(fd);
      closed_in_a_row = 0;
    } else {
      ::close(fd);
      ++closed_in_a_row;
    }
  }
  ASSERT_EQ(closed_in_a_row, 20) << held.size() << " held\n" << server.Log();
  EXPECT_GT(held.size(), 50u);

  // Room again: a new caller is served once a few connections have gone.
  for (int i = 0; i < 5; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  EXPECT_TRUE(AwaitServedFrom("127.0.0.1", server.endpoint(), ++correlation_id)) << server.Log();

  // One line a second at most, however many were closed.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  const size_t lines = server.AwaitLog("closed the newest connection");
  EXPECT_GE(lines, 1u) << server.Log();
  EXPECT_LE(lines, size_t(ms / 1000) + 2) << server.Log();
  CloseAll(held);
}

TEST(ConnectionLimits, ClosedConnectionsThatLingerLeaveDescriptorsForNewCallers) {
  // 128 descriptors: the server's own (about 16), 56 served connections,
  // and callers that hang up on calls answered 1.5 s later, each connection
  // keeping its descriptor until its handler ran. Accepting them all would
  // run the process out of descriptors and shed the caller that comes next.
  ServerProcess server({"--max_open_files=128", "--max_connections=80"});
  ASSERT_TRUE(server.serving()) << server.Log();
  std::vector<int> resting;
  int64_t correlation_id = 0;
  for (int i = 0; i < 56; ++i) {
    resting.push_back(ConnectFrom("127.0.0.2", server.endpoint()));
    ASSERT_TRUE(EchoAnswered(resting.back(), ++correlation_id)) << i << "\n" << server.Log();
  }
  orvo_rpc_test::EchoRequest later;
  later.set_mode("delay");
  later.set_code(1500);
  for (int i = 0; i < 80; ++i) {
    const int fd = ConnectFrom("127.0.0.3", server.endpoint());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, EchoCallFrame("Echo", ++correlation_id, later.SerializeAsString())));
    ::close(fd);
  }
  // The caller after them waits in the listen queue until enough of them
  // have gone, and is served.
  const int caller = ConnectFrom("127.0.0.4", server.endpoint());
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(orvo_rpc_test::SendAll(caller, EchoFrame(++correlation_id)));
  pollfd p{caller, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << server.Log();
  EXPECT_TRUE(AnswerArrives(caller, correlation_id)) << server.Log();
  EXPECT_EQ(Occurrences(server.Log(), "Too many open files"), 0u) << server.Log();
  ::close(caller);
  CloseAll(resting);
}

TEST(ConnectionLimits, PeersThatNeverReadTheirAnswersHoldABoundedAmount) {
  ServerProcess server({"--max_held_bytes=67108864", "--max_held_bytes_per_peer=33554432",
                        "--unread_answers_timeout_ms=3000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const int64_t before = ResidentBytes(server.pid());
  // 24 connections each pipeline 48 MiB of echo calls of 256 KiB and read
  // none of the answers: 1.1 GiB of answers, 64 MiB unsent before a
  // connection alone would stop being read.
  orvo_rpc_test::EchoRequest request;
  request.set_message(std::string(256 << 10, 'x'));
  std::string calls;
  for (int i = 0; i < 192; ++i) calls += EchoCallFrame("Echo", i + 1, request.SerializeAsString());
  std::vector<int> hogs = OpenSilent("127.0.0.2", server.endpoint(), 24);
  for (int fd : hogs) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // They read nothing: they are closed a while later, a few at a time
  // (the server reads the others' calls as the first go).
  const HeldAtMost most = SendWatchingServer(server, hogs, calls);
  std::cout << "server RSS " << (before >> 20) << " MiB before" << std::endl;
  // Within twice the peer's bound and a request and an answer per
  // connection (without the bounds: 225 MiB).
  EXPECT_LE(most.held, (int64_t(64) << 20) + 24 * 2 * (int64_t(257) << 10));
  EXPECT_EQ(most.closed, hogs.size()) << server.Log();
  EXPECT_TRUE(server.WaitForLog("answers of which nothing was read for 3000 ms")) << server.Log();
  CloseAll(hogs);
}

TEST(ConnectionLimits, PeersThatNeverFinishTheirLargeRequestsHoldABoundedAmount) {
  ServerProcess server({"--max_held_bytes=67108864", "--max_held_bytes_per_peer=33554432",
                        "--request_read_timeout_ms=3000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  // 24 connections each send all but the last byte of a 48 MiB call: 1.1 GiB
  // buffered without the bounds.
  orvo_rpc_test::EchoRequest request;
  request.set_message(std::string(48 << 20, 'x'));
  std::string call = EchoCallFrame("Echo", 1, request.SerializeAsString());
  call.pop_back();
  std::vector<int> hogs = OpenSilent("127.0.0.2", server.endpoint(), 24);
  for (int fd : hogs) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const int64_t before = ResidentBytes(server.pid());
  // Their reading waits for others to drain, and their requests stay
  // unfinished: they are closed a while later.
  const HeldAtMost most = SendWatchingServer(server, hogs, call);
  std::cout << "server RSS " << (before >> 20) << " MiB before" << std::endl;
  // The peer's bound, one request read past it at a time (the pass), and
  // what a connection reads past it before it stops.
  EXPECT_LE(most.held, (int64_t(32) << 20) + (int64_t(48) << 20) + 24 * (int64_t(4) << 20));
  EXPECT_LE(most.resident - before, int64_t(256) << 20);
  EXPECT_EQ(most.closed, hogs.size()) << server.Log();
  EXPECT_TRUE(server.WaitForLog("no complete request within 3000 ms")) << server.Log();
  CloseAll(hogs);
}

// A crowd that comes one connection after another, each from an address of
// its own with the start of a large request: the first ones are read while
// the bound has room, each later one only a first read, and one at a time
// the rest of what it sent (the pass), so the crowd holds the bound, a read
// each and what one sent, counted as they hold it while they wait. (Read each
// to its share of the bound as it came, those that came first keeping what
// they read under a larger share, they would hold the bound several times
// over.)
TEST(ConnectionLimits, ACrowdComingOneByOneHoldsTheBoundAndAReadEach) {
  constexpr int64_t kBound = 4 << 20;
  constexpr int kCrowd = 128;
  constexpr size_t kSent = 2 << 20;
  ServerProcess server({"--max_held_bytes=" + std::to_string(kBound), "--request_read_timeout_ms=60000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const std::string begun = orvo_rpc_test::BegunCall(64 << 20, kSent);
  std::vector<int> crowd;
  int64_t most = 0;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(ConnectFrom(("127.0.3." + std::to_string(i + 1)).c_str(), server.endpoint()));
    ASSERT_GE(crowd.back(), 0);
    ::fcntl(crowd.back(), F_SETFL, O_NONBLOCK);
    ASSERT_GT(::send(crowd.back(), begun.data(), begun.size(), MSG_NOSIGNAL), 0);
    // The server holds it (and the page's own connection) before the next
    // comes.
    const std::string held_all = "connections: " + std::to_string(i + 2) + "\n";
    const auto end = Clock::now() + kDeadline;
    std::string status;
    do {
      status = StatusPage(server.endpoint());
      most = std::max(most, orvo_rpc_test::HeldForPeers(server.endpoint()));
    } while (status.find(held_all) == std::string::npos && Clock::now() < end);
    ASSERT_NE(status.find(held_all), std::string::npos) << status;
  }
  most = std::max(most, HeldForPeers(server));
  std::cout << "held at most " << most << " bytes against a bound of " << kBound << std::endl;
  // Those that wait are counted at what they hold; the few still reading
  // (the first ones, the pass's holder) up to two fold steps more.
  EXPECT_LE(most, kBound + int64_t(kSent) + 3 * 2 * int64_t(kSent / 16) + kCrowd * int64_t(8 << 10));
  CloseAll(crowd);
}

// Connections that have sent nothing yet are each read for a small call's
// worth (what waits in their socket, at least that), not a read buffer: what
// a crowd of them holds against the bounds is a small call each, far below
// the bounds' defaults, so it never makes the established peers wait.
TEST(ConnectionLimits, SilentNewcomersHoldASmallCallsRoomEach) {
  constexpr int kSilent = 64;
  ServerProcess server({});
  ASSERT_TRUE(server.serving()) << server.Log();
  const std::vector<int> silent = OpenSilent("127.0.3.1", server.endpoint(), kSilent);
  const std::string held_all = "connections: " + std::to_string(kSilent + 1) + "\n";
  const auto end = Clock::now() + kDeadline;
  while (StatusPage(server.endpoint()).find(held_all) == std::string::npos && Clock::now() < end) {
  }
  int64_t most = 0;
  for (int i = 0; i < 20; ++i) most = std::max(most, HeldForPeers(server));
  // Each counted up to two fold steps (16 KiB) above what it holds.
  constexpr int64_t kSmallCall = 4 << 10;
  EXPECT_LE(most, kSilent * (kSmallCall + 2 * (16 << 10))) << "silent connections hold a read buffer each";
  CloseAll(silent);
}

// A crowd past the bound, each connection holding the start of a request
// and waiting, is counted at what it holds, not at a fold step or two above
// it each: 10,000 such connections would otherwise count 200 to 300 MiB
// they do not hold, and keep others waiting for it.
TEST(ConnectionLimits, AWaitingCrowdIsCountedAtWhatItHolds) {
  constexpr int64_t kBound = 128 << 10;
  constexpr int kCrowd = 256;
  constexpr size_t kSent = 8 << 10;
  ServerProcess server({"--max_held_bytes=" + std::to_string(kBound), "--request_read_timeout_ms=60000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const std::string begun = orvo_rpc_test::BegunCall(64 << 10, kSent);
  std::vector<int> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(ConnectFrom(("127.0." + std::to_string(3 + i / 200) + "." + std::to_string(i % 200 + 1)).c_str(),
                                server.endpoint()));
    ASSERT_GE(crowd.back(), 0);
    ASSERT_TRUE(orvo_rpc_test::SendAll(crowd.back(), begun));
  }
  // Each read what it may, the rest waiting: the count stands still.
  const std::string held_all = "connections: " + std::to_string(kCrowd + 1) + "\n";
  const auto end = Clock::now() + kDeadline;
  while (StatusPage(server.endpoint()).find(held_all) == std::string::npos && Clock::now() < end) {
  }
  int64_t held = -1;
  for (int same = 0; same < 20 && Clock::now() < end;) {
    const int64_t now = HeldForPeers(server);
    same = now == held ? same + 1 : 0;
    held = now;
  }
  // Those read before the bound was passed may count two fold steps (16 KiB
  // each) above what they hold.
  EXPECT_LE(held, kCrowd * int64_t(kSent + 12) + (kBound / int64_t(kSent)) * 2 * (16 << 10));
  CloseAll(crowd);
}

TEST(ConnectionLimits, ARequestThatWouldTakeMoreThanItsPeerMayHoldOnceParsedIsRefused) {
  ServerProcess server({"--max_held_bytes_per_peer=33554432"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const int64_t before = ResidentBytes(server.pid());
  // 8 MB of empty items, well within max_body_size: about 300 MB parsed.
  std::string items;
  for (int i = 0; i < 4 << 20; ++i) items += std::string("\x0a\x00", 2);
  const int fd = ConnectFrom("127.0.0.2", server.endpoint());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(orvo_rpc_test::SendAll(fd, EchoCallFrame("Batch", 7, items)));
  const std::string frame = orvo_rpc_test::ReadFrame(fd);
  ASSERT_FALSE(frame.empty()) << server.Log();
  wire::RpcMeta answer;
  ASSERT_TRUE(answer.ParseFromString(frame.substr(12, orvo_rpc_test::ReadU32(frame, 8))));
  EXPECT_EQ(answer.correlation_id(), 7);
  EXPECT_EQ(answer.response().error_code(), rpc::EREQUEST);
  EXPECT_EQ(answer.response().error_text(),
            "the request of orvo_rpc_test.EchoService.Batch would take more than 33554432 bytes once parsed "
            "(max_held_bytes_per_peer)");
  EXPECT_LT(ResidentBytes(server.pid()) - before, int64_t(128) << 20);
  // The connection serves on.
  EXPECT_TRUE(EchoAnswered(fd, 8));
  ::close(fd);
}

// Connections at the size bound send their whole requests and then reset,
// or wait for the answer or the close and then reset, or reset partway,
// three at a time: whatever the server was doing then, each waiting
// connection is answered or closed, and every connection goes with what it
// held.
TEST(ConnectionLimits, WholeRequestsAtTheBoundAreAnsweredOrClosedAndGoWithTheirBytes) {
  // Not a multiple of the read buffer: reads do not stop at the bound.
  constexpr size_t kBound = (4 << 20) + (100 << 10);
  ServerProcess server({"--max_body_size=" + std::to_string(kBound),
                        "--max_held_bytes_per_peer=" + std::to_string(kBound),
                        "--max_held_bytes=" + std::to_string(4 * kBound),
                        "--request_read_timeout_ms=1000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const int64_t before = ResidentBytes(server.pid());
  // Echo calls whose bodies are the bound, a byte under it and a page under.
  std::vector<std::string> calls;
  for (const size_t body : {kBound, kBound - 1, kBound - 4096}) {
    const size_t meta = EchoCallFrame("Echo", 1, "").size() - 12;
    orvo_rpc_test::EchoRequest request;
    request.set_message(std::string(body - meta - 5, 'b'));  // a tag and a 4-byte length before it
    calls.push_back(EchoCallFrame("Echo", 1, request.SerializeAsString()));
    ASSERT_EQ(orvo_rpc_test::ReadU32(calls.back(), 4), body);
  }
  struct Peer {
    int fd = -1;
    const std::string* call = nullptr;
    size_t sent = 0;
    size_t reset_at = 0;      // bytes sent before the reset
    bool awaits_end = false;  // resets once an answer or the close came
  };
  const auto reset = [](Peer* peer) {
    const linger abort{1, 0};
    ::setsockopt(peer->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(peer->fd);
    peer->fd = -1;
  };
  std::mt19937 rng(5);
  size_t unanswered = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<Peer> peers;
    for (const std::string& call : calls) {
      Peer peer;
      const std::string source = "127.0.1." + std::to_string(peers.size() + 3 * round + 1);
      peer.fd = ConnectFrom(source.c_str(), server.endpoint());
      ASSERT_GE(peer.fd, 0);
      ::fcntl(peer.fd, F_SETFL, O_NONBLOCK);
      peer.call = &call;
      const int kind = int(rng() % 4);
      peer.reset_at = kind == 0 ? rng() % call.size() : call.size();
      peer.awaits_end = kind >= 2;
      peers.push_back(peer);
    }
    const auto end = Clock::now() + kDeadline;
    for (;;) {
      std::vector<pollfd> waits;
      std::vector<Peer*> waiting;
      for (Peer& peer : peers) {
        if (peer.fd < 0) continue;
        const short events =
            (peer.sent < peer.reset_at ? POLLOUT : 0) | (peer.awaits_end ? POLLIN : 0);
        waits.push_back(pollfd{peer.fd, events, 0});
        waiting.push_back(&peer);
      }
      if (waits.empty()) break;
      if (Clock::now() >= end) {
        for (Peer* peer : waiting) unanswered += peer->awaits_end ? 1 : 0;
        for (Peer* peer : waiting) reset(peer);
        break;
      }
      ::poll(waits.data(), waits.size(), 100);
      for (size_t i = 0; i < waits.size(); ++i) {
        Peer* peer = waiting[i];
        if (peer->sent < peer->reset_at) {
          const ssize_t n = ::send(peer->fd, peer->call->data() + peer->sent,
                                   peer->reset_at - peer->sent, MSG_NOSIGNAL);
          if (n > 0) peer->sent += size_t(n);
        }
        const bool ended = (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (peer->sent == peer->reset_at && (!peer->awaits_end || ended)) reset(peer);
      }
    }
  }
  EXPECT_EQ(unanswered, 0u) << server.Log();

  // All gone, and what they held with them (the status page's own
  // connection is the one left).
  const std::string kNoneHeld = "bytes held for peers (answers unsent, requests unanswered): 0\n";
  const auto at_rest = [&](const std::string& status) {
    return status.find("connections: 1\n") != std::string::npos &&
           status.find(kNoneHeld) != std::string::npos;
  };
  std::string status;
  const auto gone_by = Clock::now() + kDeadline;
  do {
    status = StatusPage(server.endpoint());
  } while (!at_rest(status) && Clock::now() < gone_by);
  EXPECT_TRUE(at_rest(status)) << status;
  std::cout << "server RSS " << (before >> 20) << " MiB before, "
            << (ResidentBytes(server.pid()) >> 20) << " MiB after" << std::endl;
  const int fd = ConnectFrom("127.0.0.2", server.endpoint());
  EXPECT_TRUE(EchoAnswered(fd, 2));
  ::close(fd);
}

// Whole requests at max_body_size from six addresses at once, together past
// max_held_bytes: each reaches its share before it is whole, and they are
// read one after another rather than all waiting for one another, each
// answered or refused by its parsed size, none closed as unfinished.
TEST(ConnectionLimits, WholeRequestsAtTheSizeBoundSentAtOnceAreEachAnsweredOrRefused) {
  // Not a multiple of the read buffer: reads do not stop at the bound.
  constexpr size_t kBound = (4 << 20) + (100 << 10);
  ServerProcess server({"--max_body_size=" + std::to_string(kBound),
                        "--max_held_bytes_per_peer=" + std::to_string(kBound),
                        "--max_held_bytes=" + std::to_string(4 * kBound), "--request_read_timeout_ms=60000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  struct Peer {
    int fd = -1;
    std::string call;
    size_t sent = 0;
    std::string answer;
    bool closed = false;  // by the server
  };
  std::vector<Peer> peers(6);
  for (size_t i = 0; i < peers.size(); ++i) {
    const size_t body = kBound - i % 2;
    const size_t meta = EchoCallFrame("Echo", 1, "").size() - 12;
    orvo_rpc_test::EchoRequest request;
    request.set_message(std::string(body - meta - 5, 'b'));  // a tag and a 4-byte length before it
    peers[i].call = EchoCallFrame("Echo", 1, request.SerializeAsString());
    ASSERT_EQ(orvo_rpc_test::ReadU32(peers[i].call, 4), body);
    peers[i].fd = ConnectFrom(("127.0.2." + std::to_string(i + 1)).c_str(), server.endpoint());
    ASSERT_GE(peers[i].fd, 0);
    ::fcntl(peers[i].fd, F_SETFL, O_NONBLOCK);
  }
  // All at once, each answer read as it comes; a hang guard only.
  const auto end = Clock::now() + std::chrono::minutes(2);
  const auto whole = [](const std::string& bytes) {
    return bytes.size() >= 12 && bytes.size() >= 12 + size_t(orvo_rpc_test::ReadU32(bytes, 4));
  };
  for (;;) {
    std::vector<pollfd> waits;
    for (Peer& peer : peers) {
      if (whole(peer.answer) || peer.closed) continue;
      waits.push_back(pollfd{peer.fd, short(POLLIN | (peer.sent < peer.call.size() ? POLLOUT : 0)), 0});
    }
    if (waits.empty() || Clock::now() >= end) break;
    ::poll(waits.data(), waits.size(), 100);
    for (Peer& peer : peers) {
      if (peer.sent < peer.call.size()) {
        const ssize_t n = ::send(peer.fd, peer.call.data() + peer.sent, peer.call.size() - peer.sent, MSG_NOSIGNAL);
        if (n > 0) peer.sent += size_t(n);
      }
      char buf[64 << 10];
      ssize_t n;
      while ((n = ::recv(peer.fd, buf, sizeof(buf), 0)) > 0) peer.answer.append(buf, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peer.closed = true;
    }
  }
  const std::string kRefused =
      "the request of orvo_rpc_test.EchoService.Echo would take more than " + std::to_string(kBound) +
      " bytes once parsed (max_held_bytes_per_peer)";
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    ::close(peers[i].fd);
    ASSERT_TRUE(whole(peers[i].answer)) << "no answer\n" << server.Log();
    wire::RpcMeta answer;
    ASSERT_TRUE(answer.ParseFromString(peers[i].answer.substr(12, orvo_rpc_test::ReadU32(peers[i].answer, 8))));
    EXPECT_EQ(answer.correlation_id(), 1);
    if (answer.response().error_code() != 0) {
      EXPECT_EQ(answer.response().error_code(), rpc::EREQUEST);
      EXPECT_EQ(answer.response().error_text(), kRefused);
    }
  }
  EXPECT_EQ(Occurrences(server.Log(), "no complete request"), 0u) << server.Log();
}

// A whole request at max_body_size passes its peer's bound (as large) by its
// header, with nothing else held: it is read to its end all the same and
// answered, or refused for what it would take parsed, never left unread
// until it is closed as unfinished. Its last byte goes once the server
// holds the bound, so that the end comes to a connection past its bound.
TEST(ConnectionLimits, AWholeRequestAtTheSizeBoundIsAnsweredOrRefusedByItsParsedSize) {
  ServerProcess server({"--request_read_timeout_ms=60000"});
  ASSERT_TRUE(server.serving()) << server.Log();
  const size_t kBound = 64 << 20;  // max_body_size and max_held_bytes_per_peer
  const std::string kRefused =
      "the request of orvo_rpc_test.EchoService.Echo would take more than 67108864 bytes once parsed "
      "(max_held_bytes_per_peer)";
  for (const size_t body : {kBound - 1, kBound}) {
    SCOPED_TRACE("a body of " + std::to_string(body) + " bytes");
    const size_t meta = EchoCallFrame("Echo", 1, "").size() - 12;
    orvo_rpc_test::EchoRequest request;
    request.set_message(std::string(body - meta - 5, 'b'));  // a tag and a 4-byte length before it
    const std::string call = EchoCallFrame("Echo", 1, request.SerializeAsString());
    ASSERT_EQ(orvo_rpc_test::ReadU32(call, 4), body);
    const int fd = ConnectFrom("127.0.0.2", server.endpoint());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, call.substr(0, call.size() - 1)));
    const auto end = Clock::now() + kDeadline;
    int64_t held = 0;
    while ((held = HeldForPeers(server)) >= 0 && held < int64_t(kBound) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(held, int64_t(kBound)) << server.Log();
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, call.substr(call.size() - 1)));
    const std::string frame = orvo_rpc_test::ReadFrame(fd, 120000);  // a hang guard only
    ::close(fd);
    ASSERT_FALSE(frame.empty()) << "no answer\n" << server.Log();
    wire::RpcMeta answer;
    ASSERT_TRUE(answer.ParseFromString(frame.substr(12, orvo_rpc_test::ReadU32(frame, 8))));
    EXPECT_EQ(answer.correlation_id(), 1);
    if (answer.response().error_code() != 0) {
      EXPECT_EQ(answer.response().error_code(), rpc::EREQUEST);
      EXPECT_EQ(answer.response().error_text(), kRefused);
    }
  }
  EXPECT_EQ(Occurrences(server.Log(), "no complete request"), 0u) << server.Log();
}
