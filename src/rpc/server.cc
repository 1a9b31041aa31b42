#include "rpc/server.h"

#include <boost/asio/post.hpp>

#include <future>
#include <sstream>

#include "rpc/detail/clock.h"
#include "rpc/detail/log.h"
#include "rpc/detail/quit_signal.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/server_impl.h"
#include "rpc/errors.h"

namespace dovex::orvo::rpc {

namespace detail {

using boost::asio::ip::tcp;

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
  accept_io_ = &Runtime::Get().NextIo();
  acceptor_ = std::make_unique<tcp::acceptor>(*accept_io_);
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
  stopping_ = false;
  running_ = true;
  idle_timer_ = std::make_unique<boost::asio::steady_timer>(*accept_io_);
  accept_retry_timer_ = std::make_unique<boost::asio::steady_timer>(*accept_io_);
  boost::asio::post(*accept_io_, [self = shared_from_this()] {
    self->Accept();
    if (self->options_.idle_timeout_sec > 0) self->ScheduleIdleCheck();
  });
  return 0;
}

void ServerImpl::Accept() {
  boost::asio::io_context* io = &Runtime::Get().NextIo();
  acceptor_->async_accept(*io, [self = shared_from_this(), io](const boost::system::error_code& ec,
                                                                 tcp::socket socket) {
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || !self->acceptor_->is_open()) return;
      // Out of descriptors and the like: try again shortly.
      RPC_LOG(error) << "accept on " << self->listen_ << " failed: " << ec.message();
      self->accept_retry_timer_->expires_after(std::chrono::milliseconds(100));
      self->accept_retry_timer_->async_wait([self](const boost::system::error_code& e) {
        if (!e && self->acceptor_->is_open()) self->Accept();
      });
      return;
    }
    auto conn = std::make_shared<ServerConnection>(*io, std::move(socket), self);
    {
      std::lock_guard<std::mutex> lock(self->conns_mu_);
      self->conns_[conn.get()] = conn;
    }
    boost::asio::post(*io, [conn] { conn->Start(); });
    self->Accept();
  });
}

void ServerImpl::ScheduleIdleCheck() {
  idle_timer_->expires_after(std::chrono::seconds(1));
  idle_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopping_.load()) return;
    self->CloseIdleConnections();
    self->ScheduleIdleCheck();
  });
}

void ServerImpl::CloseIdleConnections() {
  const int64_t limit_ms = int64_t(options_.idle_timeout_sec) * 1000;
  const int64_t now = MonotonicMs();
  std::vector<std::shared_ptr<ServerConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    for (auto& entry : conns_) {
      auto conn = entry.second.lock();
      if (conn && conn->calls_in_flight() == 0 && now - conn->last_active_ms() >= limit_ms) {
        idle.push_back(std::move(conn));
      }
    }
  }
  for (auto& conn : idle) conn->Close(ECLOSE, "idle for too long");
}

void ServerImpl::RemoveConnection(ServerConnection* conn) {
  std::lock_guard<std::mutex> lock(conns_mu_);
  conns_.erase(conn);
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
  boost::asio::post(*accept_io_, [this, &closed] {
    boost::system::error_code ec;
    acceptor_->close(ec);
    idle_timer_->cancel();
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

int ServerImpl::Join() {
  if (!running_.load()) return 0;
  Stop();
  {
    std::unique_lock<std::mutex> lock(join_mu_);
    join_cv_.wait(lock, [this] { return in_flight_.load() == 0 && handlers_running_.load() == 0; });
  }
  std::vector<std::shared_ptr<ServerConnection>> conns;
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    for (auto& entry : conns_) {
      if (auto conn = entry.second.lock()) conns.push_back(std::move(conn));
    }
  }
  for (auto& conn : conns) conn->Close(ELOGOFF, "the server stopped");
  {
    // The close ended every stream; their handlers are told on the workers.
    std::unique_lock<std::mutex> lock(join_mu_);
    join_cv_.wait(lock, [this] { return open_streams_ == 0; });
  }
  running_ = false;
  return 0;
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
  size_t connections;
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    connections = conns_.size();
  }
  os << "listening: " << listen_ << "\n";
  os << "connections: " << connections << "\n";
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

int Server::Join() { return impl_->Join(); }

bool Server::IsRunning() const { return impl_->running(); }

EndPoint Server::listen_address() const { return impl_->listen_address(); }

void Server::RunUntilAskedToQuit() {
  while (!IsAskedToQuit()) detail::WaitForQuitRequest(1000);
  Stop(0);
  Join();
}

}  // namespace dovex::orvo::rpc
