#pragma once

namespace dovex::orvo {

// A named log channel. The name is only an attribute ("Channel") of the
// records written on it: every channel goes to the same core, filter and sink.
// Each channel has one process-wide logger, created on first use.
struct LogChannel {
  int index;         // position in the channel list below
  const char* name;  // value of the record's "Channel" attribute
};

// Every channel of the product, once: X(logger name, channel name).
#define ORVO_LOG_CHANNEL_LIST(X)          \
  X(common_logger, "common")              \
  X(quarnel_logger, "quarnel")            \
  X(coordinator_logger, "coordinator")    \
  X(indexclient_logger, "indexclient")    \
  X(kc_logger, "kvclient")                \
  X(rezizize_logger, "rezizize")          \
  X(index_logger, "indexserver")          \
  X(chunkclient_logger, "chunkclient")    \
  X(chunkserver_logger, "chunkserver")    \
  X(network_logger, "network")            \
  X(kv_logger, "kv")                      \
  X(km_logger, "kvmaster")                \
  X(gc_logger, "gcserver")                \
  X(slot_logger, "slotserver")            \
  X(store_logger, "store")                \
  X(veldraclient_logger, "veldraclient")  \
  X(quarnel_agent_logger, "quarnelagent") \
  X(blkclient_logger, "blkclient")        \
  X(veldramds_logger, "mds")              \
  X(db_logger, "orvodb")

namespace log_channel_detail {
enum : int {
#define ORVO_LOG_CHANNEL_INDEX(logger, channel) logger##_index,
  ORVO_LOG_CHANNEL_LIST(ORVO_LOG_CHANNEL_INDEX)
#undef ORVO_LOG_CHANNEL_INDEX
  channel_count
};
}  // namespace log_channel_detail

#define ORVO_LOG_CHANNEL_DEFINE(logger, channel) \
  inline constexpr LogChannel logger{log_channel_detail::logger##_index, channel};
ORVO_LOG_CHANNEL_LIST(ORVO_LOG_CHANNEL_DEFINE)
#undef ORVO_LOG_CHANNEL_DEFINE

inline constexpr int kLogChannelCount = log_channel_detail::channel_count;

}  // namespace dovex::orvo
