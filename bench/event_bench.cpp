// The event store with its default buffers (10 blocks of 10000 events in memory): a
// million events posted and consumed through one sink cursor, as the event-sink service
// reads them (nextEvent under the store lock, then the sink's cursor recorded). Counters
// give events per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "event_dispatch.h"
#include "impl_we_event.h"

namespace {

constexpr int64_t kEvents = 1000000;

WEEventImpl* makeEvent(int64_t i) {
  auto* event =
      new WEEventImpl(nullptr, KobString("[BENCH]"), -1, KobString("TICK"), KobString("NODE"), 0, KobString("TYPE"));
  KobString value;
  value.assign(i);
  event->setData(KobString("I"), value);
  return event;
}

// Reads every event from cursor on; the number read.
int64_t drain(EventDispatch& store, int64_t& cursor, const void* sink) {
  const KobString name("TICK");
  int64_t read = 0;
  for (;;) {
    KoLockGuard lock(store.lock);
    WEEventImpl* event = store.nextEvent(cursor, name, KobString(), KobString());
    store.setSinkCursor(sink, cursor);
    if (!event) return read;
    benchmark::DoNotOptimize(event->data.count());
    ++read;
  }
}

// A million events posted into a store with its default buffers; the sink reads after
// every `readEvery` posts, or, with 0, registers first and reads only after the last post.
void postAndRead(benchmark::State& state, int64_t readEvery) {
  for (auto _ : state) {
    EventDispatch store;
    if (!store.init(nullptr)) {
      state.SkipWithError("init failed");
      break;
    }
    int sink = 0;
    int64_t cursor = 0;
    int64_t read = 0;
    if (readEvery == 0) store.setSinkCursor(&sink, 0);
    for (int64_t i = 0; i < kEvents; ++i) {
      store.post(makeEvent(i));
      if (readEvery != 0 && i % readEvery == readEvery - 1) read += drain(store, cursor, &sink);
    }
    read += drain(store, cursor, &sink);
    if (read != kEvents) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The sink keeps up: it reads after every 1000 posts. Full blocks still go to the spill
// file as they leave memory.
void BM_EventsSinkKeepsUp(benchmark::State& state) { postAndRead(state, 1000); }
BENCHMARK(BM_EventsSinkKeepsUp)->Unit(benchmark::kMillisecond)->Iterations(2);

// The sink starts after the last post: 90 of the 100 blocks come back from the spill file.
void BM_EventsSinkReadsBackSpill(benchmark::State& state) { postAndRead(state, 0); }
BENCHMARK(BM_EventsSinkReadsBackSpill)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
