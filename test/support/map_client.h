// A storage client as the master sees it: the pool and map requests of the
// master service (map fetch, chunk-id allocation, pool list, pool capacity,
// map versions), built from the schema and sent over the RPC layer. For the
// tests and the benchmark of pools and maps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "quarnel.pb.h"
#include "rpc/channel.h"

namespace dovex::orvo::testing {

class MapClient {
 public:
  // A client of the master at `address` (ip:port); calls give up after
  // `timeout_ms`.
  explicit MapClient(const std::string& address, int timeout_ms = 5000,
                     rpc::ConnectionType connection_type = rpc::CONNECTION_TYPE_SINGLE);
  MapClient(const MapClient&) = delete;
  MapClient& operator=(const MapClient&) = delete;

  // Each sends one request and waits: true with the answer, or false with
  // the call's error in *failure (when not null).
  bool GetMap(uint32_t pool_id, uint64_t version, ::store::ChunkDistributionMapResponse* response,
              std::string* failure = nullptr);
  bool Alloc(uint32_t pool_id, uint32_t count, ::store::ChunkAllocResponse* response,
             std::string* failure = nullptr, uint64_t version = 0);
  bool ListPools(::store::PoolListResponse* response, std::string* failure = nullptr);
  bool Capacity(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* response,
                std::string* failure = nullptr);
  bool Ask(::store::AskQuarnelResponse* response, std::string* failure = nullptr);
  // Sends `request` to the method `method` of the master service and keeps
  // the answer's message as the bytes that came, in *answer.
  bool CallForBytes(const std::string& method, const google::protobuf::Message& request,
                    std::string* answer, std::string* failure = nullptr);

 private:
  rpc::Channel channel_;
  std::unique_ptr<::store::QuarnelService_Stub> stub_;
};

// Stored records of a pool, encoded from the schema as the master keeps
// them, for a leader to load at start-up.
struct StoredPool {
  uint32_t pool_id = 5;
  std::string name = "p5";
  uint64_t pool_ver = 3;
  uint32_t total_pg_cnt = 8;           // the stride of its chunk ids
  uint32_t avail_pg_cnt = 8;
  uint32_t topo_id = 1;
  std::vector<uint32_t> read_only;     // PG indexes in RW_R; the others are writable
  uint64_t cdmap_ver = 4;

  // "/qn/poolinfo/poolcfg//info": this pool alone (max_version = pool_ver).
  std::string PoolList() const;
  // "/qn/cdmap/<id>": the map, every PG with three init shards up on vdisks
  // 1 to 3, the default strategy (1 data, 2 parity) at level 1.
  std::string Map() const;
};

}  // namespace dovex::orvo::testing
