// Whole runs of the scheduler over no-op nodes on 8 node threads, each beside the bare
// thread-pool hand-off of the same number of no-op tasks without the engine: a chain (one
// node after the other), one FORKLOOP of N branches and one FORK of N children. Beside the
// chain also a spin-then-block hand-off between two threads, the floor a node's two
// hand-offs (run thread to node thread and back) can reach on this machine. Last, the CPU
// an idle run costs: its only node sleeps for a second.
//
// The no-op node type is a compiled-in type record taken over in process, as a plugin
// library would provide one; the runs have no state file.
#include <benchmark/benchmark.h>

#include <kosync.h>
#include <kosync/testing.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_engine.h"
#include "engine_exec.h"

namespace {

using bench::kNoOpType;
using bench::numbered;

constexpr const char* kNodeThreads = "8";
constexpr uint32_t kNodeThreadLimit = 8;

// The engine on 8 node threads, in a folder of this process.
class Bench : public bench::Engine {
 public:
  Bench()
      : Engine(std::filesystem::temp_directory_path() / numbered("kowf_exec_bench_", ::getpid()),
               {{WEExecImpl::kKeyThreadLimit, kNodeThreads}}) {}
};

// Per-item time: seconds of real time per node, branch or task.
void perItem(benchmark::State& state, int64_t items, const char* name) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * items);
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Besides the real time per item, the CPU time of the whole process per item (run thread
// and node threads together): the scheduler's own cost shows there even when the pool's
// hand-off bounds the real time.
void runJob(benchmark::State& state, Bench& bench, int64_t items, const char* counter) {
  if (!bench.ok()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    std::string error;
    if (!bench.runOnce(std::chrono::minutes(5), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  perItem(state, items, counter);
  if (state.iterations() > 0) {
    state.counters["cpu_per_item"] = cpu / static_cast<double>(state.iterations() * items);
  }
  if (bench.exec()->engineExec) {
    const auto c = kosync::testing::poolCounters(bench.exec()->engineExec->threadPool);
    state.counters["threads"] = c.peakThreads;
    state.counters["pool_catch"] = static_cast<double>(c.spinCatches);
    state.counters["pool_sleep"] = static_cast<double>(c.sleeps);
    state.counters["parks"] = static_cast<double>(c.parks);
    state.counters["wakes"] = static_cast<double>(c.wakeUps);
    const auto e = kosync::testing::eventCounters(bench.exec()->wakeUpEvent);
    state.counters["ev_catch"] = static_cast<double>(e.spinCatches);
    state.counters["ev_block"] = static_cast<double>(e.blocks);
    state.counters["ev_wakes"] = static_cast<double>(e.wakeUps);
  }
}

// ---- Engine runs

// N nodes in a chain inside the root container.
void BM_ExecChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench;
  bench.chain(n);
  runJob(state, bench, n, "per_node");
}

// One FORKLOOP of N branches, each one no-op node.
void BM_ExecForkLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench;
  WEJobNodeImpl* loop = bench.add("FORKLOOP", "LOOP");
  WEJobNodeImpl* body = bench.add(kNoOpType, "BODY");
  bench.contain(bench.job()->rootNode, loop);
  bench.contain(loop, body);
  bench.input(loop, "BRANCH_COUNT", std::to_string(n));
  runJob(state, bench, n, "per_branch");
}

// One FORK with N no-op children.
void BM_ExecFork(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench;
  WEJobNodeImpl* fork = bench.add("FORK", "FORK");
  bench.contain(bench.job()->rootNode, fork);
  for (int i = 0; i < n && bench.ok(); ++i) bench.contain(fork, bench.add(kNoOpType, numbered("C", i)));
  runJob(state, bench, n, "per_child");
}

// ---- Bare thread-pool baselines: the same no-op tasks, no engine

KoThreadPool* nodePool() {
  const uint32_t params[5] = {1, kNodeThreadLimit, 0, 0, 0x40000000};
  return koTPCreate(params);
}

// The pool and the event the tasks tell the queuing thread by, made before the timed loop.
struct BareRun {
  BareRun() : pool(nodePool()), finished(koEventCreate(0)) {}
  ~BareRun() {
    koTPDestroy(pool);
    koEventDestroy(finished);
  }
  BareRun(const BareRun&) = delete;
  BareRun& operator=(const BareRun&) = delete;

  KoThreadPool* pool;
  KoEvent* finished;
  std::atomic<int64_t> left{0};
};

void runChainTask(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  auto* run = static_cast<BareRun*>(task->data);
  context->taskDone();
  std::free(task);
  koEventPost(run->finished, 0);
}

void runLoopTask(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  auto* run = static_cast<BareRun*>(task->data);
  context->taskDone();
  std::free(task);
  if (run->left.fetch_sub(1) == 1) koEventPost(run->finished, 0);
}

const ThreadPoolTaskDescriptor kChainTask{0, runChainTask};
const ThreadPoolTaskDescriptor kLoopTask{0, runLoopTask};

bool enqueue(BareRun* run, const ThreadPoolTaskDescriptor* descriptor) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  if (!task) return false;
  task->descriptor = descriptor;
  task->data = run;
  if (koTPEnqueue(run->pool, task, 0) == 0) return true;
  std::free(task);
  return false;
}

// Each task queued when the previous one has finished and told the queuing thread.
void BM_BareChain(benchmark::State& state) {
  const int64_t n = state.range(0);
  BareRun run;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      if (!enqueue(&run, &kChainTask)) {
        state.SkipWithError("enqueue refused");
        break;
      }
      koEventWait(1, &run.finished, 1, -1, nullptr);
      koEventClear(run.finished);
    }
  }
  perItem(state, n, "per_task");
  const auto c = kosync::testing::poolCounters(run.pool);
  const auto e = kosync::testing::eventCounters(run.finished);
  state.counters["threads"] = c.peakThreads;
  state.counters["pool_catch"] = static_cast<double>(c.spinCatches);
  state.counters["pool_sleep"] = static_cast<double>(c.sleeps);
  state.counters["parks"] = static_cast<double>(c.parks);
  state.counters["wakes"] = static_cast<double>(c.wakeUps);
  state.counters["ev_catch"] = static_cast<double>(e.spinCatches);
  state.counters["ev_block"] = static_cast<double>(e.blocks);
}

