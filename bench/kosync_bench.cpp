// Hand-offs between threads, the cost every node launch and every run pays: the bare pool
// (queue a task, let a pool thread run it to taskDone, see it finish), an event round trip,
// and beside them a spin-then-block hand-off written here, the floor the pool and the events
// are measured against. The idle benchmark counts what a wait costs when nothing comes.
#include <kosync.h>
#include <kosync/testing.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void runHandOff(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  KoEvent* finished = static_cast<KoEvent*>(task->data);
  context->taskDone();
  std::free(task);
  koEventPost(finished, 0);
}

const ThreadPoolTaskDescriptor kHandOff{0, runHandOff};

bool enqueueHandOff(KoThreadPool* pool, KoEvent* finished) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  task->descriptor = &kHandOff;
  task->data = finished;
  if (koTPEnqueue(pool, task, 0) == 0) return true;
  std::free(task);
  return false;
}

void BM_ThreadPoolHandOff(benchmark::State& state) {
  const uint32_t params[5] = {1, static_cast<uint32_t>(state.range(0)), 0, 0, 0x40000000};
  KoThreadPool* pool = koTPCreate(params);
  KoEvent* finished = koEventCreate(0);
  for (auto _ : state) {
    if (!enqueueHandOff(pool, finished)) {
      state.SkipWithError("enqueue refused");
      break;
    }
    koEventWait(1, &finished, 1, -1, nullptr);
    koEventClear(finished);
  }
  // How the hand-offs went: the pool's threads, and the waits caught while spinning.
  const kosync::testing::EventCounters waits = kosync::testing::eventCounters(finished);
  const double all = static_cast<double>(waits.spinCatches + waits.blocks);
  const kosync::testing::PoolCounters workers = kosync::testing::poolCounters(pool);
  const double idle = static_cast<double>(workers.spinCatches + workers.sleeps);
  state.counters["threads"] = workers.peakThreads;
  state.counters["wait_spin_pct"] = all > 0 ? 100.0 * static_cast<double>(waits.spinCatches) / all : 0;
  state.counters["worker_spin_pct"] = idle > 0 ? 100.0 * static_cast<double>(workers.spinCatches) / idle : 0;
  koTPDestroy(pool);
  koEventDestroy(finished);
}

// Limit 1 is a job's run pool, 0 a node pool without a limit.
BENCHMARK(BM_ThreadPoolHandOff)->Arg(1)->Arg(0)->UseRealTime();

// The baseline: one word per direction, spun on for up to 50 µs, then slept on with the
// futex behind std::atomic::wait. Nothing else (no queue, no registration).
class Flag {
 public:
  void post() {
    word_.store(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) word_.notify_one();
  }
  void waitAndClear() {
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(50);
    for (int i = 0; word_.load(std::memory_order_acquire) == 0; ++i) {
      if ((i & 31) == 31 && Clock::now() > end) {
        sleeping_.store(true, std::memory_order_seq_cst);
        while (word_.load(std::memory_order_seq_cst) == 0) word_.wait(0);
        sleeping_.store(false, std::memory_order_relaxed);
        break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    word_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> word_{0};
  std::atomic<bool> sleeping_{false};
};

void BM_SpinThenBlockHandOff(benchmark::State& state) {
  Flag there, back;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (;;) {
      there.waitAndClear();
      if (stop.load()) return;
      back.post();
    }
  });
  for (auto _ : state) {
    there.post();
    back.waitAndClear();
  }
  stop = true;
  there.post();
  other.join();
}

BENCHMARK(BM_SpinThenBlockHandOff)->UseRealTime();

// One iteration is a round trip: post → the other thread's wait returns → it posts back.
void BM_EventPostWait(benchmark::State& state) {
  KoEvent* there = koEventCreate(0);
  KoEvent* back = koEventCreate(0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (;;) {
      koEventWait(1, &there, 1, -1, nullptr);
      koEventClear(there);
      if (stop.load()) return;
      koEventPost(back, 0);
    }
  });
  for (auto _ : state) {
    koEventPost(there, 0);
    koEventWait(1, &back, 1, -1, nullptr);
    koEventClear(back);
  }
  stop = true;
  koEventPost(there, 0);
  other.join();
  koEventDestroy(there);
  koEventDestroy(back);
}

BENCHMARK(BM_EventPostWait)->UseRealTime();

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A wait of one second that nothing ends, beside a pool of eight threads gone idle: the
// process's CPU time over that second, in percent of one core.
void BM_IdleWaitCost(benchmark::State& state) {
  const uint32_t params[5] = {1, 8, 0, 5000000, 0x40000000};
  KoThreadPool* pool = koTPCreate(params);
  KoEvent* finished = koEventCreate(0);
  KoEvent* never = koEventCreate(0);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) enqueueHandOff(pool, finished);
    koEventWait(1, &finished, 1, -1, nullptr);
    koEventWait(0, nullptr, 0, 10, nullptr);  // the pool's threads settle
    const double cpuBefore = cpuSeconds();
    const Clock::time_point start = Clock::now();
    koEventWait(1, &never, 1, 1000, nullptr);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpuSeconds() - cpuBefore;
    koEventClear(finished);
  }
  state.counters["cpu_pct_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
  koTPDestroy(pool);
  koEventDestroy(finished);
  koEventDestroy(never);
}

BENCHMARK(BM_IdleWaitCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
