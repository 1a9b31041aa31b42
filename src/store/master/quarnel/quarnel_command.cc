/*
 * Turns one console request into one handler call. ExecuteCommand checks the message types, parses
 * the request into command words, options and a help flag, logs them with secrets masked, and
 * looks the words up in a constant table. The row's function gets the handle and the context, and
 * the answer is given from there. Requests that do not parse or match no row are answered here.
 */
#include "store/master/quarnel/quarnel_command.h"

#include <sstream>
#include <string>

#include "common/config_secrets.h"
#include "common/console_log_command.h"
#include "orvo_log.h"
#include "orvoconsole.pb.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

using Run = void (*)(CommandHandle& handle, bool help, CommandParams& params,
                     const std::shared_ptr<RpcContext>& ctx);

// A handler of the usual shape (help flag, parameters, context).
template <void (CommandHandle::*Handler)(bool, CommandParams&, std::shared_ptr<RpcContext>)>
void Call(CommandHandle& handle, bool help, CommandParams& params,
          const std::shared_ptr<RpcContext>& ctx) {
  (handle.*Handler)(help, params, ctx);
}

// "log" is shared by every program of the product; the dispatcher answers it.
void RunLogCommand(CommandHandle&, bool, CommandParams& params,
                   const std::shared_ptr<RpcContext>& ctx) {
  std::string answer;
  if (common::console::ExecuteLogCommand(&params, &answer) ==
      common::console::kLogCommandUsage) {
    // Only the usage text gets this prefix, as the shared command cannot know which program's
    // words precede it; other answers go out unchanged.
    answer = "usage: orvo quarnel " + answer;
  }
  ReplyAndFinish(ctx, answer);
}

// Holds a plain function pointer, so that the whole table is a compile-time constant and needs no
// set-up before the first command.
struct Command {
  const char* name;  // the command words, matched exactly
  Run run;
};

// Every console command, in the product's command order. Names are unique.
constexpr Command kCommands[] = {
    {"root add", Call<&CommandHandle::TopoCmdAddRoot>},
    {"root rm", Call<&CommandHandle::TopoCmdRmRoot>},
    {"rack add", Call<&CommandHandle::TopoCmdAddRack>},
    {"rack rm", Call<&CommandHandle::TopoCmdRmRack>},
    {"host add", Call<&CommandHandle::TopoCmdAddHost>},
    {"host rm", Call<&CommandHandle::TopoCmdRmHost>},
    {"topo dump", Call<&CommandHandle::TopoCmdDump>},
    {"disk dump", Call<&CommandHandle::TopoCmdDiskAddrDump>},
    {"topo add from json", Call<&CommandHandle::TopoCmdAddTopoFromJson>},
    {"topo framework", Call<&CommandHandle::CommandTopFramework>},
    {"policy add", Call<&CommandHandle::TopoCmdAddPolicy>},
    {"policy rm", Call<&CommandHandle::TopoCmdRmPolicy>},
    {"policy dump", Call<&CommandHandle::TopoCmdDumpPolicy>},
    {"config set", Call<&CommandHandle::CommandSetConfig>},
    {"config get", Call<&CommandHandle::CommandGetConfig>},
    {"config dump", Call<&CommandHandle::CommandDumpConfigs>},
    {"heap status", Call<&CommandHandle::CommandHeapStatus>},
    {"heap release", Call<&CommandHandle::CommandHeapRelease>},
    {"log", RunLogCommand},
};

// "key=value," per option; values of secret options are masked.
std::string ParamsForLog(const CommandParams& params,
                         const common::SecretOptions& secrets) {
  std::string text;
  for (const auto& [key, value] : params) {
    // The key decides whether the value is masked. Each option ends with a comma, the last one
    // too: a non-secret level of 2 gives "level=2,", and no options give an empty text.
    text += key + "=" + secrets.Shown(key, value) + ",";
  }
  return text;
}

}  // namespace

CommandHandle::CommandHandle(const common::SecretOptions& secrets, TopologyWrapper* topology)
    : secrets_(secrets),
      topology_(topology != nullptr ? topology : &TopologyWrapper::GetInstance()) {}

CommandHandle& CommandHandle::get_instance() {
  static CommandHandle instance;
  return instance;
}

void CommandHandle::ExecuteCommand(std::shared_ptr<RpcContext> ctx) {
  if (ctx == nullptr || ctx->request == nullptr || ctx->response == nullptr) {
    QN_LOG(error) << "ExecuteCommand:ctx is null";
    return;
  }
  // A pointer cast yields null for a message of another type, so a wrong request or response is
  // caught here, before a handler relies on it.
  const auto* request = dynamic_cast<const ::console::CommandRequest*>(ctx->request);
  if (request == nullptr ||
      dynamic_cast<::console::CommandResponse*>(ctx->response) == nullptr) {
    QN_LOG(error) << "ExecuteCommand:ctx is null";
    return;
  }

  std::string cmd;
  CommandParams params;
  bool help = false;
  if (!common::console::ParsingCommandRequest(request, &cmd, &params, &help)) {
    ReplyAndFinish(ctx, "Invalid parameter format.");
    return;
  }
  // Logged before the lookup, so that an unknown command leaves a line too. Parameters go through
  // ParamsForLog, never straight into the log, or secret values would end up there.
  QN_LOG(info) << "cmd=" << cmd << ", help_flag=" << (help ? 1 : 0)
               << ", parameter: " << ParamsForLog(params, secrets_);

  for (const Command& command : kCommands) {
    // The whole text must be equal: "root" does not match the row "root add" and falls through to
    // the answer below the loop.
    if (cmd == command.name) {
      command.run(*this, help, params, ctx);
      // The handler owes the answer from here on; going on to the reply below would finish the
      // call a second time.
      return;
    }
  }
  ReplyAndFinish(ctx, "No matching command was found: " + cmd);
}

}  // namespace dovex::orvo::store::qn
