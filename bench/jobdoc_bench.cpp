// Saving and loading a job document of 10^3 and 10^4 nodes, beside libxml2 alone parsing
// and writing the same bytes with the same parser options. The counter "per_node" is the
// time per node of the job; the job benchmarks should stay within 3x (load) and 2x (save)
// of the libxml2 ones and grow linearly. Beside them the bean documents written by the
// same writer: a job's variable definitions and a table of rows, "per_item" the time per
// definition or row.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <map>
#include <string>
#include <utility>

#include <flowcommon.h>

#include <kowf/we_jobnode.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/we_jobvars.h>
#include <koxml.h>

#include "bean_document.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "serialization.h"

namespace {

// Groups of ten nodes: a FORK holding two chains (five and four nodes long); each FORK
// links to the next group's FORK, the first one sits at the top. Every node has two
// default values and one mapping from the node before it.
WEJobImpl* buildJob(WEEngineImpl* engine, int nodeCount) {
  auto* job = static_cast<WEJobImpl*>(engine->createJob());
  WECallCtx ctx;
  WEJobNode* previousFork = nullptr;
  WEJobNode* previous = nullptr;
  auto decorate = [&](WEJobNode* node) {
    WEJobNodeDefaultValue* text = node->addDefaultValue(&ctx, KobString("TEXT"));
    text->setValue(&ctx, KobString("value of ") + node->getName(), 0, 0);
    WEJobNodeDefaultValue* table = node->addDefaultValue(&ctx, KobString("TABLE"));
    table->setType(&ctx, 1);
    table->addColumn(&ctx, KobString("A"));
    table->addColumn(&ctx, KobString("B"));
    const int row = table->addRow(&ctx);
    table->setValue(&ctx, KobString("1"), 0, row);
    table->setValue(&ctx, KobString("x & y"), 1, row);
    if (previous) node->addMapping(&ctx, KobString("IN"))->setSource(&ctx, previous->getName() + ".OUT");
    previous = node;
  };
  for (int made = 0; made < nodeCount;) {
    WEJobNode* fork = job->addNode(&ctx, KobString("FORK"), KobString());
    decorate(fork);
    ++made;
    if (previousFork) {
      previousFork->addSubnode(&ctx, fork, nullptr);
    } else {
      job->getRootNode(&ctx)->addChild(&ctx, fork, nullptr);
    }
    previousFork = fork;
    for (int length : {5, 4}) {
      WEJobNode* link = nullptr;
      for (int i = 0; i < length && made < nodeCount; ++i, ++made) {
        WEJobNode* node = job->addNode(&ctx, KobString("WORK"), KobString());
        decorate(node);
        if (link) {
          link->addSubnode(&ctx, node, nullptr);
        } else {
          fork->addChild(&ctx, node, nullptr);
        }
        link = node;
      }
    }
  }
  return job;
}

// Every third definition a table of three columns; descriptions hold & ' < now and then.
WEJobImpl* buildDefinitions(WEEngineImpl* engine, int count) {
  auto* job = static_cast<WEJobImpl*>(engine->createJob());
  WECallCtx ctx;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString(std::string("VAR_") + n));
    def->setScope(&ctx, 1);
    const char* description = i % 4 == 0 ? "Tom's <net> & gross " : "a plain description ";
    def->setDescription(&ctx, KobString(std::string(description) + n));
    if (i % 3 == 0) {
      def->setType(&ctx, 1);
      for (const char* column : {"ID", "NAME", "AMOUNT"}) def->addColumn(&ctx, KobString(column));
    }
  }
  return job;
}

using JobBuilder = WEJobImpl* (*)(WEEngineImpl*, int);

struct Fixture {
  WEEngineImpl* engine = nullptr;
  WEJobImpl* job = nullptr;
  std::string text;  // the job document
};

// One job per builder and size, built once for all benchmarks of that size.
Fixture& fixture(JobBuilder build, int count) {
  static std::map<std::pair<JobBuilder, int>, Fixture> fixtures;
  Fixture& f = fixtures[{build, count}];
  if (!f.engine) {
    f.engine = WEEngineImpl::create(true);
    f.job = build(f.engine, count);
    WECallCtx ctx;
    KobString text;
    serializeJob(&ctx, f.job, text, 0);
    f.text = text.str();
  }
  return f;
}

Fixture& fixture(int nodeCount) { return fixture(buildJob, nodeCount); }

// counter: the time per item of the benchmark's size; "bytes": the document's size.
void perItem(benchmark::State& state, const char* counter, size_t bytes) {
  state.counters[counter] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void perNode(benchmark::State& state) {
  perItem(state, "per_node", fixture(static_cast<int>(state.range(0))).text.size());
}

void BM_JobDocSave(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WECallCtx ctx;
    KobString text;
    if (!f.job->getXml(&ctx, text)) state.SkipWithError(ctx.getErrorText().c_str());
    benchmark::DoNotOptimize(text);
  }
  perNode(state);
}

void BM_JobDocLoad(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const KobString text(f.text);
  for (auto _ : state) {
    WEJob* job = f.engine->loadJobXml(text, nullptr);
    if (!job) {
      state.SkipWithError(f.engine->getErrorText().c_str());
      break;
    }
    // Destroying the job is not part of loading it.
    state.PauseTiming();
    job->release();
    state.ResumeTiming();
  }
  perNode(state);
}

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void BM_Libxml2Parse(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(f.text.data(), static_cast<int>(f.text.size()), nullptr, nullptr, kParseOptions);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  perNode(state);
}

int appendTo(void* context, const char* buffer, int length) {
  static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
  return length;
}

void BM_Libxml2Save(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  xmlDocPtr doc = xmlReadMemory(f.text.data(), static_cast<int>(f.text.size()), nullptr, nullptr, kParseOptions);
  for (auto _ : state) {
    std::string out;
    xmlSaveCtxtPtr save = xmlSaveToIO(appendTo, nullptr, &out, nullptr, 0);
    xmlSaveDoc(save, doc);
    xmlSaveClose(save);
    benchmark::DoNotOptimize(out);
  }
  xmlFreeDoc(doc);
  perNode(state);
}

void BM_BeanDocVariableDefinitions(benchmark::State& state) {
  Fixture& f = fixture(buildDefinitions, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    WECallCtx ctx;
    KobString out;
    if (!exportVariableDefinitions(f.job, &ctx, out)) state.SkipWithError(ctx.getErrorText().c_str());
    bytes = out.length();
    benchmark::DoNotOptimize(out);
  }
  perItem(state, "per_item", bytes);
}

void BM_BeanDocTable(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ResidentCursor* cursor = createResidentCursor();
  for (const char* column : {"ID", "NAME", "CITY", "NOTE", "AMOUNT"}) cursor->addColumn(KobString(column));
  for (int r = 0; r < rows; ++r) {
    const int row = cursor->addRow();
    cursor->setCell(0, row, KobString(std::to_string(r)));
    cursor->setCell(1, row, KobString(std::string("customer ") + std::to_string(r)));
    cursor->setCell(2, row, KobString("Saint-\xC3\x89tienne"));
    cursor->setCell(3, row, KobString(r % 5 == 0 ? "said \"yes\" & left" : "no note"));
    cursor->setCell(4, row, KobString("1234.50"));
  }
  size_t bytes = 0;
  for (auto _ : state) {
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
  perItem(state, "per_item", bytes);
}

}  // namespace

BENCHMARK(BM_JobDocSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Save)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobDocLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Parse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeanDocVariableDefinitions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeanDocTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
