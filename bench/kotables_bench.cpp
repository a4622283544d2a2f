// Work tables against plain SQLite on the same data: 10^6 rows of 10 text columns.
// The baseline uses one prepared INSERT in one transaction (with the same journal-off,
// sync-off settings a new work table gets) and one SELECT scan that only touches each
// cell; the work-table figures include handing every cell over as a KobDatavar.
#include <benchmark/benchmark.h>
#include <kotables.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 1000000;
constexpr int kColumns = 10;
// The writers cycle through these rows with r % kDistinctRows, so row 1024 repeats row 0 and the
// million rows need only 1024 × 10 cells in memory.
constexpr int kDistinctRows = 1024;

// Cell texts of 14 to 22 bytes, so that some fit a short-string buffer and some do not.
const std::vector<std::vector<KobDatavar>>& valuePool() {
  static const std::vector<std::vector<KobDatavar>> pool = [] {
    std::vector<std::vector<KobDatavar>> rows(kDistinctRows, std::vector<KobDatavar>(kColumns));
    // 7919 and 100000 share no factor, so the 1024 rows all get different numbers. Row 13 gives
    // 102947 % 100000 = 2947 and 13 % 9 = 4 padding letters, so its column 2 holds
    // row2947-col2xxxx.
    for (int r = 0; r < kDistinctRows; ++r)
      for (int c = 0; c < kColumns; ++c)
        rows[r][c].value = KobString("row" + std::to_string(r * 7919 % 100000) + "-col" + std::to_string(c) +
                                     std::string(static_cast<size_t>(r % 9), 'x'));
    return rows;
  }();
  return pool;
}

struct Folder {
  Folder() {
    // mkdtemp writes the generated suffix over the X characters, so the pattern must be a writable
    // array, not a pointer to a literal.
    char pattern[] = "/tmp/kotables_bench_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Folder() {
    // With an error_code, remove_all reports a failure instead of throwing, which would end the
    // process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

Folder& folder() {
  static Folder f;
  return f;
}

KoWorkTableManager* manager() {
  static KoWorkTableManager* m = kowtCreateManager(KobString("bench"), KobString(folder().path), nullptr);
  return m;
}

// Fills one table from the pool and returns only its name. The caller reopens, copies or drops the
// table through the manager by that name.
KobString writeWorkTable() {
  KobString error, name;
  WorkTable* t = manager()->createTable(kColumns, 0, 0, error);
  for (int c = 0; c < kColumns; ++c) t->defineColumn(c, KobString("col" + std::to_string(c)), 4, 0);
  const auto& pool = valuePool();
  for (int r = 0; r < kRows; ++r) t->insertRowValues(pool[r % kDistinctRows].data());
  t->close();
  // The name has to be fetched before release() gives up the only pointer to the table.
  t->getName(name);
  t->release();
  return name;
}

// One published table shared by the read and copy benchmarks.
const KobString& sourceTable() {
  // Written on the first call by whichever benchmark asks first. Both ask before their timed loop,
  // so the writing is not counted.
  static const KobString name = writeWorkTable();
  return name;
}

std::string baselinePath() { return folder().path + "/baseline.db"; }

void writeBaseline(const std::string& path) {
  // Every call uses the same path, and CREATE TABLE would fail on the file the iteration before
  // left behind.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The NULL for seq lets SQLite assign the key, so only the ten text columns are bound.
  std::string create = "CREATE TABLE t(seq INTEGER PRIMARY KEY", insert = "INSERT INTO t VALUES(NULL";
  for (int c = 0; c < kColumns; ++c) {
    create += ",c" + std::to_string(c) + " TEXT";
    insert += ",?";
  }
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &stmt, nullptr);
  const auto& pool = valuePool();
  for (int r = 0; r < kRows; ++r) {
    const auto& row = pool[r % kDistinctRows];
    // Parameters count from 1, columns from 0. SQLITE_STATIC makes SQLite keep the pointer without
    // copying, which holds because the pool is never changed or freed while the statement runs.
    for (int c = 0; c < kColumns; ++c)
      sqlite3_bind_text(stmt, c + 1, row[c].value.c_str(), static_cast<int>(row[c].value.length()), SQLITE_STATIC);
    sqlite3_step(stmt);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(stmt);
  }
  // sqlite3_close refuses to close a connection that still has an unfinalized statement.
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Must run after the timed loop. Three iterations make 3,000,000 rows, which the library divides
// by the elapsed time.
void setRate(benchmark::State& state) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_SqliteBaselineWrite(benchmark::State& state) {
  // Builds the pool ahead of the loop, or the first iteration would pay for it.
  valuePool();
  for (auto _ : state) writeBaseline(baselinePath());
  setRate(state);
}

void BM_SqliteBaselineRead(benchmark::State& state) {
  // The static initializer writes the file once per process, even if the function is entered
  // again, and lets this benchmark run without the write benchmark.
  static bool written = (writeBaseline(baselinePath()), true);
  (void)written;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(baselinePath().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT c0,c1,c2,c3,c4,c5,c6,c7,c8,c9 FROM t", -1, &stmt, nullptr);
    int64_t bytes = 0, rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < kColumns; ++c) {
        // The text is asked for before the byte count, so the count is that of the UTF-8 form.
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        bytes += sqlite3_column_bytes(stmt, c);
      }
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
    // The scan loop also stops on an error, so only the row count tells a full scan from one cut
    // short.
    if (rows != kRows) state.SkipWithError("baseline row count");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  setRate(state);
}

void BM_WorkTableWrite(benchmark::State& state) {
  valuePool();
  for (auto _ : state) {
    KobString name = writeWorkTable();
    // Dropping the table is cleanup: it stays outside the timing, but keeps a million-row table
    // from piling up per iteration.
    state.PauseTiming();
    KobString error;
    manager()->dropTable(name, error);
    state.ResumeTiming();
  }
  setRate(state);
}

void BM_WorkTableRead(benchmark::State& state) {
  const KobString& name = sourceTable();
  for (auto _ : state) {
    KobString error;
    WorkTable* t = manager()->openTable(name, 0, error);
    std::vector<KobDatavar> values(kColumns);
    bool atEnd = false;
    // The loop ends when fetchRow returns false and atEnd is not looked at, so the count below is
    // what proves that every row was read.
    int64_t rows = 0;
    while (t->fetchRow(values.data(), &atEnd)) ++rows;
    benchmark::DoNotOptimize(values.data());
    if (rows != kRows) state.SkipWithError("work-table row count");
    t->release();
  }
  setRate(state);
}

void BM_WorkTableCopy(benchmark::State& state) {
  const KobString& name = sourceTable();
  for (auto _ : state) {
    KobString error, copyName;
    WorkTable* t = manager()->copyTable(0, 0, KobString("bench"), name, error);
    if (!t) {
      state.SkipWithError(error.c_str());
      break;
    }
    // The copy has a name of its own, needed after release() to drop it.
    t->getName(copyName);
    t->release();
    state.PauseTiming();
    manager()->dropTable(copyName, error);
    state.ResumeTiming();
  }
  setRate(state);
}

}  // namespace

// Wall time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_SqliteBaselineWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WorkTableWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SqliteBaselineRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WorkTableRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WorkTableCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
