// Building a job graph node by node, each node linked or contained as it is added, then
// marking every node for host reuse. Every walk is linear, and the checks an edit runs
// cost what the short side of the edit costs, so the time per node must not grow with
// the size of the job: compare the 10^3 and 10^4 figures of one run ("per_node").
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

std::vector<KobString> nodeNames(int64_t count) {
  std::vector<KobString> names;
  names.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) names.push_back(kobStringFormat("N%lld", static_cast<long long>(i)));
  return names;
}

WEJobImpl* newJob() {
  auto* job = new WEJobImpl();
  WECallCtx ctx;
  if (!job->init(nullptr, &ctx)) {
    delete job;
    return nullptr;
  }
  return job;
}

void reportPerNode(benchmark::State& state) {
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chain: the first node at the top level, every further one linked from the one before.
void BM_JobNodeChain(benchmark::State& state) {
  const std::vector<KobString> names = nodeNames(state.range(0));
  const KobString type("X");
  for (auto _ : state) {
    WEJobImpl* job = newJob();
    if (!job) {
      state.SkipWithError("job");
      return;
    }
    WECallCtx ctx;
    WEJobNodeImpl* previous = nullptr;
    for (const KobString& name : names) {
      WEJobNodeImpl* node = job->createNode(&ctx, type, name);
      const bool ok =
          previous ? previous->addSubnode(&ctx, node, nullptr) : job->rootNode->addChild(&ctx, node, nullptr);
      if (!ok) {
        state.SkipWithError(ctx.getErrorText().c_str());
        break;
      }
      previous = node;
    }
    WEJobNodeImpl::computeLoopFlags(job);
    benchmark::DoNotOptimize(previous->hostReuseMark);
    job->release();
  }
  reportPerNode(state);
}
BENCHMARK(BM_JobNodeChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One top-level FORK holding every node.
void BM_JobNodeFork(benchmark::State& state) {
  const std::vector<KobString> names = nodeNames(state.range(0));
  const KobString type("X");
  for (auto _ : state) {
    WEJobImpl* job = newJob();
    if (!job) {
      state.SkipWithError("job");
      return;
    }
    WECallCtx ctx;
    WEJobNodeImpl* fork = job->createNode(&ctx, KobString("FORK"), KobString("F"));
    job->rootNode->addChild(&ctx, fork, nullptr);
    for (const KobString& name : names) {
      WEJobNodeImpl* node = job->createNode(&ctx, type, name);
      if (!fork->addChild(&ctx, node, nullptr)) {
        state.SkipWithError(ctx.getErrorText().c_str());
        break;
      }
    }
    WEJobNodeImpl::computeLoopFlags(job);
    benchmark::DoNotOptimize(fork->hostReuseMark);
    job->release();
  }
  reportPerNode(state);
}
BENCHMARK(BM_JobNodeFork)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The checks of one edit on a built chain: nesting from its head to its tail (a walk of
// the whole chain) and a link from the tail to a new node (the short side).
void BM_JobNodeChainChecks(benchmark::State& state) {
  const std::vector<KobString> names = nodeNames(state.range(0));
  WEJobImpl* job = newJob();
  if (!job) {
    state.SkipWithError("job");
    return;
  }
  WECallCtx ctx;
  std::vector<WEJobNodeImpl*> nodes;
  for (const KobString& name : names) {
    nodes.push_back(job->createNode(&ctx, KobString("X"), name));
    if (nodes.size() == 1) {
      job->rootNode->addChild(&ctx, nodes.back(), nullptr);
    } else {
      nodes[nodes.size() - 2]->addSubnode(&ctx, nodes.back(), nullptr);
    }
  }
  WEJobNodeImpl* spare = job->createNode(&ctx, KobString("X"), KobString("SPARE"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nodes.front()->checkNesting(&ctx, nodes.back()));
    benchmark::DoNotOptimize(nodes.back()->checkLinkable(&ctx, spare));
  }
  reportPerNode(state);
  job->release();
}
BENCHMARK(BM_JobNodeChainChecks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
