// Cost of registering a plugin folder (every library loaded, asked and unloaded) and of
// making node objects of a type that is already resolved, from several threads at once.
#include "pluginregister.h"

#include <benchmark/benchmark.h>

#include <string>

#ifdef KOWF_PLUGIN_SCENARIOS

namespace {

const std::string kScenarios = KOWF_PLUGIN_SCENARIOS;

void quietRegistrar() {
  // Scan records at their default threshold would measure the log, not the registrar.
  kobGetConfigOptions("")->set("KOLOG/LEVEL/KO.WorkFlow.PluginRegistrar", KobString("5"));
}

// A folder of 50 plugin libraries.
void BM_RegisterPluginFolder(benchmark::State& state) {
  quietRegistrar();
  kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(kScenarios + "/bench"));
  for (auto _ : state) {
    PluginRegistrar registrar;
    KobString error("");
    if (!registrar.registerPlugins(error) || registrar.getPluginLibraryCount() != 50) {
      state.SkipWithError("registration of the bench folder failed");
      break;
    }
  }
}
BENCHMARK(BM_RegisterPluginFolder)->Unit(benchmark::kMillisecond);

PluginRegistrar& resolvedRegistrar() {
  static PluginRegistrar* registrar = [] {
    quietRegistrar();
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(kScenarios + "/mixed"));
    auto* made = new PluginRegistrar;  // kept to the end: node objects come from its library
    KobString error("");
    made->registerPlugins(error);
    if (WPNode* node = made->createNode(KobString("WPGOOD_EXEC"))) node->release();
    return made;
  }();
  return *registrar;
}

// 10^5 createNode calls in all, shared by 8 threads, on a type already resolved.
void BM_CreateNodeResolved(benchmark::State& state) {
  PluginRegistrar& registrar = resolvedRegistrar();
  const KobString type("WPGOOD_EXEC");
  for (auto _ : state) {
    WPNode* node = registrar.createNode(type);
    if (!node) {
      state.SkipWithError("createNode failed");
      break;
    }
    node->release();
  }
}
// One thread for comparison.
BENCHMARK(BM_CreateNodeResolved)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_CreateNodeResolved)->Threads(8)->Iterations(100000 / 8)->UseRealTime();

}  // namespace

#endif  // KOWF_PLUGIN_SCENARIOS
