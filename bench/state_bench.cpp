// The cost of recording a run in a state file: a chain of no-op nodes run with a state
// file (modes FULL, LAST and STATS) beside the same chain without one, and a plain SQLite
// baseline that writes, per node, as many rows of the node-value shape as a recorded node
// leaves in the file, one transaction per node, WAL with synchronous NORMAL. Then 64 jobs
// of 1,000 nodes run at once in one process, each with a state file of its own, beside the
// same 64 jobs without state files.
//
// The no-op node type is a compiled-in type record taken over in process, as a plugin
// library would provide one.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <kolite.h>
#include <kolite/testing.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_engine.h"

namespace {

namespace fs = std::filesystem;

using bench::numbered;

constexpr int kCalibrationNodes = 100;

// An engine and a job holding a chain of `nodes` no-op nodes in its root container; chains
// alive at once are told apart by tag.
class Chain {
 public:
  explicit Chain(int nodes, int tag = 0)
      : engine_(std::make_unique<bench::Engine>(fs::temp_directory_path() / numbered("kowf_state_bench_", ::getpid()) /
                                                (numbered("chain_", nodes) + numbered("_", tag)))) {
    if (!engine_->ok()) return;
    fs::create_directories(states());
    KobString id;
    WECallCtx ctx;
    engine_->job()->setId(&ctx, id, KobString("bench"));
    engine_->chain(nodes);
  }
  ~Chain() {
    const fs::path parent = engine_->folder().parent_path();
    engine_.reset();
    std::error_code ignored;
    fs::remove(parent, ignored);  // when no other chain uses it
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  const std::string& error() const { return engine_->error(); }

  // One run to its end, into a new state file of the mode when mode is not null.
  bool run(const char* mode, std::string& error) {
    if (!start(mode, error)) return false;
    return done_->wait(std::chrono::minutes(10), error);
  }
  // The run started; finish() waits for its end.
  bool start(const char* mode, std::string& error) {
    WECallCtx ctx;
    if (mode) {
      engine_->job()->setJobInput(&ctx, KobString("STATE_DIR"), KobString(states().string()));
      engine_->job()->setJobInput(&ctx, KobString("STATE_MODE"), KobString(mode));
    }
    done_ = std::make_unique<bench::Done>();
    if (!engine_->exec()->run(&ctx, done_.get())) {
      error = "run: " + ctx.getErrorText().str();
      return false;
    }
    return true;
  }
  bool finish(std::string& error) { return done_->wait(std::chrono::minutes(10), error); }
  KobString statePath() {
    KobString path;
    WECallCtx ctx;
    engine_->exec()->getStateFilePath(&ctx, path);
    return path;
  }
  // Closes the state file and deletes the run folders (between timed runs).
  void dropStateFiles() {
    WECallCtx ctx;
    engine_->exec()->initWorkTableManager(&ctx);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(states(), ignored)) fs::remove_all(entry.path(), ignored);
  }

 private:
  fs::path states() const { return engine_->folder() / "states"; }

  std::unique_ptr<bench::Engine> engine_;
  std::unique_ptr<bench::Done> done_;
};

// STATE_MODE of the benchmark argument: 0 none, 1 FULL, 2 LAST, 3 STATS.
const char* modeOf(int64_t arg) {
  switch (arg) {
    case 1:
      return "FULL";
    case 2:
      return "LAST";
    case 3:
      return "STATS";
    default:
      return nullptr;
  }
}

// The node-value rows one recorded node leaves in a FULL state file, counted from a run.
int rowsPerNode() {
  static const int rows = [] {
    Chain chain(kCalibrationNodes);
    std::string error;
    if (!chain.error().empty() || !chain.run("FULL", error)) return 0;
    SqliteDatabase* db = openSqliteDatabase(chain.statePath());
    if (!db) return 0;
    int count = 0;
    if (SqliteResultSet* result =
            db->queryBuffered(KobString("SELECT COUNT(*) FROM wfs_keyval WHERE NID <> '__TLF'"))) {
      if (result->next() == 1) count = result->getInt(0);
      delete result;
    }
    db->close(false);
    return count / kCalibrationNodes;
  }();
  return rows;
}

// The SQL statements a recorded node costs in the mode (modeOf), counted on a run of its
// own: the statements of the whole run (the file's creation and commits included) per node.
double statementsPerNode(int64_t arg) {
  constexpr int kNodes = 1000;
  Chain chain(kNodes);
  std::string error;
  if (!chain.error().empty()) return 0;
  kolite::testing::countStatements(true);
  const int64_t before = kolite::testing::statementsCounted();
  const bool ran = chain.run(modeOf(arg), error);
  const int64_t counted = kolite::testing::statementsCounted() - before;
  kolite::testing::countStatements(false);
  return ran ? static_cast<double>(counted) / kNodes : 0;
}

void perNode(benchmark::State& state, int64_t nodes) {
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * nodes);
}

