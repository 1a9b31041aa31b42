// The reaper tears closed connections down off the threads that close them:
// on a thread of its own, in the order they are handed over. A connection
// it shuts down tells its peer, and one whose deleter hands it over is
// destroyed there, whichever thread let go of it last.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/detail/connection.h"
#include "rpc/detail/runtime.h"
#include "rpc/errors.h"

namespace dovex::orvo::rpc::detail {
namespace {

using boost::asio::ip::tcp;

// Where and in which order connections were destroyed.
struct Destructions {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<int, std::thread::id>> done;  // (id, thread)

  // The first `n` destructions, once there are as many.
  std::vector<std::pair<int, std::thread::id>> AwaitFirst(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return done.size() >= n; });
    return {done.begin(), done.begin() + n};
  }
};

class ProbeConnection : public Connection {
 public:
  ProbeConnection(boost::asio::io_context& io, tcp::socket socket, Destructions* log, int id)
      : Connection(io, std::move(socket)), log_(log), id_(id) {}
  ~ProbeConnection() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->done.emplace_back(id_, std::this_thread::get_id());
    log_->changed.notify_all();
  }
  // Takes the socket as connected and reads from it.
  void Connected() { OnConnected(); }

 protected:
  bool HandleInput() override { return true; }
  void OnClosed(int, const std::string&) override {}

 private:
  Destructions* const log_;
  const int id_;
};

// As the server makes its connections: the reaper destroys them.
std::shared_ptr<ProbeConnection> Reaped(ProbeConnection* conn) {
  return std::shared_ptr<ProbeConnection>(
      conn, [](ProbeConnection* c) { Runtime::Get().reaper().Destroy(c); });
}

TEST(ConnectionReaperTest, DestroysConnectionsOnItsOwnThreadInTheOrderGiven) {
  boost::asio::io_context io;
  Destructions log;
  constexpr int kConnections = 200;
  // From two threads, one after the other, some by their last reference.
  std::thread first([&] {
    for (int id = 0; id < kConnections / 2; ++id) {
      Runtime::Get().reaper().Destroy(new ProbeConnection(io, tcp::socket(io), &log, id));
    }
  });
  first.join();
  for (int id = kConnections / 2; id < kConnections; ++id) {
    Reaped(new ProbeConnection(io, tcp::socket(io), &log, id)).reset();
  }
  const auto done = log.AwaitFirst(kConnections);
  const std::thread::id reaper = done.front().second;
  EXPECT_NE(reaper, std::this_thread::get_id());
  EXPECT_NE(reaper, first.get_id());
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(done[i].first, i);
    EXPECT_EQ(done[i].second, reaper) << i;
  }
}

TEST(ConnectionReaperTest, AClosedConnectionIsShutDownForItsPeerAndDestroyedByTheReaper) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  Destructions log;
  auto conn = Reaped(new ProbeConnection(io, acceptor.accept(), &log, 7));
  conn->Connected();  // a read waits on the I/O thread, holding it too

  conn->Close(ECLOSE, "closed by the test");
  // The peer learns of the close (a bounded read: a failure, not a hang).
  const timeval bound{30, 0};
  ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
  char byte;
  EXPECT_EQ(::recv(peer.native_handle(), &byte, 1, 0), 0) << "no end of stream";

  conn.reset();  // the I/O thread's read may still hold it, or the reaper
  const auto done = log.AwaitFirst(1);
  EXPECT_EQ(done.front().first, 7);
  EXPECT_NE(done.front().second, std::this_thread::get_id());
  EXPECT_NE(done.front().second, io_thread.get_id());
  work.reset();
  io.stop();
  io_thread.join();
}

}  // namespace
}  // namespace dovex::orvo::rpc::detail