// All N tasks queued at once; the last to finish tells the queuing thread.
void BM_BareLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  BareRun run;
  for (auto _ : state) {
    koEventClear(run.finished);
    run.left = n;
    for (int64_t i = 0; i < n; ++i) {
      if (!enqueue(&run, &kLoopTask)) {
        state.SkipWithError("enqueue refused");
        break;
      }
    }
    koEventWait(1, &run.finished, 1, -1, nullptr);
  }
  perItem(state, n, "per_task");
  const auto c = kosync::testing::poolCounters(run.pool);
  state.counters["threads"] = c.peakThreads;
  state.counters["parks"] = static_cast<double>(c.parks);
  state.counters["wakes"] = static_cast<double>(c.wakeUps);
}

// ---- Spin-then-block hand-off between two threads, without pool or engine

// A turn word the two threads pass between them: each spins a while on it, then blocks.
class TurnWord {
 public:
  // Waits until the word holds `mine`.
  void await(int mine) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (turn_.load(std::memory_order_acquire) == mine) return;
    }
    for (int seen = turn_.load(std::memory_order_acquire); seen != mine; seen = turn_.load(std::memory_order_acquire)) {
      turn_.wait(seen, std::memory_order_acquire);
    }
  }
  void give(int other) {
    turn_.store(other, std::memory_order_release);
    turn_.notify_one();
  }

 private:
  static constexpr int kSpins = 20000;  // some tens of microseconds
  std::atomic<int> turn_{0};
};

// N round trips (there and back, as a node's two hand-offs) per iteration.
void BM_SpinHandOff(benchmark::State& state) {
  const int64_t n = state.range(0);
  TurnWord word;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      word.await(1);
      if (stop.load()) return;
      word.give(0);
    }
  });
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      word.give(1);
      word.await(0);
    }
  }
  stop = true;
  word.give(1);
  partner.join();
  perItem(state, n, "per_round_trip");
}

// ---- Idle cost

// Sleeps for a second in its execute, then completes.
class SleepNode final : public bench::NodeBase<SleepNode> {
 public:
  void execute() override {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    node_->setCompletion(true, 0);
  }
};

WPNode* makeSleepNode() { return new SleepNode(); }

constexpr const char* kSleepType = "WORKTABLEPUBLISHER";

// One run whose only node sleeps for a second; cpu_of_core is the process's CPU time
// (getrusage, all threads) over the run's real time: the share of one core the engine
// burns while it has nothing to do.
void BM_ExecIdle(benchmark::State& state) {
  Bench bench;
  NodeTypeInfo* info = bench.ok() && bench.job()->engine
                           ? bench.job()->engine->getRegistrar().findNodeType(KobString(kSleepType))
                           : nullptr;
  if (!info) {
    state.SkipWithError(bench.ok() ? "no type record for the sleeping node" : bench.error().c_str());
    return;
  }
  info->createNode = &makeSleepNode;
  info->flags = kWPFlagInProcess;
  bench.contain(bench.job()->rootNode, bench.add(kSleepType, "SLEEP"));
  double cpu = 0;
  double real = 0;
  for (auto _ : state) {
    const double cpuBefore = bench::processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!bench.runOnce(std::chrono::minutes(1), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    real += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += bench::processCpuSeconds() - cpuBefore;
  }
  if (real > 0) state.counters["cpu_of_core"] = cpu / real;
}

}  // namespace

BENCHMARK(BM_SpinHandOff)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareChain)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecChain)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecForkLoop)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecFork)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
