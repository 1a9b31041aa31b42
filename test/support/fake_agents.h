// Agents beside storage nodes, as the master's PG command layer meets them:
// one RPC server per vdisk on its own loopback port, serving
// QuarnelAgentService. Every request is logged with its fields; each answer
// is scripted per (method, PG, call number), with an optional delay or
// silence, else the default answer (r 0, rate 100: done).
//
//   FakeAgents agents;
//   const std::string addr = agents.Add(9);   // the vdisk's qna_addr
//   agents.Script("DealSealPG", pg_id, {{0, 40, 500}, {0, 100, 900}});
//   ... the master seals ...
//   ASSERT_TRUE(agents.WaitForRequests(1, std::chrono::seconds(5), "DealSealPG"));
//   EXPECT_EQ(agents.Requests("DealSealPG")[0].first_chunk_id, 0u);
//
// Thread-safe. Held answers (silent, or delayed) leave at the latest on
// Release or destruction, so the servers always join.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dovex::orvo::testing {

class FakeCallBook;

// What one call gets.
struct AgentReply {
  uint32_t r = 0;      // the agent's result code
  uint32_t rate = 100;  // percent done
  uint64_t last_chunk_id = 0;
  int delay_ms = 0;     // the answer leaves this much later
  bool silent = false;  // no answer until Release
};

// One request as an agent received it; fields its method lacks stay 0.
struct AgentRequest {
  std::string method;  // "DealSealPG", "DealRecoveryPG", "DealPGFastCheckRequest",
                       // "DealScrubPG" or "DealRepairChunk"
  uint32_t vdisk = 0;  // whose agent received it
  uint32_t pg_id = 0;
  uint64_t task_id = 0;
  uint64_t cdmap_ver = 0;
  uint64_t vdisk_session = 0;
  uint32_t max_bw = 0;
  uint64_t first_chunk_id = 0;
  bool is_deep = false;
  // auth_disk_set, src_disk or pg_disks, in the request's order.
  std::vector<uint32_t> disks;
  uint32_t dst_disk = 0;
  std::vector<uint64_t> chunks;
  std::chrono::steady_clock::time_point received;  // when the agent took it
};

class FakeAgents {
 public:
  FakeAgents();
  // Sends every held answer, then stops the servers.
  ~FakeAgents();
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  // Starts the agent of `vdisk` on 127.0.0.1 and a free port: its address
  // ("127.0.0.1:port"), or "" when it cannot start.
  std::string Add(uint32_t vdisk);
  std::string address(uint32_t vdisk) const;

  // Call n (0 first) of `method` for `pg_id`, over all agents, gets
  // replies[n]; calls after the list get the default answer.
  void Script(const std::string& method, uint32_t pg_id, std::vector<AgentReply> replies);
  // The answer of every call nothing scripted.
  void SetDefault(const AgentReply& reply);

  // Every request so far (of one method), in arrival order.
  std::vector<AgentRequest> Requests() const;
  std::vector<AgentRequest> Requests(const std::string& method) const;
  size_t count(const std::string& method) const;
  // Waits until at least `n` requests (of `method` when not empty) have
  // arrived; false when `timeout` passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout,
                       const std::string& method = "") const;

  // Sends every answer held back, now.
  void Release();
  // Closes every connection the agents have accepted, as agents that restart
  // do: the calls they hold are never answered on them. The servers go on
  // listening.
  void CutConnections();

  // Called by the agents' services: logs the request and returns its answer.
  AgentReply Take(AgentRequest request);
  FakeCallBook& book() { return *book_; }

 private:
  class Agent;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, uint32_t>, std::vector<AgentReply>> scripts_;
  std::map<std::pair<std::string, uint32_t>, size_t> calls_;
  AgentReply default_;
  bool closing_ = false;  // answers are no longer held
  std::vector<AgentRequest> log_;
  std::unique_ptr<FakeCallBook> book_;
  std::map<uint32_t, std::unique_ptr<Agent>> agents_;
};

}  // namespace dovex::orvo::testing
