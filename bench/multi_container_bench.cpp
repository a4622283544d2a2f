// Cost of the keyed container as it grows: set and find are logarithmic, eraseAt linear.
#include <kowf/multi_container.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using StringMap = multi_container<KobString, KobString>;

std::vector<KobString> makeKeys(int64_t n) {
  std::vector<KobString> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys.push_back(kobStringFormat("Input_Key_%lld", static_cast<long long>(i)));
  return keys;
}

StringMap makeMap(const std::vector<KobString>& keys) {
  StringMap m;
  for (const KobString& k : keys) m.set(k, k);
  return m;
}

// Filling a container of n keys.
void BM_MultiContainerSet(benchmark::State& state) {
  const std::vector<KobString> keys = makeKeys(state.range(0));
  for (auto _ : state) {
    StringMap m;
    for (const KobString& k : keys) m.set(k, k);
    benchmark::DoNotOptimize(m.count());
  }
  state.SetComplexityN(state.range(0));
}

// One lookup in a container of n keys.
void BM_MultiContainerFind(benchmark::State& state) {
  const std::vector<KobString> keys = makeKeys(state.range(0));
  const StringMap m = makeMap(keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetComplexityN(state.range(0));
}

// One positional erase from the middle of a container of n keys (the key is put back at
// the end so the size stays n).
void BM_MultiContainerEraseAt(benchmark::State& state) {
  const std::vector<KobString> keys = makeKeys(state.range(0));
  StringMap m = makeMap(keys);
  const size_t middle = keys.size() / 2;
  for (auto _ : state) {
    KobString key;
    const KobString value = m.getAt(middle, &key);
    m.eraseAt(middle);
    m.set(key, value);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_MultiContainerSet)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_MultiContainerFind)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_MultiContainerEraseAt)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

}  // namespace
