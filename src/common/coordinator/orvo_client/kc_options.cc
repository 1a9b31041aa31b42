/*
 * Copies the options of one configuration scope into a plain Options value, reading the file first
 * so that its entries replace the defaults.
 */
#include "common/coordinator/orvo_client/kc_options.h"

#include "common/configs.h"

namespace dovex::orvo::kc {

Options LoadOptions() {
  common::Configs configs("kvclient");
  configs.ReadConfFile(configs.config_file);
  Options options;
  options.km_endpoints = configs.km_addr_list;
  // The casts keep the low 32 bits, so 4294967297 would arrive as 1; io_timeout is 64 bits wide
  // and needs no cast.
  options.poll_task_num = static_cast<int32_t>(configs.kc_poll_task_num);
  options.connect_km_max_retry_num = static_cast<int32_t>(configs.kc_connect_km_max_retry_num);
  options.max_inflight_io_num = static_cast<int32_t>(configs.kc_max_inflight_io_num);
  options.max_inflight_io_bytes = static_cast<int32_t>(configs.kc_max_inflight_io_bytes);
  options.io_timeout = configs.kc_io_timeout;
  options.channel_option.connect_timeout_ms = static_cast<int32_t>(configs.connect_timeout_ms);
  options.channel_option.timeout_ms = static_cast<int32_t>(configs.timeout_ms);
  return options;
}

}  // namespace dovex::orvo::kc
