#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/adder.h"
#include "rpc/detail/descriptor_reserve.h"
#include "rpc/detail/held_bytes.h"
#include "rpc/detail/held_connections.h"
#include "rpc/detail/parsed_size.h"
#include "rpc/detail/read_pass.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"

namespace dovex::orvo::rpc::detail {

class ServerConnection;

struct MethodEntry {
  const google::protobuf::MethodDescriptor* method = nullptr;
  // How its requests count once parsed (ParsedBytes), looked up once.
  const ParsedShape* request_shape = nullptr;
  Adder<int64_t> calls;   // answered calls
  Adder<int64_t> errors;  // answered with a failure
};

struct ServiceEntry {
  google::protobuf::Service* service = nullptr;
  ServiceOwnership ownership = SERVER_DOESNT_OWN_SERVICE;
  const google::protobuf::ServiceDescriptor* descriptor = nullptr;
  std::vector<std::unique_ptr<MethodEntry>> methods;  // in declaration order
  std::unordered_map<std::string, MethodEntry*> by_name;
};

// The state of a Server, shared with its connections so that it outlives
// the last of them.
class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl() = default;
  ~ServerImpl();

  int AddService(google::protobuf::Service* service, ServiceOwnership ownership);
  int Start(const char* ip_and_port, const ServerOptions* options);
  int Stop();
  // Join; with a timeout_ms >= 0, false when calls, handlers or streams were
  // left at its end (see Server::JoinWithin).
  bool Join(int64_t timeout_ms = -1);
  bool running() const { return running_.load(); }
  EndPoint listen_address() const { return listen_; }
  // Deletes the services the server owns. Only after Join.
  void DeleteOwnedServices();

  // By full name or, when unambiguous, short name; null when unknown. The
  // table is fixed once the server runs, so lookups take no lock.
  const ServiceEntry* FindService(const std::string& name) const;

  // Every call is counted from dispatch to answer; Join waits for zero.
  // EnterCall returns 0, or the code to refuse the call with (ELOGOFF when
  // the server is stopping, ELIMIT above max_concurrency); a refused call
  // is left as well.
  int EnterCall();
  void LeaveCall();
  // A handler may go on after answering (its `done` ran first), touching
  // what its service owns: Join also waits for every handler to return, so
  // that the owner may go once Join has.
  void EnterHandler() { handlers_running_.fetch_add(1); }
  void LeaveHandler();
  const ServerOptions& options() const { return options_; }

  void RemoveConnection(ServerConnection* conn);
  // A connection object, closed long before perhaps, is gone with its
  // descriptor.
  void ConnectionObjectGone() { connection_objects_.fetch_sub(1, std::memory_order_relaxed); }
  // What the connections hold in memory; from Start on.
  HeldBytes& held_bytes() { return *held_bytes_; }
  // Who reads past the bounds of held_bytes().
  ReadPass& read_pass() { return *read_pass_; }
  // `conn` was to give its place to a new connection but turned busy first:
  // another gives way in its place, if one may.
  void KeepConnection(ServerConnection* conn);
  // `peer`'s connection closed for owing a request past its time-out
  // (ServerConnection::CloseIfStillOverdue); the next sweep logs it.
  void OverdueClosed(const EndPoint& peer);
  // A kept HTTP connection (an operator's, a supervisor's) asks for a place
  // where established peers are read; false when the few places are taken,
  // and it is read where new connections are. So a crowd of kept HTTP
  // connections costs the nodes no more than a few peers do, and one kept
  // before the crowd came keeps its place. Any thread.
  bool TakeEstablishedHttpPlace();
  void ReturnEstablishedHttpPlace() { established_http_.fetch_sub(1, std::memory_order_relaxed); }
  static constexpr int kEstablishedHttpPlaces = 8;

  // Streams accepted by this server's handlers count from the accept until
  // their handler's on_closed has returned; Join waits for zero, so that a
  // handler may belong to a service that dies after Join.
  void StreamAccepted();
  void StreamEnded();

