// Whole runs of the scheduler over no-op nodes on 8 node threads, each beside the bare
// thread-pool hand-off of the same number of no-op tasks without the engine: a chain (one
// node after the other), one FORKLOOP of N branches and one FORK of 1,000 children.
//
// The no-op node type is a compiled-in type record taken over in process, as a plugin
// library would provide one; the runs have no state file.
#include <benchmark/benchmark.h>

#include <kosync.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "pluginregister.h"

namespace {

constexpr const char* kNoOpType = "WORKTABLEAPPENDER";
constexpr const char* kNodeThreads = "8";
constexpr uint32_t kNodeThreadLimit = 8;

class NoOpNode final : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    node_ = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override { delete this; }
  void execute() override { node_->setCompletion(true, 0); }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 private:
  WPExecNode* node_ = nullptr;
};

WPNode* makeNoOpNode() { return new NoOpNode(); }

class Done final : public WEExecCompleteCB {
 public:
  bool onComplete(bool ok, const KobString& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    text_ = text;
    done_ = true;
    changed_.notify_all();
    return true;
  }
  // False with the run's text when it failed or did not end in time.
  bool wait(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return done_; })) {
      error = "run did not end";
      return false;
    }
    if (!ok_) error = "run failed: " + text_.str();
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool ok_ = false;
  KobString text_;
};

// One engine and one job of a given shape, made before the timed loop.
class Bench {
 public:
  explicit Bench(benchmark::State& state) : state_(state) {
    folder_ = std::filesystem::temp_directory_path() / ("kowf_exec_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    KobConfigOptions* options = kobGetConfigOptions("");
    options->set("BASE/PLUGIN_PATH", KobString(folder_.string()));
    options->set(WEExecImpl::kKeyThreadLimit, KobString(kNodeThreads));
    WEEngineImpl* engine = WEEngineImpl::create(true);
    if (!engine) {
      fail("no engine");
      return;
    }
    KobString error("");
    if (!engine->registerPlugins(error)) {
      engine->release();
      fail("registration failed: " + error.str());
      return;
    }
    NodeTypeInfo* info = engine->getRegistrar().findNodeType(KobString(kNoOpType));
    if (!info) {
      engine->release();
      fail("no type record to take over");
      return;
    }
    info->createNode = &makeNoOpNode;
    info->flags = kWPFlagInProcess;
    job_ = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job_->init(engine, &ctx);
    engine->release();
    if (!ok) {
      fail("job: " + ctx.getErrorText().str());
      return;
    }
    exec_ = static_cast<WEExecImpl*>(job_->getExec(&ctx));
    if (!exec_) fail("execution: " + ctx.getErrorText().str());
  }
  ~Bench() {
    if (job_) job_->release();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool ok() const { return exec_ != nullptr && !failed_; }
  WEJobImpl* job() { return job_; }

  WEJobNodeImpl* add(const char* type, const std::string& name) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job_->addNode(&ctx, KobString(type), KobString(name.c_str())));
    if (!node) fail("addNode: " + ctx.getErrorText().str());
    return node;
  }
  void contain(WEJobNodeImpl* container, WEJobNodeImpl* child) {
    WECallCtx ctx;
    if (container && child && !container->addChild(&ctx, child, nullptr)) fail("addChild: " + ctx.getErrorText().str());
  }
  void link(WEJobNodeImpl* from, WEJobNodeImpl* to) {
    WECallCtx ctx;
    if (from && to && !from->addSubnode(&ctx, to, nullptr)) fail("addSubnode: " + ctx.getErrorText().str());
  }
  void input(WEJobNodeImpl* node, const char* name, const std::string& text) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node ? node->addDefaultValue(&ctx, KobString(name)) : nullptr;
    if (!value || !value->setType(&ctx, WE_VAR_STRING) || !value->setValue(&ctx, KobString(text.c_str()), 0, 0)) {
      fail("default value: " + ctx.getErrorText().str());
    }
  }

  // One run to its end; false (and the benchmark skipped) when it fails.
  bool runOnce() {
    Done done;
    WECallCtx ctx;
    if (!exec_->run(&ctx, &done)) return fail("run: " + ctx.getErrorText().str()), false;
    std::string error;
    if (!done.wait(error)) return fail(error), false;
    return true;
  }

  void fail(const std::string& why) {
    if (!failed_) state_.SkipWithError(why.c_str());
    failed_ = true;
  }

 private:
  benchmark::State& state_;
  std::filesystem::path folder_;
  WEJobImpl* job_ = nullptr;
  WEExecImpl* exec_ = nullptr;
  bool failed_ = false;
};

