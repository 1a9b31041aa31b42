// The master's side of the conversation with the agents beside the storage
// nodes: one RPC channel per agent address, built on first use and kept, and
// the sending of PG commands (SndCmdAsync) and of scrub and repair commands
// (SndScrubCmd) as asynchronous calls of QuarnelAgentService.
//
// Channels take their connection type, total time-out and retries from
// qn_pgcmd_link_type, qn_pgcmd_timout_msecs and qn_pgcmd_timout_retry when
// they are built; a later change of those keys reaches only channels built
// afterwards. A channel that cannot be built is not cached, so the next
// request for its address tries again.
//
// Everything here runs on the PG command thread. A call's request, response
// and controller belong to its completion, not to the adapter: whenever the
// RPC layer completes a call, what it writes is still there, also after the
// command layer has gone (its completion then frees them itself).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "store/master/quarnel/command/pg_command_ctx.h"

namespace dovex::orvo::rpc {
class Channel;
class Controller;
}  // namespace dovex::orvo::rpc

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class CDMapMgt;
class CommandGate;
class PGCommand;
class PGMgt;
class ScrubScheduler;
class TopologyWrapper;
struct AdapterAsyncCtx;
struct ScrubCmdAsyncCtx;
struct ScrubCmdCtx;

// The outcome of one scrub or repair send.
enum CmdRet : int {
  kCmdRetSucc = 0,      // the command is complete
  kCmdRetContinue = 1,  // the agent still works: send again later
  kCmdRetError = 2,     // the command failed
  kCmdRetSent = 5,      // the call is out; its completion reports
};

// Codes a command record holds while its send is being set up: no channel
// was found for the call, and the stub was built (the call's own answer
// replaces it).
inline constexpr int32_t kRecordNoChannel = 20230411;
inline constexpr int32_t kRecordStubBuilt = 20230410;

class ChunkServerAdapter {
 public:
  // What the adapter reads and tells; every pointer outlives it. `owner`
  // takes the completions of the calls on its command thread.
  struct Links {
    PGCommand* owner = nullptr;
    TopologyWrapper* topology = nullptr;  // agent addresses
    CDMapMgt* maps = nullptr;             // map versions
    PGMgt* pgs = nullptr;                 // command records
    ScrubScheduler* scrubs = nullptr;     // the chunks a repair names
    LeaderFence* fence = nullptr;         // asked before every send; null: none
  };

  explicit ChunkServerAdapter(const Links& links);
  ~ChunkServerAdapter();
  ChunkServerAdapter(const ChunkServerAdapter&) = delete;
  ChunkServerAdapter& operator=(const ChunkServerAdapter&) = delete;

  // The cached channel of the address, built now when there is none; null
  // (with an info line, nothing cached) when it cannot be built.
  rpc::Channel* GetChannelByEndpoint(const std::string& addr);
  // Keeps the channel: a failed call says nothing about the next one.
  void CloseChannelByEndpoint(const std::string& addr);

  // Sends the command to the agent of `vdisk_id`. Either the call is out and
  // `cb` (not empty) runs once later, on the command thread, with the
  // agent's answer; or `cb` has run once already with 2 (no agent address,
  // no channel, a kind outside 0..7). Every send writes the PG's record of
  // the kind (on the update thread), at once on the failure paths, with the
  // answer otherwise. A placed position beyond the init set is a failed
  // check.
  void SndCmdAsync(uint32_t vdisk_id, const PGCommandCtx& ctx, SndCmdAyncCb cb);

  // Sends the scrub (cmd_type 0, 1) or repair (2) of the PG to the agent of
  // its first init shard: kCmdRetSent when the call is out (its completion
  // reports to the owner), kCmdRetError when there is no agent address or
  // channel, kCmdRetSucc for a repair with no stored chunk to repair.
  int SndScrubCmd(ScrubCmdCtx& ctx, const SafePGInfo& pg);

  // The calls out: entered just before a call is issued, left when its
  // answer has been handled. Leaving a call that is not there is a failed
  // check.
  void InsertToCtxPool(const AdapterAsyncCtx* call);
  void ReleaseFromCtxPool(const AdapterAsyncCtx* call);
  size_t calls_out() const { return async_ctx_pool_.size(); }

  size_t channels() const { return channels_.size(); }

  // Makes every attempt of the call on `cntl` (the first and each retry)
  // leave only while the fence holds.
  void GuardSends(rpc::Controller* cntl) const;

 private:
  // The completions of the agent calls, on an RPC library thread: each hands
  // the answer to the command thread through the gate (which drops it once
  // the command layer has stopped) and returns at once.
  static void HandleAdapterCmdAsync(const std::shared_ptr<CommandGate>& gate, PGCommand* owner,
                                    const std::shared_ptr<AdapterAsyncCtx>& call);
  static void ScrubCmdAsyncCallback(const std::shared_ptr<CommandGate>& gate, PGCommand* owner,
                                    const std::shared_ptr<ScrubCmdAsyncCtx>& call);

  Links links_;
  std::map<std::string, std::unique_ptr<rpc::Channel>> channels_;  // by agent address
  std::unordered_set<const AdapterAsyncCtx*> async_ctx_pool_;
};

}  // namespace dovex::orvo::store::qn
