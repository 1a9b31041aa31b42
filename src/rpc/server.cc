#include "rpc/server.h"

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <sstream>

#include "rpc/detail/clock.h"
#include "rpc/detail/descriptor_reserve.h"
#include "rpc/detail/log.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/server_impl.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc {

namespace detail {

using boost::asio::ip::tcp;

namespace {

// How often connections are looked over for the time-outs `options` ask
// for: often enough that a connection overdue for a request goes within a
// quarter of its time-out more; 0 when neither time-out is set.
int64_t SweepPeriodMs(const ServerOptions& options) {
  int64_t period = options.idle_timeout_sec > 0 ? 1000 : 0;
  for (const int64_t timeout : {int64_t(options.request_read_timeout_ms), int64_t(FLAGS_unread_answers_timeout_ms)}) {
    if (timeout <= 0) continue;
    const int64_t quarter = std::clamp<int64_t>(timeout / 4, 10, 1000);
    period = period > 0 ? std::min(period, quarter) : quarter;
  }
  return period;
}

// Connections closed a second, at most, for owing a request too long: peers
// that reconnect as soon as they are closed come back in a wave, and a wave
// larger than the listen queue would crowd out new callers' connects.
constexpr int64_t kOverdueClosedPerSecond = 1000;

// How often connections waiting for held bytes to drain look again.
constexpr int64_t kWakePeriodMs = 50;
// What the connections held must fall by before freed memory is given back,
// and how often at most: a flood of frames begun and reset fills and drains
// the held bytes many times a second, and pages given back at each drain
// are faulted in afresh by the next frames.
constexpr int64_t kReleaseAfterBytes = 64 << 20;
constexpr int64_t kReleaseGapMs = 1000;
// Closed connections that may keep their descriptors before accepting waits
// kLingerPauseMs, at least (a quarter of max_connections above that, and no
// more than half the descriptors the process may open beyond
// max_connections: the other half is the process's own).
constexpr int64_t kLingeringAtLeast = 64;
constexpr int64_t kLingerPauseMs = 5;

int64_t LingeringAllowed(int max_connections) {
  int64_t allowed = std::max<int64_t>(max_connections / 4, kLingeringAtLeast);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      int64_t(limit.rlim_cur) > max_connections) {
    allowed = std::min<int64_t>(allowed, std::max<int64_t>((int64_t(limit.rlim_cur) - max_connections) / 2, 1));
  }
  return allowed;
}

}  // namespace

ServerImpl::~ServerImpl() = default;

int ServerImpl::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  if (service == nullptr) {
    RPC_LOG(error) << "AddService: the service is null";
    return -1;
  }
  if (running_.load()) {
    RPC_LOG(error) << "AddService: the server runs already";
    return -1;
  }
  const google::protobuf::ServiceDescriptor* desc = service->GetDescriptor();
  if (services_.count(desc->full_name()) != 0) {
    RPC_LOG(error) << "AddService: " << desc->full_name() << " is added already";
    return -1;
  }
  auto entry = std::make_unique<ServiceEntry>();
  entry->service = service;
  entry->ownership = ownership;
  entry->descriptor = desc;
  for (int i = 0; i < desc->method_count(); ++i) {
    auto method = std::make_unique<MethodEntry>();
    method->method = desc->method(i);
    method->request_shape = ShapeOf(method->method->input_type());
    entry->by_name[method->method->name()] = method.get();
    entry->methods.push_back(std::move(method));
  }
  ServiceEntry* raw = entry.get();
  services_.emplace(desc->full_name(), std::move(entry));
  by_name_[desc->full_name()] = raw;
  if (desc->name() != desc->full_name()) {
    auto it = by_name_.find(desc->name());
    if (it == by_name_.end()) {
      by_name_[desc->name()] = raw;
    } else if (services_.count(desc->name()) == 0) {
      it->second = nullptr;  // two packages share the short name
    }
  }
  return 0;
}

