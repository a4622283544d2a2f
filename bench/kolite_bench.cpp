// Many connections writing at once, as many jobs recording their state files do: every
// thread opens its own file (WAL), makes a table, and once all are ready writes ten rows
// per transaction; the time is that of the writing, from the common start to the last
// commit. Run with the library's SQLite configuration (tuned) and with SQLite's defaults;
// with perfect scaling the time stays flat up to the machine's free cores. The iterations
// are fixed: the untimed opening and closing costs more than the writing.
#include <kolite.h>
#include <kolite/testing.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTransactions = 200;
constexpr int kRowsPerTransaction = 10;

struct Writer {
  SqliteDatabase* db = nullptr;
  SqliteStatement* insert = nullptr;
  Clock::time_point end;
  std::string error;

  bool fail() {
    if (db && error.empty()) {
      KobString text;
      db->getLastError(text);
      error = text.isEmpty() ? "failed" : text.str();
    }
    return false;
  }
  bool open(const std::string& path) {
    db = createSqliteDatabase(KobString(path.c_str()));
    if (!db) {
      error = getSqliteErrorMessage().str();
      return false;
    }
    if (!db->setJournalMode(SqliteJournal::Wal) ||
        !db->execute("CREATE TABLE v (id INTEGER PRIMARY KEY, node TEXT, name TEXT, value TEXT)")) {
      return fail();
    }
    insert = db->prepare("INSERT INTO v (node, name, value) VALUES (?, ?, ?)");
    return insert ? true : fail();
  }
  bool write() {
    for (int t = 0; t < kTransactions; ++t) {
      if (!db->beginTransaction()) return fail();
      for (int r = 0; r < kRowsPerTransaction; ++r) {
        if (!insert->bindString(0, KobString("node_1")) || !insert->bindString(1, KobString("__START_TIME")) ||
            !insert->bindString(2, KobString("2026-01-01 00:00:00.000")) || !insert->execute()) {
          return fail();
        }
      }
      if (!db->commit()) return fail();
    }
    end = Clock::now();
    return true;
  }
  void close() {
    if (insert) insert->release();
    if (db) db->close(true);
    insert = nullptr;
    db = nullptr;
  }
};

void BM_SqliteConnectionsInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool tuned = state.range(1) != 0;
  if (!kolite::testing::configureLibrary(tuned)) {
    state.SkipWithError("SQLite refused the configuration");
    return;
  }
  const fs::path folder = fs::temp_directory_path() / ("kowf_kolite_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string error;
  for (auto _ : state) {
    std::vector<Writer> writers(threads);
    std::latch ready(threads + 1), go(1);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        Writer& writer = writers[i];
        const bool opened = writer.open((folder / ("db_" + std::to_string(i) + ".sqlite")).string());
        ready.count_down();
        go.wait();
        if (opened) writer.write();
        writer.close();
      });
    }
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    go.count_down();
    for (std::thread& worker : workers) worker.join();
    Clock::time_point last = start;
    for (const Writer& writer : writers) {
      if (!writer.error.empty() && error.empty()) error = writer.error;
      last = std::max(last, writer.end);
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  kolite::testing::configureLibrary(true);
  if (!error.empty()) {
    state.SkipWithError(("a writer failed: " + error).c_str());
    return;
  }
  const double rows = static_cast<double>(threads) * kTransactions * kRowsPerTransaction;
  state.counters["rows"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}

// {threads, tuned}
BENCHMARK(BM_SqliteConnectionsInsert)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseManualTime();

}  // namespace
