// The console's statistics commands: the pool, topology, disk and connection
// counter dumps, the SMART dump and the bytes of the PGs of a vdisk. The
// handlers check their parameters on the update thread and hand the dump,
// with their own copy of the parameters, to the statistics pool, which
// answers the call; the update thread never reads the statistics.
#include <functional>
#include <initializer_list>
#include <vector>

#include "store/master/quarnel/env/peer_address.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/statistics/quarnel_count.h"

namespace dovex::orvo::store::qn {
namespace {

// The dumps answer JSON for the exact value "json".
bool WantsJson(const CommandParams& params) {
  auto format = params.find("format");
  return format != params.end() && format->second == "json";
}

// Queues `dump` on the statistics pool as outside work (a full pool answers
// busy); a dump the pool refuses is answered here.
void SubmitDump(const std::shared_ptr<RpcContext>& ctx, std::function<void(QuarnelCounter&)> dump) {
  QuarnelCounter& counter = QuarnelCounter::GetInstance();
  counter.pool().SubmitFromOutside(
      [&counter, dump = std::move(dump)] { dump(counter); },
      [ctx](QuarnelUpdate::Refusal why) { AnswerRefusedCommand(ctx, why); }, 0,
      PeerAddressOf(ctx->controller));
}

// The shape of the four counter dumps: help, the accepted keys, then the
// dump with a copy of the parameters.
using CounterDump = void (QuarnelCounter::*)(CommandParams&, std::shared_ptr<RpcContext>);
void CounterDumpCommand(const char* help_text, std::initializer_list<const char*> accepted,
                        CounterDump text, CounterDump json, bool help, CommandParams& params,
                        const std::shared_ptr<RpcContext>& ctx) {
  if (help) return ReplyAndFinish(ctx, help_text);
  if (std::string answer = UnknownKeyAnswer(params, accepted); !answer.empty()) {
    return ReplyAndFinish(ctx, answer);
  }
  const CounterDump dump = WantsJson(params) ? json : text;
  SubmitDump(ctx, [dump, params, ctx](QuarnelCounter& counter) mutable {
    (counter.*dump)(params, ctx);
  });
}

}  // namespace

void CommandHandle::CommandDumpPoolCounter(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  CounterDumpCommand("cmd: pool counter dump {--name=pool_name} {--format=json}",
                     {"name", "format"}, &QuarnelCounter::DumpPoolCounter,
                     &QuarnelCounter::DumpPoolCounterJson, help, params, ctx);
}

void CommandHandle::CommandDumpDiskCounter(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  CounterDumpCommand("cmd: disk counter dump {--diskid=int} {--format=json}", {"diskid", "format"},
                     &QuarnelCounter::DumpDiskCounter, &QuarnelCounter::DumpDiskCounterJson, help,
                     params, ctx);
}

void CommandHandle::CommandDumpConnCounter(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  // The dump itself reads "format".
  CounterDumpCommand("cmd: conn counter dump {--format=json}", {"format"},
                     &QuarnelCounter::DumpConnCounter, &QuarnelCounter::DumpConnCounter, help,
                     params, ctx);
}

void CommandHandle::CommandDumpTopoCounter(bool help, CommandParams& params,
                                           std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd:  topo counter dump {--format=json}");
  if (std::string answer = UnknownKeyAnswer(params, {"format"}); !answer.empty()) {
    return ReplyAndFinish(ctx, answer);
  }
  const bool json = WantsJson(params);
  SubmitDump(ctx, [json, ctx](QuarnelCounter& counter) {
    json ? counter.DumpTopoCounterJson(ctx) : counter.DumpTopoCounter(ctx);
  });
}

void CommandHandle::CommandDiskSmartDump(bool help, CommandParams& params,
                                         std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: disk smart dump {--diskid=int} {--format=json}");
  if (std::string answer = UnknownKeyAnswer(params, {"format", "diskid"}); !answer.empty()) {
    return ReplyAndFinish(ctx, answer);
  }
  uint32_t disk_id = 0;  // every disk
  if (HasParam(params, "diskid")) {
    const std::optional<uint32_t> id = IdParam(params, "diskid");
    if (!id) return ReplyAndFinish(ctx, "parameter: diskid is invalid");
    disk_id = *id;
  }
  auto format = params.find("format");
  if (format != params.end() && format->second != "json") {
    return ReplyAndFinish(ctx, "parameter: format is invalid");
  }
  const bool json = format != params.end();
  SubmitDump(ctx, [json, disk_id, ctx](QuarnelCounter& counter) {
    json ? counter.DumpSmartInfoJson(disk_id, ctx) : counter.DumpSmartInfo(disk_id, ctx);
  });
}

void CommandHandle::CommandVdiskPGInfoStatis(bool help, CommandParams& params,
                                             std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: vdisk pg dump <--vdisk_id=int>");
  std::string answer;
  if (!CheckMandatoryParam(params, "vdisk_id", &answer)) return ReplyAndFinish(ctx, answer);
  const std::optional<uint32_t> vdisk_id = IdParam(params, "vdisk_id");
  if (!vdisk_id) return ReplyAndFinish(ctx, "parameter: vdisk_id is error");
  std::vector<uint32_t> pg_ids;
  PGMgt::GetInstance().GetPgidVecByVdiskId(*vdisk_id, pg_ids);
  if (pg_ids.empty()) {
    return ReplyAndFinish(ctx, "None pg_id exist in vdisk_id: " + params["vdisk_id"] + ".");
  }
  SubmitDump(ctx, [id = *vdisk_id, pg_ids = std::move(pg_ids), ctx](QuarnelCounter& counter) {
    counter.DumpALLPgInfoInDiskJson(id, pg_ids, ctx);
  });
}

std::vector<CommandRow> StatisticsCommandRows() {
  return {
      {"pool counter dump", RunHandler<&CommandHandle::CommandDumpPoolCounter>},
      {"topo counter dump", RunHandler<&CommandHandle::CommandDumpTopoCounter>},
      {"disk counter dump", RunHandler<&CommandHandle::CommandDumpDiskCounter>},
      {"conn counter dump", RunHandler<&CommandHandle::CommandDumpConnCounter>},
      {"vdisk pg dump", RunHandler<&CommandHandle::CommandVdiskPGInfoStatis>},
      {"disk smart dump", RunHandler<&CommandHandle::CommandDiskSmartDump>},
  };
}

}  // namespace dovex::orvo::store::qn