const ServiceEntry* ServerImpl::FindService(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

int ServerImpl::Start(const char* ip_and_port, const ServerOptions* options) {
  if (running_.load()) {
    RPC_LOG(error) << "Start: the server runs already";
    return -1;
  }
  EndPoint ep;
  if (ip_and_port == nullptr || !ParseEndPoint(ip_and_port, &ep)) {
    RPC_LOG(error) << "Start: bad listening address '" << (ip_and_port ? ip_and_port : "") << "'";
    return -1;
  }
  if (options != nullptr) options_ = *options;
  // Its timers, and its stop, go where no peer's bytes are read; it accepts
  // on a newcomers' lane, so accepting keeps the pace at which those lanes
  // take connections in, and a flood of connections waits in the listen
  // queue, not in memory (each connection started reads a block before any
  // bound can stop it).
  own_io_ = &Runtime::Get().ServerIo();
  held_ = std::make_unique<HeldConnections>(
      HeldConnections::Limits{options_.max_connections, options_.max_connections_per_peer});
  lingering_allowed_ = LingeringAllowed(options_.max_connections);
  held_bytes_ = std::make_unique<HeldBytes>(HeldBytes::Bounds{FLAGS_max_held_bytes, FLAGS_max_held_bytes_per_peer});
  read_pass_ = std::make_unique<ReadPass>(std::max(options_.request_read_timeout_ms, 0));
  acceptor_ = std::make_unique<tcp::acceptor>(Runtime::Get().lanes(LaneKind::kNewcomers).Next());
  const tcp::endpoint endpoint(boost::asio::ip::address_v4(ep.ip), static_cast<unsigned short>(ep.port));
  boost::system::error_code ec;
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    RPC_LOG(error) << "Start: cannot listen on " << ep << ": " << ec.message();
    acceptor_.reset();
    return -1;
  }
  const tcp::endpoint bound = acceptor_->local_endpoint(ec);
  listen_ = EndPoint(ep.ip, bound.port());
  acceptor_->non_blocking(true, ec);  // the reserve accepts on it directly
  stopping_ = false;
  running_ = true;
  descriptor_reserve_ = std::make_unique<DescriptorReserve>();
  accept_retry_timer_ = std::make_unique<boost::asio::steady_timer>(*own_io_);
  sweep_timer_ = std::make_unique<boost::asio::steady_timer>(*own_io_);
  sweep_period_ms_ = SweepPeriodMs(options_);
  wake_timer_ = std::make_unique<boost::asio::steady_timer>(*own_io_);
  boost::asio::post(*own_io_, [self = shared_from_this()] {
    self->Accept();
    if (self->sweep_period_ms_ > 0) self->ScheduleSweep();
    self->ScheduleWake();
  });
  return 0;
}

void ServerImpl::Accept() {
  // Read on a lane of new connections until it completed a request
  // (ServerConnection::LaneWanted).
  boost::asio::io_context* io = &Runtime::Get().lanes(LaneKind::kNewcomers).Next();
  std::lock_guard<std::mutex> lock(accept_mu_);
  if (!acceptor_->is_open()) return;  // stopped
  acceptor_->async_accept(*io, [self = shared_from_this(), io](const boost::system::error_code& ec,
                                                                 tcp::socket socket) {
    if (ec) {
      self->OnAcceptFailed(ec);
      return;
    }
    self->Admit(*io, std::move(socket));
    self->AcceptNext();
  });
}

void ServerImpl::AcceptNext() {
  // A closed connection keeps its descriptor until its last handler has
  // run. When peers reconnect as fast as they are closed on a busy machine,
  // thousands may linger, and the server would run out of descriptors and
  // shed the newest arrival, a caller that did nothing wrong. While more
  // linger than allowed, accepting waits, looking again after each pause
  // (the closed ones may go more slowly than one a pause): newcomers wait in
  // the listen queue meanwhile.
  const int64_t lingering = connection_objects_.load(std::memory_order_relaxed) - int64_t(held_->size());
  if (options_.max_connections <= 0 || lingering < lingering_allowed_) {
    Accept();
    return;
  }
  AcceptAfter(kLingerPauseMs);
}

void ServerImpl::AcceptAfter(int64_t pause_ms) {
  // The timer is the servers' own lane's: post to it.
  boost::asio::post(*own_io_, [self = shared_from_this(), pause_ms] {
    if (self->stopping_.load()) return;
    self->accept_retry_timer_->expires_after(std::chrono::milliseconds(pause_ms));
    self->accept_retry_timer_->async_wait([self](const boost::system::error_code& e) {
      if (!e) self->AcceptNext();
    });
  });
}

void ServerImpl::OnAcceptFailed(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  bool shed = false;
  {
    std::lock_guard<std::mutex> lock(accept_mu_);
    if (!acceptor_->is_open()) return;
    shed = (ec == boost::asio::error::no_descriptors || ec.value() == ENFILE) &&
           descriptor_reserve_->CloseNewest(acceptor_->native_handle());
  }
  if (shed) {
    const int64_t closed = shed_connections_.fetch_add(1) + 1;
    RPC_LOG(error) << "accept on " << listen_ << ": " << ec.message()
                   << "; closed the newest connection (" << closed << " closed so far; " << DescriptorsText() << ")";
    Accept();
    return;
  }
  // No reserve to give, or another failure: try again shortly.
  RPC_LOG(error) << "accept on " << listen_ << " failed: " << ec.message() << " (" << DescriptorsText() << ")";
  AcceptAfter(100);
}

