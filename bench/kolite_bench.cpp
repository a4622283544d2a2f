// Many connections writing at once, as many jobs recording their state files do: every
// thread opens its own file (WAL), makes a table and writes ten rows per transaction, then
// closes it. Run with the library's SQLite configuration (tuned) and with SQLite's defaults;
// with perfect scaling the time stays flat up to the machine's cores.
#include <kolite.h>
#include <kolite/testing.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kTransactions = 100;
constexpr int kRowsPerTransaction = 10;

// One thread's share; false (with a text) when any step fails.
bool writeOneFile(const std::string& path, std::string& error) {
  SqliteDatabase* db = createSqliteDatabase(KobString(path.c_str()));
  if (!db) {
    error = getSqliteErrorMessage().str();
    return false;
  }
  bool ok = db->setJournalMode(SqliteJournal::Wal) &&
            db->execute("CREATE TABLE v (id INTEGER PRIMARY KEY, node TEXT, name TEXT, value TEXT)");
  SqliteStatement* insert = ok ? db->prepare("INSERT INTO v (node, name, value) VALUES (?, ?, ?)") : nullptr;
  ok = insert != nullptr;
  for (int t = 0; ok && t < kTransactions; ++t) {
    ok = db->beginTransaction();
    for (int r = 0; ok && r < kRowsPerTransaction; ++r) {
      ok = insert->bindString(0, KobString("node_1")) && insert->bindString(1, KobString("__START_TIME")) &&
           insert->bindString(2, KobString("2026-01-01 00:00:00.000")) && insert->execute();
    }
    ok = ok && db->commit();
  }
  if (!ok) {
    KobString text;
    db->getLastError(text);
    error = text.str();
  }
  if (insert) insert->release();
  db->close(true);
  return ok;
}

void BM_SqliteConnectionsInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool tuned = state.range(1) != 0;
  if (!kolite::testing::configureLibrary(tuned)) {
    state.SkipWithError("SQLite refused the configuration");
    return;
  }
  const fs::path folder = fs::temp_directory_path() / ("kowf_kolite_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::atomic<int> failures{0};
  std::string firstError;
  for (auto _ : state) {
    std::vector<std::string> errors(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        if (!writeOneFile((folder / ("db_" + std::to_string(i) + ".sqlite")).string(), errors[i])) {
          failures.fetch_add(1);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (const std::string& error : errors) {
      if (!error.empty() && firstError.empty()) firstError = error;
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  kolite::testing::configureLibrary(true);
  if (failures.load() > 0) {
    state.SkipWithError(("a writer failed: " + firstError).c_str());
    return;
  }
  const double rows = static_cast<double>(threads) * kTransactions * kRowsPerTransaction;
  state.counters["rows"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}

// {threads, tuned}
BENCHMARK(BM_SqliteConnectionsInsert)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
