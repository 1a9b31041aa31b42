#pragma once

#include <memory>

#include "common/config_secrets.h"
#include "store/master/quarnel/command_common.h"
#include "store/master/quarnel/rpc_context.h"

namespace dovex::orvo::store::qn {

// The admin commands of the console. ExecuteCommand parses one console request
// and runs the command its words name; every handler answers the call itself
// (through ReplyAndFinish or the component it hands the context to), exactly
// once.
//
// Everything here runs on the update thread, one command at a time. Handlers
// get the help flag, the parameters (valid only during the call: a handler that
// goes on elsewhere copies what it needs) and their own share of the context.
//
// Adding a command: declare its handler here and add one row to the command
// table in quarnel_command.cc.
class CommandHandle {
 public:
  static CommandHandle& get_instance();

  // `secrets` names the options whose values are masked in answers and log
  // lines; it must outlive the handle.
  explicit CommandHandle(
      const common::SecretOptions& secrets = common::SecretOptions::Product())
      : secrets_(secrets) {}
  CommandHandle(const CommandHandle&) = delete;
  CommandHandle& operator=(const CommandHandle&) = delete;

  // `ctx` holds a console::CommandRequest and a console::CommandResponse.
  // Answers "Invalid parameter format." to words that do not parse and
  // "No matching command was found: " + the command words to an unknown
  // command; a context without request or response is logged and dropped
  // unanswered.
  void ExecuteCommand(std::shared_ptr<RpcContext> ctx);

  // Configuration and allocator commands (secret options are shown masked).
  void CommandSetConfig(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandGetConfig(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandDumpConfigs(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandHeapStatus(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void CommandHeapRelease(bool help, CommandParams& params, std::shared_ptr<RpcContext> ctx);

 private:
  const common::SecretOptions& secrets_;
};

}  // namespace dovex::orvo::store::qn
