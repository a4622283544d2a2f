// The job's life cycle, its admission of calls, identity, behaviours, counts and the
// services it offers its execution.
#include "impl_we_job.h"

#include <kowf/log.h>

#include "impl_shared.h"
#include "impl_we_engine.h"
#include "impl_we_execnode.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"

namespace {

constexpr const char* kCatalog = "Process Flow";
constexpr const char* kSource = "impl_we_job";

// Lines the job's failures name.
constexpr int kLineTokenInit = 730;
constexpr int kLineJobLock = 737;
constexpr int kLineSubJobLock = 744;
constexpr int kLineRunPool = 756;
constexpr int kLineBusy = 971;
constexpr int kLineStatusCursor = 1962;
constexpr int kLineRootNode = 760;
constexpr int kLineException = 990;

// One thread: a job runs once at a time, and its run task waits for nothing else.
constexpr uint32_t kRunPoolParams[5] = {1, 1, 0, 0, 0x40000000};

}  // namespace

bool jobFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args) {
  if (ctx) ctx->setError(kob_get_message(kCatalog, number, kSource, line, args));
  return false;
}

void reportCurrentException(WECallCtx* ctx) noexcept {
  if (!ctx) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    try {
      ctx->setError(kob_get_message(kCatalog, WEJobImpl::kMsgNoMemory, kSource, kLineException, {"memory"}));
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      ctx->setError(KobString(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      ctx->setError(KobString("unexpected failure in the job"));
    } catch (...) {
    }
  }
}

// ---- Life cycle

WEJobImpl::WEJobImpl() : propertySet(createPropertySet()) {}

WEJobImpl::~WEJobImpl() {
  // The order matters: nodes before the root (a node may still point at it as its
  // container), the execution after the nodes whose instances it made, the work-table
  // manager after everything that may drop tables through it, the engine reference last
  // but one, and the run pool, locks and token last of all. Destroying the run pool from
  // its own thread (the last reference dropped by the run task) does not wait for it.
  // Sub-jobs first: they point at this job's instances, and the restored ones are ours.
  if (subJobLock) dropSubJobs();
  if (propertySet) propertySet->release();
  propertySet = nullptr;
  for (WEJobNodeImpl* node : nodes) delete node;
  nodes.clear();
  nodeIndex.clear();
  delete rootNode;
  rootNode = nullptr;
  destroyExecution();
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;
  for (size_t i = 0; i < resources.count(); ++i) delete *resources.valueAt(i);
  resources.clear();
  destroyVariableDefinitions();
  destroyDefaultValues();
  if (engine) engine->release();
  engine = nullptr;
  if (runPool) koTPDestroy(runPool);
  if (jobLock) koLockDestroy(jobLock);
  if (subJobLock) koLockDestroy(subJobLock);
  koAtomDestroy(&busyToken);
}

bool WEJobImpl::init(WEEngineImpl* engineRef, WECallCtx* ctx) {
  if (engineRef) engineRef->addReference();
  try {
    if (koAtomInit(&busyToken, 0) != 0) {
      undoInit(engineRef);
      return jobFail(ctx, kMsgTokenInit, kLineTokenInit);
    }
    jobLock = koLockCreate(0, 0);
    if (!jobLock) {
      undoInit(engineRef);
      return jobFail(ctx, kMsgNoMemory, kLineJobLock, {"run lock"});
    }
    subJobLock = koLockCreate(0, 0);
    if (!subJobLock) {
      undoInit(engineRef);
      return jobFail(ctx, kMsgNoMemory, kLineSubJobLock, {"sub job lock"});
    }
    runPool = koTPCreate(kRunPoolParams);
    if (!runPool) {
      undoInit(engineRef);
      return jobFail(ctx, kMsgNoMemory, kLineRunPool, {"execute run thread"});
    }
    builtInValues.clear();
    KobString stored;
    setId(ctx, stored, KobString());
    engine = engineRef;
    rootNode = makeRootNode();
    if (!rootNode) {
      undoInit(engineRef);
      return jobFail(ctx, kMsgNoMemory, kLineRootNode, {"root node"});
    }
    // A job without a manager still edits and saves; whatever needs tables reports then.
    workTableManager = createWorkTableManager(kobGetUUID(), KobString());
    setRunName(KobString(kRootRunName));
    return true;
  } catch (...) {
    undoInit(engineRef);
    reportCurrentException(ctx);
    return false;
  }
}

void WEJobImpl::undoInit(WEEngineImpl* engineRef) {
  // Back to a constructed job, which its creator deletes directly.
  delete rootNode;
  rootNode = nullptr;
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;
  engine = nullptr;
  if (runPool) koTPDestroy(runPool);
  runPool = nullptr;
  if (subJobLock) koLockDestroy(subJobLock);
  subJobLock = nullptr;
  if (jobLock) koLockDestroy(jobLock);
  jobLock = nullptr;
  koAtomDestroy(&busyToken);
  if (engineRef) engineRef->release();
}

void WEJobImpl::release() {
  {
    // Counted under the engine lock like every change of the count. Nothing of the job is
    // touched between the decrement and the destruction, so the job may go from any
    // thread, its own run thread included.
    KoLockGuard guard(engine ? engine->getEngineLock() : nullptr);
    if (refCount.fetch_sub(1) > 1) return;
  }
  delete this;
}

void WEJobImpl::addReference() {
  KoLockGuard guard(engine ? engine->getEngineLock() : nullptr);
  refCount.fetch_add(1);
}

// ---- Admission

bool WEJobImpl::beginEdit(WECallCtx* ctx) {
  if (koAtomAdd(&busyToken) == 1) return true;
  koAtomSub(&busyToken);
  return jobFail(ctx, kMsgBusy, kLineBusy);
}

void WEJobImpl::endEdit() { koAtomSub(&busyToken); }

KobString WEJobImpl::getRunName() const {
  std::lock_guard<std::mutex> guard(runNameMutex);
  return runName;
}

void WEJobImpl::setRunName(const KobString& name) {
  std::lock_guard<std::mutex> guard(runNameMutex);
  runName = name;
}

// ---- Identity and behaviours

bool WEJobImpl::getId(WECallCtx* ctx, KobString& out) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    out = id;
    return true;
  });
}

