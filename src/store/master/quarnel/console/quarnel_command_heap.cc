// The allocator commands: "heap status", "heap release".
#include <gperftools/malloc_extension.h>

#include "store/master/quarnel/console/heap_stats.h"
#include "store/master/quarnel/console/quarnel_command.h"

namespace dovex::orvo::store::qn {

// Answers the allocator commands through gperftools' MallocExtension: one replies with a text
// built from the allocator's figures, the other has it give memory back. Neither takes options, so
// a stray parameter ends the command before the allocator is touched.
void CommandHandle::CommandHeapStatus(bool help, CommandParams& params,
                                      std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: heap status");
  if (!params.empty()) return ReplyAndFinish(ctx, "not need parameters");
  ReplyAndFinish(ctx, HeapStatusText(MallocExtension::instance()));
}

void CommandHandle::CommandHeapRelease(bool help, CommandParams& params,
                                       std::shared_ptr<RpcContext> ctx) {
  if (help) return ReplyAndFinish(ctx, "cmd: heap release");
  if (!params.empty()) return ReplyAndFinish(ctx, "not need parameters");
  // The reply below is the same however much memory went back; "heap status" before and after
  // shows the effect.
  ReleaseHeapMemory(MallocExtension::instance());
  ReplyAndFinish(ctx, "release heap memory successful");
}

std::vector<CommandRow> HeapCommandRows() {
  return {
      {"heap status", RunHandler<&CommandHandle::CommandHeapStatus>},
      {"heap release", RunHandler<&CommandHandle::CommandHeapRelease>},
  };
}

}  // namespace dovex::orvo::store::qn