std::string ServerImpl::DescriptorsText() const {
  const int64_t held = int64_t(held_->size());
  return std::to_string(held) + " connections held, " +
         std::to_string(connection_objects_.load(std::memory_order_relaxed) - held) +
         " closed or giving way not yet let go, " + std::to_string(OpenDescriptors()) + " descriptors open";
}

void ServerImpl::Admit(boost::asio::io_context& io, tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_v4()) return;  // gone already; the socket closes
  const EndPoint from(peer.address().to_v4().to_uint(), peer.port());
  // Destroyed by the reaper: a burst of closes costs the I/O threads no
  // socket close and no release of buffers.
  std::shared_ptr<ServerConnection> conn(
      new ServerConnection(io, std::move(socket), shared_from_this(), from),
      [](ServerConnection* c) { Runtime::Get().reaper().Destroy(c); });
  connection_objects_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now_ms = CoarseMonotonicMs();
  const HeldConnections::Admission admission = held_->Admit(conn, now_ms);
  if (!admission.admitted) {
    const int64_t refused = refused_connections_.fetch_add(1) + 1;
    RPC_LOG(warning) << "closing a new connection from " << from << ": " << admission.full << " ("
                     << admission.limit << "); " << refused << " closed so far";
    return;  // the socket closes with `conn`
  }
  if (admission.displaced != nullptr) CloseToMakeRoom(admission, from.ToString(), now_ms);
  boost::asio::post(io, [conn] { conn->Start(); });
}

void ServerImpl::CloseToMakeRoom(const HeldConnections::Admission& admission, const std::string& newcomer,
                                 int64_t now_ms) {
  const int64_t displaced = displaced_connections_.fetch_add(1) + 1;
  const bool lighter = admission.for_a_lighter_peer;
  const bool unfinished = admission.displaced->standing(now_ms, lighter).mid_request;
  RPC_LOG(warning) << (unfinished ? "closing a connection with a request unfinished from "
                                  : "closing an idle connection from ")
                   << admission.displaced->peer() << " to make room for a new one from " << newcomer << ": "
                   << admission.full << " (" << admission.limit << ")"
                   << (lighter ? ", an address holding fewer" : "") << "; " << displaced << " closed so far";
  admission.displaced->GiveWay("closed to make room for a new connection", lighter);
}

void ServerImpl::ScheduleSweep() {
  sweep_timer_->expires_after(std::chrono::milliseconds(sweep_period_ms_));
  sweep_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopping_.load()) return;
    self->CloseLaggingConnections();
    self->ScheduleSweep();
  });
}

void ServerImpl::ScheduleWake() {
  wake_timer_->expires_after(std::chrono::milliseconds(kWakePeriodMs));
  wake_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopping_.load()) return;
    self->held_bytes_->Wake();
    const int64_t now_ms = CoarseMonotonicMs();
    self->CloseLaggardOfThePass(now_ms);
    if (self->options_.release_free_memory && now_ms - self->released_ms_ >= kReleaseGapMs &&
        self->held_bytes_->FellBy(kReleaseAfterBytes)) {
      self->released_ms_ = now_ms;
      self->options_.release_free_memory();
    }
    self->ScheduleWake();
  });
}

void ServerImpl::CloseLaggardOfThePass(int64_t now_ms) {
  const std::shared_ptr<ServerConnection> holder = read_pass_->holder();
  if (holder == nullptr) return;
  const auto close = [&holder](const std::string& reason) {
    RPC_LOG(warning) << "closing the connection with " << holder->remote_side() << ": " << reason;
    holder->Close(ECLOSE, reason);
  };
  if (holder->AnswersUnread(now_ms, ReadPass::kUnreadAnswerMs) && read_pass_->OthersWaitFor(holder.get())) {
    close("its answer to a request read past the held-bytes bounds went unread for " +
          std::to_string(ReadPass::kUnreadAnswerMs) + " ms while others waited");
    return;
  }
  const ReadPass::Owed owed = holder->OwedToThePass(now_ms, options_.request_read_timeout_ms);
  // Its bytes waiting in the socket: the server is behind, not the peer.
  if (read_pass_->Laggard(holder, owed, now_ms) == nullptr || holder->InputWaitsInSocket()) return;
  const std::string pace = owed.ms_left == ReadPass::Owed::kUnknown
                               ? "at less than " + std::to_string(ReadPass::kLeastPace) + " bytes a second"
                               : "too slowly to be whole within its time-out";
  close("its request, read past the held-bytes bounds while others waited, came " + pace);
}