// Per-item time: seconds of real time per node, branch or task.
void perItem(benchmark::State& state, int64_t items, const char* name) {
  state.counters[name] = benchmark::Counter(static_cast<double>(items),
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
  if (!bench.ok()) return;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    if (!bench.runOnce()) break;
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  perItem(state, items, counter);
  if (state.iterations() > 0) {
    state.counters["cpu_per_item"] = cpu / static_cast<double>(state.iterations() * items);
  }
}

// ---- Engine runs

std::string numbered(const char* prefix, int i) {
  std::string name(prefix);
  name.append(std::to_string(i));
  return name;
}

// N nodes in a chain inside the root container.
void BM_ExecChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench(state);
  if (!bench.ok()) return;
  WEJobNodeImpl* previous = nullptr;
  for (int i = 0; i < n && bench.ok(); ++i) {
    WEJobNodeImpl* node = bench.add(kNoOpType, numbered("N", i));
    if (previous) {
      bench.link(previous, node);
    } else {
      bench.contain(bench.job()->rootNode, node);
    }
    previous = node;
  }
  runJob(state, bench, n, "per_node");
}

// One FORKLOOP of N branches, each one no-op node.
void BM_ExecForkLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench(state);
  if (!bench.ok()) return;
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
  Bench bench(state);
  if (!bench.ok()) return;
  WEJobNodeImpl* fork = bench.add("FORK", "FORK");
  bench.contain(bench.job()->rootNode, fork);
  for (int i = 0; i < n && bench.ok(); ++i) bench.contain(fork, bench.add(kNoOpType, numbered("C", i)));
  runJob(state, bench, n, "per_child");
}

// ---- Bare thread-pool baselines: the same no-op tasks, no engine

struct BareRun {
  KoEvent* finished = nullptr;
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

bool enqueue(KoThreadPool* pool, const ThreadPoolTaskDescriptor* descriptor, BareRun* run) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  if (!task) return false;
  task->descriptor = descriptor;
  task->data = run;
  if (koTPEnqueue(pool, task, 0) == 0) return true;
  std::free(task);
  return false;
}

KoThreadPool* nodePool() {
  const uint32_t params[5] = {1, kNodeThreadLimit, 0, 0, 0x40000000};
  return koTPCreate(params);
}

// Each task queued when the previous one has finished and told the queuing thread.
void BM_BareChain(benchmark::State& state) {
  const int64_t n = state.range(0);
  KoThreadPool* pool = nodePool();
  BareRun run;
  run.finished = koEventCreate(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      if (!enqueue(pool, &kChainTask, &run)) {
        state.SkipWithError("enqueue refused");
        break;
      }
      koEventWait(1, &run.finished, 1, -1, nullptr);
      koEventClear(run.finished);
    }
  }
  koTPDestroy(pool);
  koEventDestroy(run.finished);
  perItem(state, n, "per_task");
}

// All N tasks queued at once; the last to finish tells the queuing thread.
void BM_BareLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  KoThreadPool* pool = nodePool();
  BareRun run;
  run.finished = koEventCreate(0);
  for (auto _ : state) {
    koEventClear(run.finished);
    run.left = n;
    for (int64_t i = 0; i < n; ++i) {
      if (!enqueue(pool, &kLoopTask, &run)) {
        state.SkipWithError("enqueue refused");
        break;
      }
    }
    koEventWait(1, &run.finished, 1, -1, nullptr);
  }
  koTPDestroy(pool);
  koEventDestroy(run.finished);
  perItem(state, n, "per_task");
}

}  // namespace

BENCHMARK(BM_BareChain)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecChain)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecForkLoop)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecFork)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
