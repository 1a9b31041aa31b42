// The configuration commands: "config set", "config get", "config dump".
#include <sstream>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/config_secrets.h"
#include "common/configs.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/console/quarnel_command.h"

namespace dovex::orvo::store::qn {

// Reads and changes the master's configuration from the console. Set and get take exactly one
// parameter, whose key is the option's name, and pass it to the MasterConfig singleton, relaying
// its error text on failure. Get and dump pass what they read through `secrets_` before it enters
// an answer, and set replies without repeating the value. Dump works on its own copy, so masking
// never alters the live configuration.
void CommandHandle::CommandSetConfig(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: config set <--parameter=value>\n");
  if (params.size() != 1) return ReplyAndFinish(ctx, "parameter count is not 1\n");
  const auto& [name, value] = *params.begin();
  std::string error;
  if (!MasterConfig::GetInstance().ConfigSetValue(name, value, &error)) {
    return ReplyAndFinish(ctx, error + "\n");
  }
  ReplyAndFinish(ctx, "set success\n");
}

void CommandHandle::CommandGetConfig(bool help, CommandParams& params,
                                     std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: config get <--parameter>\n");
  if (params.size() != 1) return ReplyAndFinish(ctx, "parameter count is not 1\n");
  // Only the key counts; a value given along with it is ignored.
  const std::string& name = params.begin()->first;
  std::string text;
  // `text` serves both outcomes: the option's value on success, the error message on failure.
  if (!MasterConfig::GetInstance().ConfigGetValue(name, &text)) {
    return ReplyAndFinish(ctx, text + "\n");
  }
  ReplyAndFinish(ctx, name + "=" + secrets_.Shown(name, text) + "\n");
}

void CommandHandle::CommandDumpConfigs(bool help, CommandParams& params,
                                       std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: config dump {--format=json}\n");
  // Once this loop has passed, `params` is either empty or holds just format=json, which is why
  // the test for emptiness below is enough to choose between text and JSON.
  for (const auto& [key, value] : params) {
    if (key != "format") return ReplyAndFinish(ctx, "parameter: " + key + " is not exist");
    if (value != "json") return ReplyAndFinish(ctx, "Only support parameter: --format=json");
  }
  // A copy taken under the read lock is one consistent set; only the copy is
  // masked.
  common::Configs shown = MasterConfig::GetInstance().Read(
      [](const common::Configs& configs) { return common::Configs(configs); });
  // Must come before either dump below, as both print whatever `shown` holds.
  secrets_.MaskIn(&shown);

  if (params.empty()) {
    std::ostringstream text;
    shown.DumpSimpleConfigs(text);
    return ReplyAndFinish(ctx, text.str());
  }
  boost::json::object json;
  shown.DumpJsonConfigs(json);
  ReplyAndFinish(ctx, boost::json::serialize(json));
}

std::vector<CommandRow> ConfigCommandRows() {
  return {
      {"config set", RunHandler<&CommandHandle::CommandSetConfig>},
      {"config get", RunHandler<&CommandHandle::CommandGetConfig>},
      {"config dump", RunHandler<&CommandHandle::CommandDumpConfigs>},
  };
}

}  // namespace dovex::orvo::store::qn