// range(0) nodes; range(1) the state file's mode (modeOf), 0 runs without one.
void BM_StateChain(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const char* mode = modeOf(state.range(1));
  const bool withState = mode != nullptr;
  Chain chain(nodes);
  if (!chain.error().empty()) {
    state.SkipWithError(chain.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::string error;
    if (!chain.run(mode, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    if (withState) chain.dropStateFiles();
    state.ResumeTiming();
  }
  perNode(state, nodes);
  if (state.range(1) == 1) state.counters["rows_per_node"] = rowsPerNode();
  if (withState) state.counters["statements_per_node"] = statementsPerNode(state.range(1));
}
BENCHMARK(BM_StateChain)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({10000, 3})
    ->ArgNames({"nodes", "state"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Per node, one transaction inserting rowsPerNode() rows shaped like the node values, into
// a table with the same index.
void BM_SqliteBaseline(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int rows = rowsPerNode();
  if (rows <= 0) {
    state.SkipWithError("the recorded rows per node could not be counted");
    return;
  }
  const fs::path file = fs::temp_directory_path() / (numbered("kowf_state_bench_baseline_", ::getpid()) + ".db");
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        !exec(db,
              "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "CREATE TABLE kv (ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, NID VARCHAR, NINST INTEGER,"
              " KEY VARCHAR, VAL VARCHAR, VTYPE INTEGER, UTYPE INTEGER, METRIC INTEGER);"
              "CREATE INDEX kv_JLID_NID_NINST_KEY ON kv(JLID, NID, NINST, KEY);")) {
      state.SkipWithError("baseline database");
      sqlite3_close(db);
      return;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kv VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
    state.ResumeTiming();
    for (int n = 0; n < nodes; ++n) {
      const std::string node = numbered("N", n);
      exec(db, "BEGIN");
      for (int r = 0; r < rows; ++r) {
        const std::string key = numbered("__KEY", r);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
        sqlite3_bind_text(insert, 2, "[ROOT]", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, node.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, 0);
        sqlite3_bind_text(insert, 5, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, "2026-01-01 00:00:00.000", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 7, 0);
        sqlite3_bind_int(insert, 8, 1);
        sqlite3_bind_int(insert, 9, 1);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      exec(db, "COMMIT");
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  perNode(state, nodes);
  state.counters["rows_per_node"] = rows;
  state.counters["statements_per_node"] = rows + 2;  // the inserts, BEGIN and COMMIT
}
BENCHMARK(BM_SqliteBaseline)->Arg(10000)->ArgName("nodes")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// kJobs jobs of range(0) nodes each, all started at once and waited for; range(1) 1 gives
// each a FULL state file of its own, 0 none.
constexpr int kJobs = 64;

void BM_ManyJobs(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const char* mode = state.range(1) != 0 ? "FULL" : nullptr;
  std::vector<std::unique_ptr<Chain>> chains;
  for (int i = 0; i < kJobs; ++i) {
    chains.push_back(std::make_unique<Chain>(nodes, i));
    if (!chains.back()->error().empty()) {
      state.SkipWithError(chains.back()->error().c_str());
      return;
    }
  }
  double startSeconds = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    std::string error;
    const double cpuBefore = bench::processCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    for (auto& chain : chains) {
      if (!chain->start(mode, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    startSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (auto& chain : chains) {
      if (!chain->finish(error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    cpuSeconds += bench::processCpuSeconds() - cpuBefore;
    state.PauseTiming();
    if (mode) {
      for (auto& chain : chains) chain->dropStateFiles();
    }
    state.ResumeTiming();
  }
  perNode(state, static_cast<int64_t>(kJobs) * nodes);
  // The starts run one after the other on the host's thread; the runs themselves overlap.
  state.counters["start_ms"] = benchmark::Counter(startSeconds * 1e3 / static_cast<double>(state.iterations()));
  // The process's CPU time over the starts and the runs, all threads.
  state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ManyJobs)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->ArgNames({"nodes", "state"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
