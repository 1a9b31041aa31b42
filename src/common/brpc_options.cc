#include "common/brpc_options.h"

#include <gflags/gflags.h>

#include <exception>

#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/flags.h"

namespace dovex::orvo::common {

namespace {

void SetRpcFlag(const char* name, const std::string& value) {
  // The answer (empty when the flag is unknown or refuses the value) is
  // ignored: a setting the layer lacks is no reason to stop a program.
  gflags::SetCommandLineOption(name, value.c_str());
}

}  // namespace

BrpcOptions* BrpcOptions::GetInstance() {
  // Naming one of the RPC layer's flags links its flag definitions in, so
  // that SetCommandLineOption finds them by name.
  (void)&rpc::FLAGS_bthread_concurrency;
  static BrpcOptions options;
  return &options;
}

void BrpcOptions::SetClientThreadNum(int thread_num) {
  if (thread_num > 0) SetRpcFlag("bthread_concurrency", std::to_string(thread_num));
}

void BrpcOptions::SetSocketMaxUnwrittenBytes(int64_t bytes) {
  if (bytes > 0) SetRpcFlag("socket_max_unwritten_bytes", std::to_string(bytes));
}

void BrpcOptions::SetHealthCheckInterval(int seconds) {
  if (seconds > 0) SetRpcFlag("health_check_interval", std::to_string(seconds));
}

int BrpcOptions::SetBrpcOption(Configs& configs) {
  try {
    // The file the program was started with: a fixed or self-named path
    // would let a stale default file override the operator's choice.
    configs.ReadConfFile(ProgramConfigFile());
  } catch (const std::exception& e) {
    COMMON_LOG(warning) << "load options from config failed: " << e.what();
    return error::CFG_ERR_READ_CONFIG_FAILED;
  }
  return ApplyBrpcOption(configs);
}

int BrpcOptions::ApplyBrpcOption(const Configs& configs) {
  connect_timeout_ms_ = static_cast<int32_t>(configs.connect_timeout_ms);
  timeout_ms_ = static_cast<int32_t>(configs.timeout_ms);
  const long dump_interval = configs.bvar_dump_interval;
  if (dump_interval >= 1) SetRpcFlag("bvar_dump_interval", std::to_string(dump_interval));
  return 0;
}

int BrpcOptions::LoadBrpcOption(const std::string& scope) {
  Configs configs(scope);
  return SetBrpcOption(configs);
}

}  // namespace dovex::orvo::common
