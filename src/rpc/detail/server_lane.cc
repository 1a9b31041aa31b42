/*
 * Runs one io_context on a dedicated thread, where the work guard keeps run() from returning when
 * nothing is pending.
 */
#include "rpc/detail/server_lane.h"

#include <pthread.h>

#include <exception>

#include "rpc/detail/log.h"

namespace dovex::orvo::rpc::detail {

ServerLane::ServerLane() : guard_(boost::asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        // After an exception run() may be entered again without a restart.
        io_.run();
      } catch (const std::exception& e) {
        RPC_LOG(error) << "a handler of the servers' own thread threw: " << e.what();
      }
    }
  });
  pthread_setname_np(thread_.native_handle(), "rpc_server");
}

}  // namespace dovex::orvo::rpc::detail
