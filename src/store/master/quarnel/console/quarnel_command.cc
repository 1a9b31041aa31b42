#include "store/master/quarnel/console/quarnel_command.h"

#include <set>
#include <sstream>
#include <string>

#include "common/config_secrets.h"
#include "common/console_log_command.h"
#include "common/console_request.h"
#include "common/peer_text.h"
#include "orvo_log.h"
#include "orvoconsole.pb.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

// "log" is shared by every program of the product; the dispatcher answers it.
void RunLogCommand(CommandHandle&, bool, CommandParams& params,
                   const std::shared_ptr<RpcContext>& ctx) {
  std::string answer;
  if (common::console::ExecuteLogCommand(&params, &answer) ==
      common::console::kLogCommandUsage) {
    answer = "usage: orvo quarnel " + answer;
  }
  ReplyAndFinish(ctx, answer);
}

std::vector<CommandRow> DispatcherCommandRows() { return {{"log", RunLogCommand}}; }

// Every area of commands, in the product's command order.
using AreaRows = std::vector<CommandRow> (*)();
constexpr AreaRows kAreas[] = {
    PoolCommandRows,
    TopologyCommandRows,
    DiskCommandRows,
    PGCommandRows,
    ScrubCommandRows,
    StatisticsCommandRows,
    StatusCommandRows,
    ConfigCommandRows,
    HeapCommandRows,
    ClusterCommandRows,
    DispatcherCommandRows,
};

// The rows of every area, joined once.
const std::vector<CommandRow>& CommandTable() {
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> all;
    std::set<std::string> names;
    for (AreaRows area : kAreas) {
      for (const CommandRow& row : area()) {
        const bool name_is_unique = names.insert(row.name).second;
        ORVO_ASSERT(name_is_unique);
        all.push_back(row);
      }
    }
    return all;
  }();
  return table;
}

// Whether the words of a request after its first name configuration
// options: "config set", "config get", and mistyped configuration commands;
// not "config dump", whose one parameter is its own "format".
bool NamesOptions(const ::console::CommandRequest& request) {
  if (request.command_size() == 0 || request.command(0) != "config") return false;
  return request.command_size() < 2 || request.command(1) != "dump";
}

// Bytes of shown options past which a command's log line names only how many
// more it carries: every command's own options fit many times over, and a
// request stuffed with options writes a line of bounded length.
constexpr size_t kShownOptionBytes = 2048;

// "key=value," per option, each key and value shown as a peer's text
// (cut, control characters escaped): the caller chose them. Values of
// secret options are masked; where the keys name configuration options,
// every value but a declared, not secret option's is.
std::string ParamsForLog(const CommandParams& params, const common::SecretOptions& secrets,
                         bool names_options) {
  std::ostringstream text;
  size_t shown = 0;
  for (const auto& [key, value] : params) {
    if (static_cast<size_t>(text.tellp()) >= kShownOptionBytes) {
      text << "...(" << params.size() - shown << " more options)";
      break;
    }
    text << common::PeerText{key} << "="
         << common::PeerText{names_options ? secrets.ShownAsOption(key, value)
                                           : secrets.Shown(key, value)}
         << ",";
    ++shown;
  }
  return text.str();
}

// The command words of `request` as they may be shown: with the values of
// secret options masked, also in words the parser took for command words
// (a mistyped "config set coordinator_auth_pass=X"); in a configuration
// command, the value of every "name=value" word but a declared, not secret
// option's.
std::string CommandForLog(const ::console::CommandRequest& request,
                          const common::SecretOptions& secrets) {
  ::console::CommandRequest shown;
  for (auto& word : secrets.MaskWords({request.command().begin(), request.command().end()})) {
    const size_t name_begin = word.find_first_not_of('-');
    const size_t equals = word.find('=');
    if (NamesOptions(request) && name_begin != std::string::npos && equals != std::string::npos &&
        equals > name_begin) {
      word.replace(equals + 1, std::string::npos,
                   secrets.ShownAsOption(word.substr(name_begin, equals - name_begin),
                                         word.substr(equals + 1)));
    }
    shown.add_command(std::move(word));
  }
  std::string cmd;
  CommandParams params;
  bool help = false;
  common::console::ParsingCommandRequest(&shown, &cmd, &params, &help);
  return cmd;
}

}  // namespace

CommandHandle::CommandHandle(const common::SecretOptions& secrets, TopologyWrapper* topology,
                             DiskManager* disks, BalancePolicy* balance, LeaderSource* leader,
                             PGMgt* pgs)
    : secrets_(secrets),
      topology_(topology != nullptr ? topology : &TopologyWrapper::GetInstance()),
      disks_(disks != nullptr ? disks : &DiskManager::GetInstance()),
      balance_(balance != nullptr ? balance : &BalancePolicy::GetInstance()),
      leader_(leader != nullptr ? leader : &QuarnelElection::GetInstance()),
      pgs_(pgs) {}

PGMgt& CommandHandle::pgs() { return pgs_ != nullptr ? *pgs_ : PGMgt::GetInstance(); }

CommandHandle& CommandHandle::get_instance() {
  static CommandHandle instance;
  return instance;
}

void CommandHandle::ExecuteCommand(std::shared_ptr<RpcContext> ctx) {
  if (ctx == nullptr || ctx->request == nullptr || ctx->response == nullptr) {
    QN_LOG(error) << "ExecuteCommand:ctx is null";
    return;
  }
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
  const std::string shown_cmd = CommandForLog(*request, secrets_);
  QN_LOG(info) << "cmd=" << common::PeerText{shown_cmd} << ", help_flag=" << (help ? 1 : 0)
               << ", parameter: " << ParamsForLog(params, secrets_, NamesOptions(*request));

  for (const CommandRow& row : CommandTable()) {
    if (cmd == row.name) {
      row.run(*this, help, params, ctx);
      return;
    }
  }
  ReplyAndFinish(ctx, "No matching command was found: " + shown_cmd);
}

}  // namespace dovex::orvo::store::qn