  // Text of the /status page.
  std::string StatusText() const;

 private:
  void Accept();
  // Accepts the next connection, after a moment when many closed
  // connections still keep their descriptors.
  void AcceptNext();
  void OnAcceptFailed(const boost::system::error_code& ec);
  // Logs the connections closed for their time-out since the last line
  // (OverdueClosed), and the `left` the sweep leaves for its next rounds.
  void LogOverdueClosed(int64_t owed_ms, size_t left);
  // Logs and closes `admission.displaced`, counted out to make room for a
  // new connection from `newcomer`.
  void CloseToMakeRoom(const HeldConnections::Admission& admission, const std::string& newcomer, int64_t now_ms);
  // What holds the descriptors, for the lines of a failed accept.
  std::string DescriptorsText() const;
  // Accepts again (AcceptNext) after `pause_ms`, unless the server stops
  // meanwhile.
  void AcceptAfter(int64_t pause_ms);
  // Serves the connection just accepted, on `io`. When the server holds
  // max_connections or its peer max_connections_per_peer already, an idle
  // held connection gives way to it (HeldConnections), or else it is closed.
  void Admit(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);
  // Closes the connections idle for longer than idle_timeout_sec and those
  // that owe a request for longer than request_read_timeout_ms (1,000 a
  // second at most, the rest in later rounds), every sweep_period_ms_.
  void ScheduleSweep();
  void CloseLaggingConnections();
  // Every kWakePeriodMs: the connections waiting for held bytes to drain
  // look again, the pass's holder is closed when it lags (ReadPass), and
  // memory freed in bulk goes back to the system (once a second at most).
  void ScheduleWake();
  void CloseLaggardOfThePass(int64_t now_ms);

  // Services by full name; by_name_ also holds the short names (null when
  // two services share one).
  std::map<std::string, std::unique_ptr<ServiceEntry>> services_;
  std::unordered_map<std::string, ServiceEntry*> by_name_;

  ServerOptions options_;
  EndPoint listen_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  boost::asio::io_context* own_io_ = nullptr;  // the servers' own lane: timers, stop
  // On a newcomers' lane; initiated and closed from other threads too, under
  // accept_mu_.
  std::mutex accept_mu_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> sweep_timer_;
  int64_t sweep_period_ms_ = 0;  // 0: no sweep
  int64_t lingering_allowed_ = 0;  // closed connections keeping descriptors before accepting waits; set by Start
  std::unique_ptr<boost::asio::steady_timer> accept_retry_timer_;
  std::unique_ptr<DescriptorReserve> descriptor_reserve_;  // under accept_mu_
  std::atomic<int64_t> shed_connections_{0};  // closed for want of descriptors
  std::mutex overdue_mu_;
  int64_t overdue_unlogged_ = 0;  // closed for their time-out since the line that said so; under overdue_mu_
  EndPoint overdue_example_;      // the last of them; under overdue_mu_
  std::atomic<int64_t> refused_connections_{0};  // closed at the limit per peer
  std::atomic<int64_t> displaced_connections_{0};  // closed to make room for a new one
  std::atomic<int64_t> connection_objects_{0};  // ServerConnections alive, closed ones among them
  std::atomic<int> established_http_{0};  // places taken (TakeEstablishedHttpPlace)

  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> handlers_running_{0};
  int64_t open_streams_ = 0;  // under join_mu_
  std::mutex join_mu_;
  std::condition_variable join_cv_;

  std::unique_ptr<HeldConnections> held_;  // made by Start
  std::unique_ptr<HeldBytes> held_bytes_;  // made by Start
  std::unique_ptr<ReadPass> read_pass_;  // made by Start
  std::unique_ptr<boost::asio::steady_timer> wake_timer_;
  int64_t released_ms_ = INT64_MIN / 2;  // when memory was last given back; wake timer only
};

}  // namespace dovex::orvo::rpc::detail
