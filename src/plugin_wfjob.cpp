// The sub-job node "JOB": loads the job its FILENAME names, runs it as a sub-job of its own
// instance, sharing the parent's work tables and state file, and completes when that run
// has ended, with the sub-job's outputs copied into its variables.
//
// Threads. init, setObject, execute and release come from the launcher, one after the
// other; execute runs on a thread of the parent's node pool and blocks there until
// onComplete, on the sub-job's run thread, has completed the node.
#include <atomic>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include <kotables.h>
#include <kotrace.h>
#include <kowf/log.h>
#include <kowf/we_exec.h>
#include <kowf/we_jobvars.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "builtin_types.h"
#include "catalog.h"
#include "exec_context.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "plugin_wfjob.h"

bool (*wfjob::stepHook)(int step) = nullptr;

namespace {

using namespace wfjob;

constexpr const char* kSource = "plugin_wfjob";
constexpr const char* kLoggerName = "KO.WorkFlow.Plugin.Wfjob";
constexpr int kMsgNoMemory = 1585;
constexpr int kMsgLoaded = 1693;  // {1} node, {2} job file
constexpr int kMsgCancelled = 1620;
constexpr int kLineNoJobFile = 146;
constexpr int kLineLoaded = 166;
constexpr int kLineNoParentExec = 235;
constexpr int kLineNoEvent = 120;
constexpr int kLineCancelled = 300;

constexpr const char* kVarJobId = "JOBID";
constexpr const char* kStatusJobLoaded = "__KOINT__JOB_LOADED";
constexpr const char* kTextNoEngine = "the sub-job node was given no engine";
constexpr const char* kTextNoParent = "the sub-job node was given no job";
constexpr const char* kTextNoManager = "the execution has no work-table manager";
constexpr const char* kTextNoMemory = "out of memory in the sub-job node";

bool injected(int step) { return stepHook && !stepHook(step); }

class WPNWfjob final : public WPNode, public WEExecCompleteCB {
 public:
  // ---- WPNode, in slot order
  bool init(WPExecNode* node) override {
    execNode = node;
    engine = nullptr;
    parentJob = nullptr;
    subJob = nullptr;
    subExec = nullptr;
    completion = koEventCreate(0);
    if (!completion) {
      // Nothing would ever wake execute.
      node->setErrorMessage(catalogMessage(kSource, kMsgNoMemory, kLineNoEvent, {"completion event"}));
      return false;
    }
    return true;
  }
  int reinit() override { return -1; }
  bool isReusable() override { return false; }
  void release() override;
  void execute() override;
  WECursor* getStatus(bool /*clear*/) override { return nullptr; }
  // The parent's cancel reaches the sub-job through the parent's registry of sub-jobs.
  void cancel() override {}
  void setObject(const KobString& name, void* object) override {
    try {
      if (name.compare(kEngineObject, true) == 0) {
        engine = object ? static_cast<WEEngineImpl*>(static_cast<WEEngine*>(object)) : nullptr;
      } else if (name.compare(kJobObject, true) == 0) {
        parentJob = object ? static_cast<WEJobImpl*>(static_cast<WEJob*>(object)) : nullptr;
      } else {
        namedObjects[name] = object;
      }
    } catch (...) {
      // Out of memory: the object is not handed on.
    }
  }

  // ---- WEExecCompleteCB
  bool onComplete(bool success, const KobString& text) override;

  static WPNode* create() { return new (std::nothrow) WPNWfjob(); }

 private:
  WPNWfjob() = default;
  ~WPNWfjob() = default;

  // execute's steps; false with the node's error text in error. Each step that takes
  // something marks it, so that undo gives back exactly that.
  bool start(KobString& error);
  // Steps 12 to 15 on the sub-job, with its token and lock held.
  bool prepareSubRun(KobString& error, WorkflowState* parentState, bool singleStep, bool subJobSingleStep,
                     int moveType);
  // The failure end: everything start took is given back, once.
  void undo();
  // The outputs of the ended sub-run into the node's variables; false with the text.
  bool copyOutputs(KobString& error);
  WEExecNodeImpl* instance() const { return static_cast<WEExecNodeImpl*>(execNode); }

  // Set by init and setObject before execute; read by execute and onComplete ----------------
  WPExecNode* execNode = nullptr;  // borrowed
  WEEngineImpl* engine = nullptr;  // borrowed
  WEJobImpl* parentJob = nullptr;  // borrowed
  std::map<KobString, void*> namedObjects;

