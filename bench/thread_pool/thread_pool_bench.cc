// Pushes empty tasks through the thread pool, the dynamic executor and, as
// the reference, boost::asio::thread_pool, with 1 and 8 producers, and prints
// tasks per second and the submit-to-start delay (p50, p99) of each.
//
//   thread_pool_bench [--tasks=N] [--workers=W] [--producers=1,8] [--rounds=R]
//                     [--only=NAME-PART]
//
// Every run submits N tasks in all, split evenly over the producers, and is
// timed from the first submit to the moment the pool has run every task and
// stopped. Each task reads the clock once to note its delay, the only work it
// does; each submit reads it once to stamp the task. With R rounds, each
// figure is the median of the rounds; a round runs every pool once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/dynamic_executor.h"
#include "common/logger.h"
#include "common/perf_clock.h"
#include "common/thread_pool/thread_pool_pthread.h"

namespace {

using dovex::orvo::common::DynamicExecutor;
using dovex::orvo::common::PerfClock;
using dovex::orvo::common::ThreadPoolPthread;
using dovex::orvo::common::threadpool::detail::Task;

struct Settings {
  uint64_t tasks = 10'000'000;
  uint32_t workers = 4;
  std::vector<uint32_t> producers = {1, 8};
  int rounds = 3;
  std::string only;  // run only the pools whose name contains this
};

// One run's figures.
struct Figures {
  double seconds = 0;
  double tasks_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t full_retries = 0;  // thread pool only: submits refused by a full queue
};

// The stamps: a submit writes its time into the task's slot, the task
// replaces it by its delay.
std::vector<uint64_t> g_slots;

inline void NoteDelay(uint64_t* slot) { *slot = PerfClock::FioNow() - *slot; }

void EntryTask(void* slot) { NoteDelay(static_cast<uint64_t*>(slot)); }

// Stamps and submits (`submit(i)`) every task index of producer p's share on
// its own thread, all producers released at once. Returns the retries they
// counted.
uint64_t Produce(const Settings& s, uint32_t producers, const std::function<uint64_t(uint64_t)>& submit) {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> retries{0};
  std::vector<std::thread> threads;
  const uint64_t share = s.tasks / producers;
  for (uint32_t p = 0; p < producers; ++p) {
    const uint64_t begin = p * share;
    const uint64_t end = p + 1 == producers ? s.tasks : begin + share;
    threads.emplace_back([&, begin, end] {
      while (!go.load(std::memory_order_acquire)) {
      }
      uint64_t mine = 0;
      for (uint64_t i = begin; i < end; ++i) {
        g_slots[i] = PerfClock::FioNow();
        mine += submit(i);
      }
      retries.fetch_add(mine);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  return retries.load();
}

// A full queue refuses the entry; the producer tries again.
uint64_t SubmitUntilQueued(const std::function<int()>& submit) {
  uint64_t retries = 0;
  while (submit() != 0) {
    ++retries;
    std::this_thread::yield();
  }
  return retries;
}

template <typename Run>
Figures Measure(const Settings& s, Run run) {
  std::fill(g_slots.begin(), g_slots.end(), 0);
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  f.full_retries = run();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.tasks_per_sec = static_cast<double>(s.tasks) / f.seconds;
  auto p50 = g_slots.begin() + static_cast<std::ptrdiff_t>(g_slots.size() / 2);
  std::nth_element(g_slots.begin(), p50, g_slots.end());
  f.p50_us = static_cast<double>(*p50) / 1000.0;
  auto p99 = g_slots.begin() + static_cast<std::ptrdiff_t>(g_slots.size() * 99 / 100);
  std::nth_element(p50, p99, g_slots.end());
  f.p99_us = static_cast<double>(*p99) / 1000.0;
  return f;
}

// One entry of the thread pool: the function and its argument.
struct Entry {
  void (*func)(void*);
  void* arg;
};

// Through a ThreadPoolPthread; `entry_of(i)` makes task i's entry, which the
// producer submits again while the queue is full.
Figures ThreadPool(const Settings& s, uint32_t producers, Entry (*entry_of)(uint64_t)) {
  ThreadPoolPthread pool;
  if (pool.TPInit(s.workers, 0, 600, false) != 1) {
    std::fprintf(stderr, "TPInit failed\n");
    std::exit(1);
  }
  return Measure(s, [&] {
    const uint64_t retries = Produce(s, producers, [&](uint64_t i) {
      const Entry entry = entry_of(i);
      return SubmitUntilQueued([&] { return pool.TPSubmitAsync(entry.func, entry.arg); });
    });
    pool.TPStop();
    return retries;
  });
}

// The task's slot itself is the entry's argument.
Entry RawEntry(uint64_t i) { return {&EntryTask, &g_slots[i]}; }

// A callable in a Task, as the master's code submits work.
Entry TaskEntry(uint64_t i) {
  uint64_t* slot = &g_slots[i];
  return {&Task::Run, new Task([slot] { NoteDelay(slot); })};
}

Figures Executor(const Settings& s, uint32_t producers, uint32_t min_threads) {
  DynamicExecutor executor({min_threads, s.workers});
  executor.Start();
  return Measure(s, [&] {
    Produce(s, producers, [&](uint64_t i) {
      uint64_t* slot = &g_slots[i];
      executor.DoExecute("thread_pool_bench.cc", __LINE__, [slot] { NoteDelay(slot); });
      return uint64_t{0};
    });
    executor.Join();
    return uint64_t{0};
  });
}

Figures Asio(const Settings& s, uint32_t producers) {
  boost::asio::thread_pool pool(s.workers);
  return Measure(s, [&] {
    Produce(s, producers, [&](uint64_t i) {
      uint64_t* slot = &g_slots[i];
      boost::asio::post(pool, [slot] { NoteDelay(slot); });
      return uint64_t{0};
    });
    pool.join();
    return uint64_t{0};
  });
}

Figures Median(std::vector<Figures> runs) {
  auto mid = [&](auto field) {
    std::sort(runs.begin(), runs.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
  };
  Figures m;
  m.seconds = mid(&Figures::seconds);
  m.tasks_per_sec = mid(&Figures::tasks_per_sec);
  m.p50_us = mid(&Figures::p50_us);
  m.p99_us = mid(&Figures::p99_us);
  m.full_retries = mid(&Figures::full_retries);
  return m;
}

void Print(const char* name, uint32_t producers, const Figures& f) {
  std::printf("%-26s %9u %9.3f %12.0f %10.2f %10.2f %14llu\n", name, producers, f.seconds, f.tasks_per_sec,
              f.p50_us, f.p99_us, static_cast<unsigned long long>(f.full_retries));
  std::fflush(stdout);
}

bool ParseFlag(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

Settings ParseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "--tasks", &v)) {
      s.tasks = std::stoull(v);
    } else if (ParseFlag(argv[i], "--workers", &v)) {
      s.workers = static_cast<uint32_t>(std::stoul(v));
    } else if (ParseFlag(argv[i], "--rounds", &v)) {
      s.rounds = std::max(1, std::stoi(v));
    } else if (ParseFlag(argv[i], "--only", &v)) {
      s.only = v;
    } else if (ParseFlag(argv[i], "--producers", &v)) {
      s.producers.clear();
      size_t pos = 0;
      while (pos < v.size()) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        s.producers.push_back(static_cast<uint32_t>(std::stoul(v.substr(pos, comma - pos))));
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--tasks=N] [--workers=W] [--producers=1,8] [--rounds=R] [--only=NAME-PART]\n", argv[0]);
      std::exit(2);
    }
  }
  if (s.tasks == 0 || s.workers == 0 || s.producers.empty()) {
    std::fprintf(stderr, "tasks, workers and producers must be positive\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = ParseArgs(argc, argv);
  // The pools' own log lines (thread starts, backlog notes) would only
  // clutter the table.
  dovex::orvo::Logger::SetEnabled(false);
  PerfClock::Init();
  g_slots.assign(s.tasks, 0);
  std::printf("%llu empty tasks per run, %u workers, %u hardware threads, median of %d rounds\n",
              static_cast<unsigned long long>(s.tasks), s.workers, std::thread::hardware_concurrency(), s.rounds);
  std::printf("%-26s %9s %9s %12s %10s %10s %14s\n", "pool", "producers", "seconds", "tasks/s", "p50 us",
              "p99 us", "full retries");
  struct Contender {
    const char* name;
    std::function<Figures(uint32_t)> run;
  };
  const uint32_t dynamic_min = std::min<uint32_t>(2, s.workers);
  const std::string dynamic_name = "executor " + std::to_string(dynamic_min) + ".." + std::to_string(s.workers);
  const Contender contenders[] = {
      {"asio::thread_pool (ref)", [&](uint32_t p) { return Asio(s, p); }},
      {"ThreadPool entry", [&](uint32_t p) { return ThreadPool(s, p, &RawEntry); }},
      {"ThreadPool Task", [&](uint32_t p) { return ThreadPool(s, p, &TaskEntry); }},
      {"executor fixed", [&](uint32_t p) { return Executor(s, p, s.workers); }},
      {dynamic_name.c_str(), [&](uint32_t p) { return Executor(s, p, dynamic_min); }},
  };
  for (uint32_t producers : s.producers) {
    // Rounds interleave the pools, so that a change in the machine's load
    // hits all of them alike.
    std::vector<const Contender*> chosen;
    for (const Contender& c : contenders) {
      if (s.only.empty() || std::string(c.name).find(s.only) != std::string::npos) chosen.push_back(&c);
    }
    std::vector<std::vector<Figures>> runs(chosen.size());
    for (int r = 0; r < s.rounds; ++r) {
      for (size_t i = 0; i < chosen.size(); ++i) runs[i].push_back(chosen[i]->run(producers));
    }
    for (size_t i = 0; i < chosen.size(); ++i) Print(chosen[i]->name, producers, Median(runs[i]));
  }
  return 0;
}
