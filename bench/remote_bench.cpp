// A no-op node in a separate process beside the same node in process: whole runs of a
// one-node job, with a new node-host child for every run, and with the child kept from
// the run before (run flag 0x1). The in-process run is the baseline of what the run
// itself costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <kowf/kowf.hpp>

#include "bench_engine.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"

namespace {

// One NOOP node of the remote fixture plugin with the given work type.
std::string jobDocument(int workType) {
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"BENCH\" "
         "newnodecounter=\"0\" errbehavior=\"1\" mapfailbehavior=\"1\"><node id=\"N\" type=\"NOOP\" errbehavior=\"0\" "
         "mapfailbehavior=\"0\" worktype=\"" +
         std::to_string(workType) + "\" skipexecflag=\"0\" istoplevel=\"1\"/></job></korvanedocument>";
}

// workType 1 in process, 2 separate process; flags the run flags.
void runNoOp(benchmark::State& state, int workType, int flags) {
  KobConfigOptions* config = kobGetConfigOptions("");
  config->set("BASE/PLUGIN_PATH", KobString(KOWF_REMOTE_PLUGINS));
  config->set("ORX/NODEHOST", KobString(KOWF_NODEHOST));
  WEEngineImpl* engine = WEEngineImpl::create(true);
  KobString error;
  if (!engine || !engine->registerPlugins(error)) {
    state.SkipWithError(("no engine: " + error.str()).c_str());
    if (engine) engine->release();
    return;
  }
  WEJob* job = engine->loadJobXml(KobString(jobDocument(workType)), nullptr);
  WECallCtx ctx;
  WEExec* exec = job ? job->getExec(&ctx) : nullptr;
  if (!exec || !exec->setRunFlags(&ctx, flags)) {
    state.SkipWithError("no job");
    if (job) job->release();
    engine->release();
    return;
  }
  auto runOnce = [&]() -> bool {
    bench::Done done;
    std::string failure;
    if (!exec->run(&ctx, &done)) return false;
    return done.wait(std::chrono::minutes(1), failure);
  };
  // A kept child is there before the timed runs.
  if (flags & WE_RUN_KEEP_NODE_OBJECTS) runOnce();
  for (auto _ : state) {
    if (!runOnce()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  job->release();
  engine->release();
  config->set("ORX/NODEHOST", KobString());
}

void BM_NoOpNodeInProcess(benchmark::State& state) { runNoOp(state, 1, WE_RUN_KEEP_NODE_OBJECTS); }
void BM_NoOpNodeKeptChild(benchmark::State& state) { runNoOp(state, 2, WE_RUN_KEEP_NODE_OBJECTS); }
void BM_NoOpNodeNewChild(benchmark::State& state) { runNoOp(state, 2, 0); }

BENCHMARK(BM_NoOpNodeInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NoOpNodeKeptChild)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NoOpNodeNewChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