void ServerImpl::CloseLaggingConnections() {
  const int64_t idle_ms = options_.idle_timeout_sec > 0 ? int64_t(options_.idle_timeout_sec) * 1000 : -1;
  const int64_t owed_ms = options_.request_read_timeout_ms > 0 ? options_.request_read_timeout_ms : -1;
  const int64_t now = CoarseMonotonicMs();
  const int64_t unread_ms = FLAGS_unread_answers_timeout_ms;
  const size_t most_overdue = size_t(std::max<int64_t>(1, kOverdueClosedPerSecond * sweep_period_ms_ / 1000));
  std::vector<std::shared_ptr<ServerConnection>> idle;
  // The longest overdue go first: a peer whose request waited in line
  // behind a crowd's goes after the crowd.
  std::vector<std::pair<int64_t, std::shared_ptr<ServerConnection>>> overdue;
  std::vector<std::shared_ptr<ServerConnection>> unread;
  for (auto& conn : held_->All()) {
    int64_t overdue_ms = -1;
    if (unread_ms > 0 && conn->AnswersUnread(now, unread_ms)) {
      unread.push_back(std::move(conn));
    } else if (owed_ms > 0 && (overdue_ms = conn->OverdueMs(now, owed_ms)) >= 0) {
      overdue.emplace_back(overdue_ms, std::move(conn));
    } else if (idle_ms > 0 && conn->calls_in_flight() == 0 && now - conn->last_active_ms() >= idle_ms) {
      idle.push_back(std::move(conn));
    }
  }
  const size_t overdue_left = overdue.size() > most_overdue ? overdue.size() - most_overdue : 0;
  if (overdue_left > 0) {
    std::nth_element(overdue.begin(), overdue.begin() + most_overdue, overdue.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    overdue.resize(most_overdue);
  }
  for (auto& conn : idle) conn->Close(ECLOSE, "idle for too long");
  if (!unread.empty()) {
    const std::string why = "answers of which nothing was read for " + std::to_string(unread_ms) + " ms";
    for (auto& conn : unread) conn->Close(ECLOSE, why);
    RPC_LOG(warning) << "closed " << unread.size() << " connection(s) with " << why << ", e.g. from "
                     << unread.front()->peer();
  }
  // Those the last round closed: each was looked at again on its own
  // thread, and some stayed.
  LogOverdueClosed(owed_ms, overdue_left);
  const std::string reason = "no complete request within " + std::to_string(owed_ms) + " ms";
  for (auto& entry : overdue) entry.second->CloseIfStillOverdue(owed_ms, reason);
}

void ServerImpl::OverdueClosed(const EndPoint& peer) {
  std::lock_guard<std::mutex> lock(overdue_mu_);
  ++overdue_unlogged_;
  overdue_example_ = peer;
}

void ServerImpl::LogOverdueClosed(int64_t owed_ms, size_t left) {
  // One line a second, as RPC_LOG writes them; the count waits for it.
  static std::atomic<int64_t> last_second{-1};
  int64_t closed = 0;
  EndPoint example;
  {
    std::lock_guard<std::mutex> lock(overdue_mu_);
    if (overdue_unlogged_ == 0 || !LogSiteAllows(&last_second)) return;
    closed = std::exchange(overdue_unlogged_, 0);
    example = overdue_example_;
  }
  LogLine(LogLevel::kWarning, __FILE__, __LINE__).stream()
      << "closed " << closed << " connection(s) with no complete request within " << owed_ms << " ms, e.g. from "
      << example << (left > 0 ? "; " + std::to_string(left) + " more in the next rounds" : "");
}

void ServerImpl::RemoveConnection(ServerConnection* conn) { held_->Remove(conn); }

void ServerImpl::KeepConnection(ServerConnection* conn) {
  const int64_t now_ms = CoarseMonotonicMs();
  const HeldConnections::Admission again = held_->Restore(conn, now_ms);
  if (again.displaced != nullptr) CloseToMakeRoom(again, EndPoint(again.newcomer_ip, 0).IpString(), now_ms);
}

bool ServerImpl::TakeEstablishedHttpPlace() {
  int taken = established_http_.load(std::memory_order_relaxed);
  while (taken < kEstablishedHttpPlaces) {
    if (established_http_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

int ServerImpl::EnterCall() {
  const int64_t now = in_flight_.fetch_add(1) + 1;
  if (stopping_.load()) return ELOGOFF;
  if (options_.max_concurrency > 0 && now > options_.max_concurrency) return ELIMIT;
  return 0;
}

void ServerImpl::LeaveCall() {
  if (in_flight_.fetch_sub(1) == 1 && stopping_.load()) {
    std::lock_guard<std::mutex> lock(join_mu_);
    join_cv_.notify_all();
  }
}

void ServerImpl::LeaveHandler() {
  if (handlers_running_.fetch_sub(1) == 1 && stopping_.load()) {
    std::lock_guard<std::mutex> lock(join_mu_);
    join_cv_.notify_all();
  }
}

int ServerImpl::Stop() {
  if (!running_.load() || stopping_.exchange(true)) return 0;
  std::promise<void> closed;
  boost::asio::post(*own_io_, [this, &closed] {
    {
      std::lock_guard<std::mutex> lock(accept_mu_);
      boost::system::error_code ec;
      acceptor_->close(ec);
    }
    sweep_timer_->cancel();
    wake_timer_->cancel();
    accept_retry_timer_->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  return 0;
}

void ServerImpl::StreamAccepted() {
  std::lock_guard<std::mutex> lock(join_mu_);
  ++open_streams_;
}

void ServerImpl::StreamEnded() {
  std::lock_guard<std::mutex> lock(join_mu_);
  if (--open_streams_ == 0) join_cv_.notify_all();
}

bool ServerImpl::Join(int64_t timeout_ms) {
  if (!running_.load()) return true;
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
  const auto wait = [&](std::unique_lock<std::mutex>& lock, auto done) {
    if (timeout_ms < 0) {
      join_cv_.wait(lock, done);
      return true;
    }
    return join_cv_.wait_until(lock, deadline, done);
  };
  {
    std::unique_lock<std::mutex> lock(join_mu_);
    if (!wait(lock, [this] { return in_flight_.load() == 0 && handlers_running_.load() == 0; })) {
      return false;
    }
  }
  for (auto& conn : held_->All()) conn->Close(ELOGOFF, "the server stopped");
  held_bytes_->Wake();  // lets go of the closed connections that waited
  {
    // The close ended every stream; their handlers are told on the workers.
    std::unique_lock<std::mutex> lock(join_mu_);
    if (!wait(lock, [this] { return open_streams_ == 0; })) return false;
  }
  running_ = false;
  return true;
}

void ServerImpl::DeleteOwnedServices() {
  for (auto& entry : services_) {
    if (entry.second->ownership == SERVER_OWNS_SERVICE) {
      delete entry.second->service;
    }
    entry.second->service = nullptr;
  }
}

std::string ServerImpl::StatusText() const {
  std::ostringstream os;
  const size_t connections = held_ != nullptr ? held_->size() : 0;
  size_t read_with_newcomers = 0;
  if (held_ != nullptr) {
    for (const auto& conn : held_->All()) read_with_newcomers += conn->lane() == LaneKind::kNewcomers ? 1 : 0;
  }
  os << "listening: " << listen_ << "\n";
  os << "connections: " << connections << "\n";
  os << "connections read on the newcomers' threads (new, a large frame or an HTTP request under way): "
     << read_with_newcomers << "\n";
  os << "connections closed on arrival: " << refused_connections_.load()
     << " (max_connections, max_connections_per_peer), " << shed_connections_.load()
     << " (out of descriptors)\n";
  os << "idle connections closed to make room for new ones: " << displaced_connections_.load() << "\n";
  os << "bytes held for peers (answers unsent, requests unanswered): "
     << (held_bytes_ != nullptr ? held_bytes_->bytes() : 0) << "\n";
  for (const auto& entry : services_) {
    os << "\n[" << entry.first << "]\n";
    for (const auto& method : entry.second->methods) {
      os << method->method->name() << " count=" << method->calls.get_value()
         << " error=" << method->errors.get_value() << "\n";
    }
  }
  return os.str();
}

}  // namespace detail

Server::Server() : impl_(std::make_shared<detail::ServerImpl>()) {}

Server::~Server() {
  Stop(0);
  Join();
  impl_->DeleteOwnedServices();
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  return impl_->AddService(service, ownership);
}

int Server::Start(const char* ip_and_port, const ServerOptions* options) {
  return impl_->Start(ip_and_port, options);
}

int Server::Stop(int /*closewait_ms*/) { return impl_->Stop(); }

int Server::Join() {
  impl_->Join();
  return 0;
}

bool Server::JoinWithin(int timeout_ms) { return impl_->Join(std::max(timeout_ms, 0)); }

bool Server::IsRunning() const { return impl_->running(); }

EndPoint Server::listen_address() const { return impl_->listen_address(); }

void Server::RunUntilAskedToQuit() {
  WaitUntilAskedToQuit();
  Stop(0);
  Join();
}

}  // namespace dovex::orvo::rpc
