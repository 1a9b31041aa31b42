// The records of agent calls in flight, shared by the sending and the
// answering sides of the command layer. A call record is held by shared
// pointer: the RPC completion holds it until it has handed it to the command
// thread, and the reply task until it is done, so the RPC layer never writes
// into a freed response or controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quarnel_agent.pb.h"
#include "rpc/controller.h"
#include "store/master/quarnel/command/pg_command_ctx.h"
#include "store/master/quarnel/command/scrub_cmd_ctx.h"

namespace dovex::orvo::store::qn {

// One agent call of a PG command (seal, recovery or fast-check pair by the
// command's kind).
struct AdapterAsyncCtx {
  AdapterAsyncCtx(uint32_t vdisk, const PGCommandCtx& command) : vdisk_id(vdisk), ctx(command) {}

  uint32_t vdisk_id;
  PGCommandCtx ctx;  // the command as sent (no callback)
  std::string addr;  // the agent's address: the channel cache's key
  PGCommandInfo record;  // the send's record, stored into the PG with the answer
  SndCmdAyncCb cb;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;
  rpc::Controller cntl;
  std::unique_ptr<::store::QuarnelAgentService_Stub> stub;
};

// The three numbers every agent answer carries.
struct AgentAnswer {
  uint32_t r = 0;
  uint32_t rate = 0;
  uint64_t last_chunk_id = 0;
};

template <typename Response>
AgentAnswer AnswerOf(const Response& response) {
  return AgentAnswer{response.r(), response.rate(), response.last_chunk_id()};
}

// One scrub or repair call.
struct ScrubCmdAsyncCtx {
  ScrubCmdAsyncCtx(const ScrubCmdCtx& command, const SafePGInfo& copy)
      : task_id(command.task_id), cmd_type(command.cmd_type), pg(copy) {}

  uint64_t task_id;  // the task the call belongs to
  uint8_t cmd_type;
  SafePGInfo pg;
  std::unique_ptr<::store::QuarnelAgentService_Stub> stub;
  rpc::Controller cntl;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;
  AgentAnswer answer() const;
};

}  // namespace dovex::orvo::store::qn
