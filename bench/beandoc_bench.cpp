// Writing bean documents: a job's variable definitions and a table of rows, with texts
// that need escaping here and there. The counter "per_item" is the time per definition
// or per row; the documents should grow linearly.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <flowcommon.h>
#include <kowf/we_jobvars.h>

#include "bean_document.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"

namespace {

// Times two document writers, exportVariableDefinitions and writeTableBeanXml, on input made
// before the timed loop, so building it is not measured. The job of definitions is made once per
// count and shared by later calls, while the table's cursor belongs to one call, which releases it
// after the loop. Both benchmarks pass the last document's length to perItem, which sets the
// counters.
std::string numbered(const char* prefix, long n) {
  std::string text(prefix);
  text.append(std::to_string(n));
  return text;
}

// Every third definition a table of three columns; descriptions hold & ' < now and then.
WEJobImpl* definitionsJob(WEEngineImpl* engine, int count) {
  auto* job = static_cast<WEJobImpl*>(engine->createJob());
  WECallCtx ctx;
  for (int i = 0; i < count; ++i) {
    WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString(numbered("VAR_", i)));
    def->setScope(&ctx, 1);
    // This test and the one for tables below run independently: VAR_0 is a table with characters
    // to escape, VAR_3 a table with plain text, VAR_4 escaped text without columns.
    def->setDescription(&ctx, KobString(i % 4 == 0 ? numbered("Tom's <net> & gross ", i)
                                                   : numbered("a plain description of the variable ", i)));
    if (i % 3 == 0) {
      def->setType(&ctx, 1);
      for (const char* column : {"ID", "NAME", "AMOUNT"}) def->addColumn(&ctx, KobString(column));
    }
  }
  return job;
}

struct Definitions {
  WEEngineImpl* engine = nullptr;
  WEJobImpl* job = nullptr;
};

Definitions& definitions(int count) {
  static std::map<int, Definitions> made;
  // A new count gets an entry with a null engine, which triggers the build below; the reference
  // stays valid when other counts are added, as map nodes do not move.
  Definitions& d = made[count];
  if (!d.engine) {
    d.engine = WEEngineImpl::create(true);
    d.job = definitionsJob(d.engine, count);
  }
  return d;
}

void perItem(benchmark::State& state, size_t bytes) {
  // The rate flag multiplies by the iterations and divides by the time, and kInvert flips the
  // result: 1000 rows, 50 iterations and 2 s give 25000 rows per second, so 40 microseconds per
  // row.
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BeanDocVariableDefinitions(benchmark::State& state) {
  Definitions& d = definitions(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    WECallCtx ctx;
    KobString out;
    if (!exportVariableDefinitions(d.job, &ctx, out)) state.SkipWithError(ctx.getErrorText().c_str());
    bytes = out.length();
    benchmark::DoNotOptimize(out);
  }
  perItem(state, bytes);
}

void BM_BeanDocTable(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ResidentCursor* cursor = createResidentCursor();
  for (const char* column : {"ID", "NAME", "CITY", "NOTE", "AMOUNT"}) cursor->addColumn(KobString(column));
  for (int r = 0; r < rows; ++r) {
    const int row = cursor->addRow();
    cursor->setCell(0, row, KobString(std::to_string(r)));
    cursor->setCell(1, row, KobString(numbered("customer ", r)));
    // The two escaped bytes are one UTF-8 letter, so the table also holds non-ASCII text.
    cursor->setCell(2, row, KobString("Saint-\xC3\x89tienne"));
    cursor->setCell(3, row, KobString(r % 5 == 0 ? "said \"yes\" & left" : "no note"));
    cursor->setCell(4, row, KobString("1234.50"));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // One filled cursor serves all iterations, so it is reset before each write.
    cursor->reset();
    WECallCtx ctx;
    KobString out("");
    if (!writeTableBeanXml(&ctx, KobString("CUSTOMERS"), cursor, rows, out)) {
      state.SkipWithError(ctx.getErrorText().c_str());
    }
    bytes = out.length();
    benchmark::DoNotOptimize(out);
  }
  cursor->release();
  perItem(state, bytes);
}

}  // namespace

// With linear growth, per_item stays about level between the two sizes.
BENCHMARK(BM_BeanDocVariableDefinitions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeanDocTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
