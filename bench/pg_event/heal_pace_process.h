// heal_pace_bench --mode=process: the same heal seen from outside a shipped
// master. See heal_pace_process.cc.
#pragma once

#include <cstdint>

namespace dovex::orvo::bench {

struct ProcessHealSettings {
  uint32_t pgs = 1032;
  uint32_t hosts = 4;
  uint32_t disks_per_host = 3;
  uint32_t data = 2;
  uint32_t crc = 1;
  uint32_t agent_delay_ms = 50;
  uint32_t silent_host = 0;  // 1: every vdisk of the first host falls silent, else its first
  uint32_t sample = 6;       // PGs whose every step is printed
  uint32_t deadline_s = 900;
  uint32_t report_s = 60;
  // N > 0: a standby master runs beside; the leader is killed (SIGKILL) once
  // the N-th fast check of the heal reaches an agent, and the heal is
  // followed on the standby that takes over.
  uint32_t takeover = 0;
};

// Runs one heal; the process's exit status (0 when every affected PG healed).
int RunProcessHeal(const ProcessHealSettings& settings);

}  // namespace dovex::orvo::bench
