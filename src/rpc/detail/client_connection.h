#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/detail/connection.h"

namespace dovex::orvo::rpc::detail {

class ClientCall;
class ClientConnection;

// What the process knows about one server: its shared single connection,
// its idle pooled connections, and whether connecting to it failed lately.
struct ServerState {
  std::mutex mu;
  std::shared_ptr<ClientConnection> single;
  std::vector<std::shared_ptr<ClientConnection>> idle_pooled;
  int64_t down_until_ms = 0;  // no new single/pooled connection before
  int down_error = 0;
  std::string down_text;
  int64_t max_answer_body_size = 0;  // the channels' bound; 0: none of their own
};

// The process-wide state of `server` for the channels of connection group
// `group` that read answers up to `max_answer_body_size` (ChannelOptions;
// never freed).
ServerState* GetServerState(const EndPoint& server, const std::string& group,
                            int64_t max_answer_body_size = 0);

// A connection to a server that carries calls and matches answers to them
// by correlation id.
class ClientConnection : public Connection {
 public:
  enum class Kind { kSingle, kPooled, kShort };

  ClientConnection(boost::asio::io_context& io, const EndPoint& server, Kind kind,
                   ServerState* state);
  ~ClientConnection() override;

  ServerState* state() const { return state_; }

  // Starts connecting on the I/O thread; frames written meanwhile wait.
  void Connect(int connect_timeout_ms);

  // Registers `call` (taking a reference) under `correlation_id`. False,
  // without registering, when the connection is closed; then *error and
  // *text tell why it closed.
  bool AddPending(int64_t correlation_id, ClientCall* call, int* error, std::string* text);
  // Unregisters the call and drops the reference the map held. False when
  // it was not registered (its answer or the connection's close took it).
  bool DropPending(int64_t correlation_id);

 protected:
  bool HandleInput() override;
  void OnClosed(int error, const std::string& reason) override;

 private:
  // Matches the buffered answers to their calls; false when it closed the
  // connection.
  bool CutAnswers();
  // Before the connection closes for an answer it cannot take: that answer
  // is the call's of `correlation_id`.
  void Blame(int64_t correlation_id);
  // For an answer refused for its size, as its header arrived: blames its
  // call, named by its meta, which comes first. False while the meta is on
  // its way.
  bool BlameOversizedAnswer();
  // Unregisters; returns the call with the reference the map held, or null.
  ClientCall* TakePending(int64_t correlation_id);
  const EndPoint server_;
  const Kind kind_;
  ServerState* const state_;
  std::atomic<bool> ever_connected_{false};
  boost::asio::steady_timer connect_timer_;

  std::mutex pending_mu_;
  bool pending_closed_ = false;
  int close_error_ = 0;      // why it closed, once pending_closed_
  std::string close_text_;
  std::unordered_map<int64_t, ClientCall*> pending_;
  bool blamed_ = false;  // the answer that closed it names its call
  int64_t blamed_id_ = 0;
};

// Gets a connection of `kind` to `server` to carry one call. Returns 0, or
// an error code with *text when the server is known to be down.
int AcquireConnection(ServerState* state, const EndPoint& server, ClientConnection::Kind kind,
                      int connect_timeout_ms, std::shared_ptr<ClientConnection>* conn,
                      std::string* text);
// Gives a pooled connection back after its call was answered.
void ReleasePooledConnection(std::shared_ptr<ClientConnection> conn);

}  // namespace dovex::orvo::rpc::detail
