// Empty tasks through the update pool, by the door they take: the master's
// own work (Submit: one plain queue, the baseline) and outside calls
// (SubmitFromOutside) from 1, 64 and 4,096 peer addresses, which the pool
// keeps in a queue per peer, served in turn, within a shared bound. Prints
// the tasks the update thread ran per second and its CPU time per task,
// each the median of --rounds; then what an outside call costs its caller
// when it is refused at a full bound (the update thread held meanwhile),
// from 1 and from --producers threads at once.
//
//   update_pool_bench [--tasks=N] [--producers=N] [--rounds=R] [--door=D]
//
// Producers submit their share of the tasks as fast as they can, each going
// round every peer address from a start of its own, so that the addresses
// are loaded alike however the producers are scheduled; a refused outside
// call is sent again at once. --door=D (1 to 4) runs that door alone, for a
// profile.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "bench_start.h"
#include "common/logger.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace {

using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::store::qn::PeerAddress;
using dovex::orvo::store::qn::QuarnelUpdate;
using Clock = std::chrono::steady_clock;

struct Settings {
  uint32_t tasks = 2'000'000;
  uint32_t producers = 4;
  uint32_t rounds = 3;
  uint32_t door = 0;  // 0: every door
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `producers` threads, released at once, each calling `body(index)`.
void RunProducers(uint32_t producers, const std::function<void(uint32_t)>& body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(p);
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
}

// The CPU time the update thread has used so far, read on it.
double UpdateThreadCpuSeconds(QuarnelUpdate& update) {
  std::promise<double> cpu;
  update.Submit([&cpu] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu.set_value(double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9);
  });
  return cpu.get_future().get();
}

// Tasks per second through one door (`peers` 0: the own door), the update
// thread's CPU time per task run, and how many outside calls gave way to
// another peer's after they were queued.
struct Rate {
  double tasks_per_second;
  double cpu_ns_per_task;
  uint64_t gave_way;
};
Rate TasksPerSecond(const Settings& s, uint32_t peers) {
  QuarnelUpdate update;
  if (!update.Init()) std::exit(1);
  const double cpu_before = UpdateThreadCpuSeconds(update);
  std::atomic<uint64_t> ran{0};
  // Refusals, and those of them at the door (each told before the submit
  // returned false): the rest gave way.
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> at_door{0};
  const auto task = [&ran] { ran.fetch_add(1, std::memory_order_relaxed); };
  const auto refused = [&refusals](QuarnelUpdate::Refusal) { refusals.fetch_add(1, std::memory_order_relaxed); };
  const uint64_t share = s.tasks / s.producers;
  const Clock::time_point start = Clock::now();
  RunProducers(s.producers, [&](uint32_t p) {
    for (uint64_t i = 0; i < share; ++i) {
      if (peers == 0) {
        update.Submit(task);
        continue;
      }
      const PeerAddress peer =
          0x0a000000 + static_cast<PeerAddress>((i + uint64_t(p) * peers / s.producers) % peers);
      while (!update.SubmitFromOutside(task, refused, 0, peer)) {
        at_door.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    }
  });
  const auto gave_way = [&] { return refusals.load() - at_door.load(); };
  while (ran.load() + gave_way() < share * s.producers) std::this_thread::yield();
  const double seconds = Seconds(Clock::now() - start);
  const double cpu = UpdateThreadCpuSeconds(update) - cpu_before;
  update.Stop();
  return {double(ran.load()) / seconds, cpu * 1e9 / double(ran.load()), gave_way()};
}

// ns per outside call refused at a full bound, from `producers` threads at
// once, each sending `calls`.
double RefusalNs(uint32_t producers, uint64_t calls) {
  QuarnelUpdate update;
  if (!update.Init()) std::exit(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  update.Submit([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  constexpr PeerAddress kFlood = 0x0a000001;
  while (update.SubmitFromOutside([] {}, nullptr, 0, kFlood)) {
  }
  const Clock::time_point start = Clock::now();
  RunProducers(producers, [&](uint32_t) {
    for (uint64_t i = 0; i < calls; ++i) update.SubmitFromOutside([] {}, nullptr, 0, kFlood);
  });
  const double ns = Seconds(Clock::now() - start) * 1e9 / double(calls);
  release.set_value();
  update.Stop();
  return ns;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ParseUintFlags(argc, argv,
                 {{"--tasks=", &s.tasks}, {"--producers=", &s.producers}, {"--rounds=", &s.rounds},
                  {"--door=", &s.door}},
                 "update_pool_bench [--tasks=N] [--producers=N] [--rounds=R] [--door=D]");
  if (s.producers == 0 || s.rounds == 0 || s.tasks < s.producers || s.door > 4) return 2;
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::fatal);
  std::printf("%u empty tasks from %u producers, median of %u rounds\n", s.tasks, s.producers, s.rounds);
  std::printf("%-34s %14s %14s %10s\n", "door", "tasks/s", "cpu ns/task", "gave way");
  const struct {
    const char* name;
    uint32_t peers;
  } doors[] = {{"own work (baseline)", 0}, {"outside, 1 peer", 1}, {"outside, 64 peers", 64},
               {"outside, 4096 peers", 4096}};
  for (const auto& door : doors) {
    if (s.door != 0 && &door != &doors[s.door - 1]) continue;
    std::vector<double> rates;
    std::vector<double> cpu;
    uint64_t gave_way = 0;
    for (uint32_t r = 0; r < s.rounds; ++r) {
      const Rate rate = TasksPerSecond(s, door.peers);
      rates.push_back(rate.tasks_per_second);
      cpu.push_back(rate.cpu_ns_per_task);
      gave_way += rate.gave_way;
    }
    std::printf("%-34s %14.0f %14.0f %10llu\n", door.name, Median(rates), Median(cpu),
                (unsigned long long)(gave_way / s.rounds));
  }
  if (s.door != 0) return 0;
  std::printf("\n%-34s %14s\n", "outside call refused at the bound", "ns per call");
  for (const uint32_t producers : {1u, s.producers}) {
    std::vector<double> costs;
    for (uint32_t r = 0; r < s.rounds; ++r) costs.push_back(RefusalNs(producers, 1'000'000 / producers));
    std::printf("%u %-32s %14.0f\n", producers, producers == 1 ? "thread" : "threads at once", Median(costs));
  }
  return 0;
}
