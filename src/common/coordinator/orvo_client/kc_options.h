// Options of the key-value client, read from scope "kvclient" of the
// product's configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::network {

// Time-outs of a channel, in milliseconds.
struct ManageChannelOption {
  int32_t connect_timeout_ms = 5000;
  int32_t timeout_ms = 10000;
};

}  // namespace dovex::orvo::network

namespace dovex::orvo::kc {

// Only channel_option changes behaviour; the rest is recorded and logged.
struct Options {
  std::string km_endpoints;  // km_addr_list; the slot masters come from the client's endpoints
  int32_t poll_task_num = 16;
  int32_t connect_km_max_retry_num = 5;
  int32_t max_inflight_io_num = 64;
  int32_t max_inflight_io_bytes = 1572864;
  int64_t io_timeout = 55;  // seconds
  network::ManageChannelOption channel_option;
};

// The options of scope "kvclient" in the file its option object names by
// default (config_file, "/etc/orvo/orvo.conf"), whatever file the program
// was started with: section "global", then "kvclient"; a missing file leaves
// the defaults. A value the option reader refuses throws the reader's
// exception. Integer options keep their low 32 bits where the field is 32
// bits wide.
Options LoadOptions();

}  // namespace dovex::orvo::kc