bool WEJobImpl::setId(WECallCtx* ctx, KobString& out, const KobString& newId) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    id = newId.isNull() ? kobGetUUID() : newId;
    out = id;
    return true;
  });
}

bool WEJobImpl::setErrorBehavior(WECallCtx* /*ctx*/, int behavior) {
  JobLockGuard lock(this);
  errorBehavior = behavior;
  return true;
}

bool WEJobImpl::getErrorBehavior(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(this);
  if (out) *out = errorBehavior;
  return true;
}

bool WEJobImpl::setMapFailBehavior(WECallCtx* /*ctx*/, int behavior) {
  JobLockGuard lock(this);
  mapFailBehavior = behavior;
  return true;
}

bool WEJobImpl::getMapFailBehavior(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(this);
  if (out) *out = mapFailBehavior;
  return true;
}

// ---- Counts and owned objects

namespace {

bool writeCount(int* out, size_t count) {
  if (out) *out = static_cast<int>(count);
  return true;
}

}  // namespace

bool WEJobImpl::getNodeCount(WECallCtx* /*ctx*/, int* count) {
  JobLockGuard lock(this);
  return writeCount(count, nodes.size());
}

bool WEJobImpl::getResourceCount(WECallCtx* /*ctx*/, int* count) {
  JobLockGuard lock(this);
  return writeCount(count, resources.count());
}

bool WEJobImpl::getVariableDefinitionCount(WECallCtx* /*ctx*/, int* count) {
  JobLockGuard lock(this);
  return writeCount(count, variableDefinitions.count());
}

bool WEJobImpl::getJobInputCount(WECallCtx* /*ctx*/, int* count) {
  JobLockGuard lock(this);
  return writeCount(count, jobInputs.count());
}

bool WEJobImpl::getDefaultValueCount(WECallCtx* /*ctx*/, int* count) {
  JobLockGuard lock(this);
  return writeCount(count, defaultValues.count());
}

WEJobNode* WEJobImpl::getRootNode(WECallCtx* /*ctx*/) {
  JobLockGuard lock(this);
  return rootNode;
}

PropertySet* WEJobImpl::getPropertySet(WECallCtx* /*ctx*/) {
  JobLockGuard lock(this);
  return propertySet;
}

// ---- Services of the execution

WECursor* WEJobImpl::getAllStatusCursor(WECallCtx* ctx, bool clear) {
  return jobSlot(ctx, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = createResidentCursor();
    if (!cursor) {
      jobFail(ctx, kMsgNoMemory, kLineStatusCursor, {"cursor"});
      return nullptr;
    }
    for (const char* column : {"NODE_ID", "EXEC_ID", "NAME", "VALUE"}) cursor->addColumn(KobString(column));
    try {
      addExecNodeStatusRows(cursor, clear);
    } catch (...) {
      cursor->release();
      throw;
    }
    return cursor;
  });
}

void WEJobImpl::addExecNodeStatusRows(ResidentCursor* cursor, bool clear) {
  for (WEJobNodeImpl* node : nodes) {
    for (size_t i = 0; i < node->execNodes.size(); ++i) {
      WEExecNodeImpl* instance = node->execNodes[i];
      if (!instance) continue;
      WECursor* status = instance->collectStatusCursor(nullptr, clear);
      if (!status) continue;
      const KobString execId(std::to_string(i));
      while (status->next() == 1) {
        const int row = cursor->addRow();
        cursor->setCell(0, row, node->name);
        cursor->setCell(1, row, execId);
        cursor->setCell(2, row, status->getValue(0));
        cursor->setCell(3, row, status->getValue(1));
      }
      status->release();
    }
  }
}

// ---- Named context objects

void WEJobImpl::setContextObject(const KobString& name, void* object) {
  WECallCtx ctx;
  jobSlot(&ctx, false, [&] {
    JobEditGuard edit(this, &ctx);
    // Refused while the token is held elsewhere; the slot has no way to report it.
    if (!edit.ok()) return false;
    contextObjects[name] = object;
    return true;
  });
}