  // Written by execute before the sub-run starts; read by onComplete and release after ----
  WEJobImpl* subJob = nullptr;         // one reference owned while set
  WEExecImpl* subExec = nullptr;       // the sub-job's
  KoEvent* completion = nullptr;       // owned
  KobString subJobId;                  // the key of the embedded-run count
  bool counted = false;                // an embedded run is counted for subJobId
  bool registered = false;             // the sub-job is in the parent's registry
  bool resumed = false;                // a restored sub-job that runs on
  std::vector<KobString> inputCopies;  // tables copied for the sub-job's inputs

  // Set once execute has started the sub-run; then release waits for callbackLeft, set by
  // onComplete as the last thing it does with this object, so that the sub-job's run
  // thread has left it before it goes. (A mutex would be taken under the instance's lock
  // here and around the instance's calls there.)
  bool runStarted = false;
  std::atomic<bool> callbackLeft{false};
};

void WPNWfjob::execute() {
  if (!execNode) return;
  KobString error;
  bool started = false;
  try {
    started = start(error);
  } catch (...) {
    error = KobString(kTextNoMemory);
  }
  if (started) {
    runStarted = true;
    koEventWait(1, &completion, 0, -1, nullptr);
    return;
  }
  try {
    undo();
    execNode->setErrorMessage(error);
  } catch (...) {
  }
  execNode->setCompletion(false, 0);
}

bool WPNWfjob::start(KobString& error) {
  Logger* logger = kologGetLogger(kLoggerName);
  int fileType = WE_VAR_STRING;
  const KobString reference = execNode->getInput(KobString(kInputFileName), &fileType);
  const KobString repository = execNode->getJobInput(KobString(kJobInputRepository));
  if (!engine) return (error = KobString(kTextNoEngine)), false;
  if (!parentJob) return (error = KobString(kTextNoParent)), false;

  const KobString nodeName = execNode->getName();
  const int instanceNumber = instance()->instance;
  // A run resumed from a state file or a snapshot goes on inside the sub-job it restored,
  // which is registered already and shares the run's work tables.
  subJob = parentJob->takeRestoredSubJob(nodeName, instanceNumber);
  resumed = subJob != nullptr;
  registered = resumed;

  // 2, 3: the job file.
  KobString file;
  if (injected(2)) return (error = KobString(kTextInjected)), false;
  if (!resolveSubJobFile(reference, repository, execNode->getJobInput(KobString(kJobInputJobPath)), file, error)) {
    if (!resumed) return false;
    file = reference;
  }
  if (file.isNull() && !resumed) return (error = catalogMessage(kSource, kMsgNoJobFile, kLineNoJobFile)), false;

  // 4: the sub-job.
  if (injected(4)) return (error = KobString(kTextInjected)), false;
  if (!resumed) {
    WEJob* loaded = engine->loadJobFile(file, nullptr);
    if (!loaded) return (error = engine->getErrorText()), false;
    subJob = static_cast<WEJobImpl*>(loaded);
  }
  WECallCtx ctx;
  if (!subJob->getId(&ctx, subJobId)) return (error = ctx.getErrorText()), false;

  // 5: counted against ORX/MAX_EMBED_COUNT, so that a job that runs itself ends there.
  if (injected(5)) return (error = KobString(kTextInjected)), false;
  if (!enterEmbeddedJob(engine, subJobId, error)) return false;
  counted = true;

  if (logEnabled(logger, 3)) {
    KOWF_LOG(logger, 3, kSource, kLineLoaded, "%s",
             catalogMessage(kSource, kMsgLoaded, kLineLoaded, {nodeName, file}).c_str());
  }

  // 7: parent and child share the work tables.
  KoWorkTableManager* manager = execNode->getWorkTableManager();
  if (!manager) return (error = KobString(kTextNoManager)), false;
  KobString managerKey;
  KobString managerDirs;
  manager->getKey(managerKey);
  manager->getDirectories(managerDirs);
  if (injected(7)) return (error = KobString(kTextInjected)), false;
  if (!resumed) {
    if (!subJob->setJobInput(&ctx, KobString(kJobInputRepository), repository) ||
        !subJob->setJobInput(&ctx, KobString("WTMGR_KEY"), managerKey) ||
        !subJob->setJobInput(&ctx, KobString("WTMGR_DIRS"), managerDirs)) {
      return (error = ctx.getErrorText()), false;
    }
  }

  // 8: unset behaviours are the parent's.
  int behaviour = 0;
  subJob->getMapFailBehavior(&ctx, &behaviour);
  if (behaviour == 0) {
    int inherited = 0;
    parentJob->getMapFailBehavior(&ctx, &inherited);
    subJob->setMapFailBehavior(&ctx, inherited);
  }
  subJob->getErrorBehavior(&ctx, &behaviour);
  if (behaviour == 0) {
    int inherited = 0;
    parentJob->getErrorBehavior(&ctx, &inherited);
    subJob->setErrorBehavior(&ctx, inherited);
  }

  // 9: from here on the parent's cancel, move types and single step reach the sub-job.
  if (!resumed) parentJob->registerSubJob(nodeName, instanceNumber, subJob, false);
  registered = true;

  // 10
  if (injected(10)) return (error = KobString(kTextInjected)), false;
  KobString id;
  if (!subJob->getId(&ctx, id)) return (error = ctx.getErrorText()), false;
  execNode->setVariable(KobString(kVarJobId), id, WE_VAR_STRING, true, false);

  // 11
  for (const auto& [name, object] : namedObjects) subJob->setContextObject(name, object);

  // What the sub-run takes from the parent's run, read under the parent's job lock.
  WorkflowState* parentState = nullptr;
  bool singleStep = false;
  bool subJobSingleStep = false;
  int moveType = WE_MOVE_NORMAL;
  {
    JobLockGuard lock(parentJob);
    WEExecImpl* parentExec = parentJob->exec;
    if (!parentExec) {
      kobAssertFailure("the parent job has no execution", kSource, kLineNoParentExec);
      return (error = KobString("the parent job has no execution")), false;
    }
    parentState = parentExec->stateFile;
    singleStep = parentExec->singleStep;
    subJobSingleStep = parentExec->subJobSingleStep;
    if (ExecContext* context = instance()->context) moveType = context->childMoveType;
    if (moveType == WE_MOVE_KILL) moveType = WE_MOVE_NORMAL;
  }
  if (!prepareSubRun(error, parentState, singleStep, subJobSingleStep, moveType)) return false;

  // 16
  execNode->setStatus(KobString(kStatusJobLoaded), file);

  // 17: a cancel of the parent that came before the sub-run could see it is honoured here;
  // one after it reaches the running sub-job through the registry.
  if (injected(17)) return (error = KobString(kTextInjected)), false;
  JobLockGuard lock(parentJob);
  if (parentJob->exec->cancelRequested) return (error = catalogMessage(kSource, kMsgCancelled, kLineCancelled)), false;
  if (!subExec->run(&ctx, this)) return (error = ctx.getErrorText()), false;
  return true;
}

bool WPNWfjob::prepareSubRun(KobString& error, WorkflowState* parentState, bool singleStep, bool subJobSingleStep,
                             int moveType) {
  WECallCtx ctx;
  JobEditGuard edit(subJob, &ctx);
  if (!edit.ok()) return (error = ctx.getErrorText()), false;

  // 12: a fresh execution, made from the job inputs handed over above; a resumed sub-job
  // keeps the one restored.
  if (injected(12)) return (error = KobString(kTextInjected)), false;
  subExec = resumed ? subJob->ensureExec(&ctx) : subJob->renewExec(&ctx);
  if (!subExec) return (error = ctx.getErrorText()), false;
  subExec->runFlags = WE_RUN_KEEP_JOB_VARIABLES;
  if (subJobSingleStep) subExec->setSingleStepModeImpl(singleStep, subJobSingleStep);

  // 13: the sub-job records into the parent's state file under its run name.
  if (injected(13)) return (error = KobString(kTextInjected)), false;
  if (parentState && !subExec->attachParentStateFile(&ctx, parentState)) return (error = ctx.getErrorText()), false;

  // A resumed sub-job has its inputs and its flow as they were restored.
  if (resumed) return true;

  // 14: the inputs; a table goes over as a copy of its own.
  int count = 0;
  if (!subJob->getVariableDefinitionCount(&ctx, &count)) return (error = ctx.getErrorText()), false;
  KoWorkTableManager* manager = execNode->getWorkTableManager();
  KobString managerKey;
  manager->getKey(managerKey);
  for (int i = 0; i < count; ++i) {
    WEJobVariableDefinition* definition = subJob->getVariableDefinitionAt(&ctx, i);
    if (!definition) return (error = ctx.getErrorText()), false;
    if (definition->getScope() != kScopeInput) continue;
    const KobString name = definition->getName();
    int type = WE_VAR_STRING;
    KobString value = execNode->getInput(name, &type);
    if (injected(14)) return (error = KobString(kTextInjected)), false;
    if (type == WE_VAR_TABLE) {
      WorkTable* copy = manager->copyTable(0, 0, managerKey, value, error);
      if (!copy) return false;
      copy->getName(value);
      copy->release();
      inputCopies.push_back(value);
    }
    if (!subExec->setJobVariableImpl(&ctx, name, value, type, false, true)) return (error = ctx.getErrorText()), false;
  }

  // 15: the sub-job's flow starts as the parent's context would move on; a kill does not
  // carry over.
  if (injected(15)) return (error = KobString(kTextInjected)), false;
  if (!subExec->addNodeContextImpl(&ctx, subJob->rootNode, moveType, moveType)) {
    return (error = ctx.getErrorText()), false;
  }
  return true;
}

void WPNWfjob::undo() {
  if (!subJob) return;
  if (registered && parentJob) parentJob->unregisterSubJob(subJob);
  registered = false;
  if (counted) leaveEmbeddedJob(engine, subJobId);
  counted = false;
  if (KoWorkTableManager* manager = execNode->getWorkTableManager()) {
    for (const KobString& table : inputCopies) {
      KobString ignored;
      manager->dropTable(table, ignored);
    }
  }
  inputCopies.clear();
  subExec = nullptr;
  WEJobImpl* sub = subJob;
  subJob = nullptr;
  sub->release();
}

bool WPNWfjob::onComplete(bool success, const KobString& text) {
  bool ok = success;
  try {
    KobString error;
    if (!ok) {
      execNode->setErrorMessage(text);
    } else if (injected(18) || !copyOutputs(error)) {
      ok = false;
      execNode->setErrorMessage(error.isEmpty() ? KobString(kTextInjected) : error);
    }
  } catch (...) {
    ok = false;
    try {
      execNode->setErrorMessage(KobString(kTextNoMemory));
    } catch (...) {
    }
  }
  execNode->setCompletion(ok, 0);
  koEventPost(completion, 1);
  const bool result = ok;
  callbackLeft.store(true, std::memory_order_release);
  return result;
}

bool WPNWfjob::copyOutputs(KobString& error) {
  WECallCtx ctx;
  int count = 0;
  if (!subJob->getVariableDefinitionCount(&ctx, &count)) return (error = ctx.getErrorText()), false;
  KoWorkTableManager* manager = execNode->getWorkTableManager();
  KobString managerKey;
  if (manager) manager->getKey(managerKey);
  for (int i = 0; i < count; ++i) {
    WEJobVariableDefinition* definition = subJob->getVariableDefinitionAt(&ctx, i);
    if (!definition) return (error = ctx.getErrorText()), false;
    const int scope = definition->getScope();
    if (scope != kScopeOutput && scope != kScopeMetric) continue;
    const KobString name = definition->getName();
    KobString value;
    int type = WE_VAR_STRING;
    WECallCtx read;
    if (!subExec->getJobVariableImpl(&read, name, value, &type, true)) value.setNull();
    if (type == WE_VAR_TABLE && !value.isEmpty()) {
      if (!manager) return (error = KobString(kTextNoManager)), false;
      WorkTable* copy = manager->copyTable(0, 0, managerKey, value, error);
      if (!copy) return false;
      copy->getName(value);
      copy->release();
    }
    execNode->setVariable(name, value, type, true, scope == kScopeMetric);
  }
  return true;
}

void WPNWfjob::release() {
  // The event is posted just before the flag: this waits a moment at most.
  while (runStarted && !callbackLeft.load(std::memory_order_acquire)) std::this_thread::yield();
  if (parentJob && subJob && registered) parentJob->unregisterSubJob(subJob);
  if (subJob) {
    if (counted) leaveEmbeddedJob(engine, subJobId);
    // The last reference destroys the sub-job with its execution.
    subJob->release();
  }
  subJob = nullptr;
  if (completion) koEventDestroy(completion);
  completion = nullptr;
  delete this;
}

}  // namespace

WPNode* createSubJobNode() { return WPNWfjob::create(); }
