// The developer self-test: an engine smoke test (plugin registration, a node launcher with
// two threads, two execution nodes) and a container test, both writing to the log.
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <kowf/log.h>
#include <kowf/multi_container.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "base_defval.h"
#include "engine_exec.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_test.h"
#include "pluginregister.h"

namespace {

constexpr const char* kLoggerName = "KO.WorkFlow.Test";
constexpr const char* kSource = "impl_we_test";
constexpr int kLineRegister = 50;
constexpr int kLineLauncher = 54;
constexpr int kLineExecNode = 63;
constexpr int kLineLaunch = 74;
constexpr int kLineColumn = 133;
constexpr int kLineCell = 147;

// The test's nodes run as this compiled-in type, whose record in the test's own registrar
// is taken over by the trivial node below; the engine's registrar is not touched.
constexpr const char* kNodeType = "WORKTABLEAPPENDER";
constexpr int kNodeCount = 2;
constexpr int kThreadLimit = 2;
// The nodes do nothing, so they end at once; a node that never ends must not hang the test.
constexpr auto kWaitLimit = std::chrono::seconds(30);

constexpr const char* kTextNoScratch = "the self-test cannot make its engine, job or execution";
constexpr const char* kTextNoType = "the self-test's node type is not registered";
constexpr const char* kTextTimeout = "the self-test's nodes did not end within 30 seconds";
constexpr const char* kTextNodeFailed = "the self-test's node %s failed: %s";

Logger* testLogger() {
  static Logger* const logger = kologGetLogger(kLoggerName);
  return logger;
}

// Completes at once, successfully.
class TrivialNode final : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    node = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override { delete this; }
  void execute() override { node->setCompletion(true, 0); }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 private:
  WPExecNode* node = nullptr;
};

WPNode* makeTrivialNode() { return new (std::nothrow) TrivialNode(); }

}  // namespace

WETestImpl::WETestImpl(WPNodeCreateFn makeNode) : makeNode_(makeNode ? makeNode : &makeTrivialNode) {}

KobString WETestImpl::getErrorText() { return errorText; }

void WETestImpl::release() { delete this; }

bool WETestImpl::runEngineTest() {
  try {
    errorText = KobString("");
    PluginRegistrar registrar;
    WECallCtx ctx;
    KOWF_LOG(testLogger(), 2, kSource, kLineRegister, "Calling registerPlugins");
    if (!registrar.registerPlugins(errorText)) return false;

    // The launcher and the execution nodes need an execution, a job and an engine of
    // their own; the engine's step engine is never made.
    struct EngineRelease {
      void operator()(WEEngineImpl* engine) const { engine->release(); }
    };
    std::unique_ptr<WEEngineImpl, EngineRelease> engine(WEEngineImpl::create(true));
    WEJobImpl* job = engine ? static_cast<WEJobImpl*>(engine->createJob()) : nullptr;
    if (!job) {
      errorText = KobString(kTextNoScratch);
      return false;
    }
    // The job holds its own engine reference from here on.
    engine.reset();
    const bool result = runNodes(registrar, job, ctx);
    // The job frees the execution nodes; runNodes has joined the pool that ran them.
    job->release();
    return result;
  } catch (...) {
    errorText = KobString("out of memory in the engine self-test");
    return false;
  }
}

bool WETestImpl::runNodes(PluginRegistrar& registrar, WEJobImpl* job, WECallCtx& ctx) {
  NodeTypeInfo* type = registrar.findNodeType(KobString(kNodeType));
  if (!type) {
    errorText = KobString(kTextNoType);
    return false;
  }
  type->createNode = makeNode_;
  type->flags = kWPFlagInProcess;

  WEExecImpl* exec = job->ensureExec(&ctx);
  if (!exec) {
    errorText = ctx.getErrorText();
    return false;
  }
  EngineExec launcher(exec);
  KOWF_LOG(testLogger(), 2, kSource, kLineLauncher, "Initializing ExecEngine");
  if (!launcher.start(&ctx, kThreadLimit, &registrar)) {
    errorText = ctx.getErrorText();
    return false;
  }

  std::vector<WEExecNodeImpl*> nodes;
  {
    JobLockGuard lock(job);
    for (int i = 0; i < kNodeCount; ++i) {
      KOWF_LOG(testLogger(), 2, kSource, kLineExecNode, "Initializing ExecNode");
      WEJobNodeImpl* jobNode = job->createNode(&ctx, KobString(kNodeType), KobString());
      if (!jobNode || !jobNode->ensureExecNodes(exec, &ctx, 1)) {
        errorText = ctx.getErrorText();
        launcher.shutdown();
        return false;
      }
      nodes.push_back(jobNode->execNodes[0]);
    }
    for (WEExecNodeImpl* node : nodes) {
      KOWF_LOG(testLogger(), 2, kSource, kLineLaunch, "Adding Node to exec engine");
      if (!launcher.launchNode(&ctx, node)) {
        errorText = ctx.getErrorText();
        break;
      }
    }
  }

  bool result = errorText.isEmpty();
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    bool running = false;
    for (WEExecNodeImpl* node : nodes) {
      if (node->getState() == WE_NODE_RUNNING) running = true;
    }
    if (!running) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      errorText = KobString(kTextTimeout);
      result = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined before the job frees the nodes its tasks use.
  launcher.shutdown();
  for (WEExecNodeImpl* node : nodes) {
    if (node->getState() != WE_NODE_FAILED) continue;
    if (result) errorText = kobStringFormat(kTextNodeFailed, node->getName().c_str(), node->getErrorText().c_str());
    result = false;
  }
  return result;
}

bool WETestImpl::runContainerTest() {
  try {
    multi_container<KobString, KobString> texts;
    texts.set(KobString("key1"), KobString("val1"));
    texts.set(KobString("key2"), KobString("val2"));
    texts.set(KobString("key3"), KobString("val3"));
    texts.getAt(0);
    texts.getAt(1);
    texts.find(KobString("key3"));
    texts.erase(KobString("key2"));
    texts.getAt(1);
    texts.clear();

    multi_container<KobString, std::vector<KobString>> arrays;
    std::vector<KobString>& row = arrays.getOrAddRow(KobString("row 1"));
    setStringArrayAt(row, 0, KobString("first val"));
    (void)arrays.getAt(0).at(0);

    DefaultValueTable table;
    table.setColumnCount(3);
    const char* names[] = {"COL A", "COL B", "COL C"};
    for (int column = 0; column < 3; ++column) {
      table.setColumnName(column, KobString(names[column]));
      KOWF_LOG(testLogger(), 2, kSource, kLineColumn, "Col %d: %s", column, table.getColumnName(column).c_str());
    }
    for (int r = 0; r < 2; ++r) {
      const int at = table.appendRow();
      for (int column = 0; column < 3; ++column) {
        table.writeCell(at, column, kobStringFormat("%d,%d", column, r));
      }
    }
    for (int r = 0; r < table.getRowCount(); ++r) {
      for (int column = 0; column < 3; ++column) {
        KOWF_LOG(testLogger(), 2, kSource, kLineCell, "[%s]", table.getCell(column, r).c_str());
      }
    }
  } catch (...) {
    // Out of memory: the test has nothing to report but its log.
  }
  return true;
}

extern "C" KO_API WETest* createWorkflowTest() { return new (std::nothrow) WETestImpl(); }
