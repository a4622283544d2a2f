// The bare thread-pool hand-off: queue a task, let a pool thread run it to taskDone, and
// see it finish. Every node launch and every run pays this once.
#include <kosync.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void runHandOff(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  KoEvent* finished = static_cast<KoEvent*>(task->data);
  context->taskDone();
  std::free(task);
  koEventPost(finished, 0);
}

const ThreadPoolTaskDescriptor kHandOff{0, runHandOff};

void BM_ThreadPoolHandOff(benchmark::State& state) {
  const uint32_t params[5] = {1, static_cast<uint32_t>(state.range(0)), 0, 0, 0x40000000};
  KoThreadPool* pool = koTPCreate(params);
  KoEvent* finished = koEventCreate(0);
  for (auto _ : state) {
    auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
    task->descriptor = &kHandOff;
    task->data = finished;
    if (koTPEnqueue(pool, task, 0) != 0) {
      std::free(task);
      state.SkipWithError("enqueue refused");
      break;
    }
    koEventWait(1, &finished, 1, -1, nullptr);
    koEventClear(finished);
  }
  koTPDestroy(pool);
  koEventDestroy(finished);
}

}  // namespace

// Limit 1 is a job's run pool, 0 a node pool without a limit.
BENCHMARK(BM_ThreadPoolHandOff)->Arg(1)->Arg(0)->UseRealTime();
