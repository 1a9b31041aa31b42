// The scrub or repair command of one PG: what the PG command layer sends to
// the agent of the PG's first init shard at every traversal until the
// command ends, and the progress the agent's answers report.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// A ScrubCmdCtx's cmd_type.
enum ScrubCmdType : uint8_t {
  kScrubCmdScrub = 0,
  kScrubCmdDeepScrub = 1,
  kScrubCmdRepair = 2,
};

struct ScrubCmdCtx {
  uint8_t cmd_type = kScrubCmdScrub;
  // Unique within the command layer, increasing; every send of the command
  // carries it, and only answers that carry it count.
  uint64_t task_id = 0;
  uint32_t pg_id = 0;
  uint8_t pool_id = 0;         // the PG id's top byte
  uint64_t last_chunk_id = 0;  // the agent's last reported chunk: where a scrub resumes
  uint32_t rate = 0;           // the agent's last reported progress, percent
  uint32_t r = 0;              // the agent's last result code
  bool stop = false;           // ended (complete, failed or cancelled): sent no more
  // Calls of this task issued and not answered yet. A kick sends only when
  // none is out, so a slow agent never holds two calls of one task and a
  // late answer can neither move last_chunk_id back nor fail a newer send.
  uint32_t calls_out = 0;

  bool in_flight() const { return calls_out > 0; }
};

}  // namespace dovex::orvo::store::qn
