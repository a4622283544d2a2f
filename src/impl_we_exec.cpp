// The execution's life cycle, its execution state and last error, its flags, callbacks
// and work tables, and the reset to idle.
#include "impl_we_exec.h"

#include <new>
#include <string>

#include <kowf/log.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_shared.h"
#include "impl_we_engine.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr const char* kLoggerCategory = "KO.WorkFlow.Exec";
constexpr int kLineWorkTableManager = 4256;
constexpr int kLineNewExecution = 1130;  // the job could not allocate its execution
constexpr const char* kConversionWarning =
    "%sFailed to convert '%s' option value '%s' to an integer.  Using the default value '%s'.";

}  // namespace

// The constant false lets a caller report and leave in one return statement. With a null ctx the
// message is dropped, but the result is the same.
bool execFail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args) {
  if (ctx) ctx->setError(catalogMessage(WEExecImpl::kSource, number, line, args));
  return false;
}

// ---- Life cycle

WEExecImpl::WEExecImpl() : logger(kologGetLogger(kLoggerCategory)) {}

WEExecImpl::~WEExecImpl() {
  // No run is active: a run holds a job reference, and the job destroys its execution
  // only when the last reference is gone. The job nodes (with the execution-node
  // instances the contexts stand on) are already destroyed, so a context's node link is
  // dropped without touching the node.
  WECallCtx ignored;
  // A destructor has no caller to report to, so an error from clearing the variables ends in this
  // throwaway context.
  clearJobVariablesImpl(&ignored);
  for (ExecContext* context : contexts) {
    context->execNode = nullptr;
    delete context;
  }
  contexts.clear();
  // The engine was built with a pointer to this execution, so it is shut down and deleted before
  // the mutex, events and counters below are destroyed.
  if (engineExec) engineExec->shutdown();
  delete engineExec;
  engineExec = nullptr;
  // The pool was copied from the job in init and belongs to the job, so just the link is dropped.
  runPool = nullptr;
  if (execMutex) koLockDestroy(execMutex);
  execMutex = nullptr;
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;
  lastStatePath.setNull();
  // A borrowed state file has another owner and must not be deleted here.
  if (!stateFileBorrowed) delete stateFile;
  stateFile = nullptr;
  for (KoEvent* event : {runStartEvent, completeEvent, wakeUpEvent}) {
    if (event) koEventDestroy(event);
  }
  runStartEvent = completeEvent = wakeUpEvent = nullptr;
  eventDispatch.reset();
  koAtomDestroy(&runningNodeTasks);
  koAtomDestroy(&keptRemoteHosts);
}

// Acquires the parts one after another. A failure at some step runs undoInit, leaves the error in
// ctx and returns false; ensureExec then deletes the object, and the destructor frees the parts
// undoInit leaves in place, such as the engine and the work table manager.
bool WEExecImpl::init(WECallCtx* ctx, WEJobImpl* owner) {
  job = owner;
  KobConfigOptions* options = kobGetConfigOptions("");

  runStartEvent = koEventCreate(0);
  // The comma operator runs undoInit() first and then returns the value of execFail, which is
  // false. The failure returns below use the same form.
  if (!runStartEvent) return undoInit(), execFail(ctx, kMsgNoMemory, kLineRunStartEvent, {"run start event"});
  completeEvent = koEventCreate(0);
  if (!completeEvent) return undoInit(), execFail(ctx, kMsgNoMemory, kLineCompleteEvent, {"complete event"});
  wakeUpEvent = koEventCreate(0);
  if (!wakeUpEvent) return undoInit(), execFail(ctx, kMsgNoMemory, kLineWakeUpEvent, {"wake up event"});

  if (koAtomInit(&runningNodeTasks, 0) != 0) return undoInit(), execFail(ctx, kMsgAtomInit, kLineRunningTasks);
  if (koAtomInit(&keptRemoteHosts, 0) != 0) return undoInit(), execFail(ctx, kMsgAtomInit, kLineKeptHosts);

  execMutex = koLockCreate(0, 0);
  if (!execMutex) return undoInit(), execFail(ctx, kMsgNoMemory, kLineMutex, {"mutex"});

  runPool = job->runPool;

  // Needs job to be set already, since it reads the manager's directories and key from the job's
  // inputs.
  if (!initWorkTableManagerImpl(ctx)) return undoInit(), false;

  engineExec = new (std::nothrow) EngineExec(this);
  if (!engineExec) return undoInit(), execFail(ctx, kMsgNoMemory, kLineEngineExec, {"execute engine"});

  // Values out of range are corrected without a warning: a negative thread limit becomes 0, a
  // reinit count below -1 becomes -1, and a negative remote cache count becomes 5. So a reinit
  // count of -7 is used as -1, while -1 and 0 stay as they are.
  int threadLimit = readIntOption(options, kKeyThreadLimit, kDefaultThreadLimit, kLineThreadLimit);
  if (threadLimit < 0) threadLimit = 0;
  nodeReinitCount = readIntOption(options, kKeyReinitCount, kDefaultReinitCount, kLineReinitCount);
  if (nodeReinitCount < -1) nodeReinitCount = -1;
  remoteCacheCount = readIntOption(options, kKeyRemoteCache, kDefaultRemoteCache, kLineRemoteCache);
  if (remoteCacheCount < 0) remoteCacheCount = 5;

  // A job can be without an engine; the execution engine is then started with a null registrar.
  PluginRegistrar* registrar = job->engine ? &job->engine->getRegistrar() : nullptr;
  if (!engineExec->start(ctx, threadLimit, registrar)) return undoInit(), false;
  if (!eventDispatch.init(this)) {
    undoInit();
    // undoInit does not touch eventDispatch, so its error text can still be read here.
    if (ctx) ctx->setError(eventDispatch.getErrorText());  // the store's own 1585 "mutex"
    return false;
  }
  return true;
}

// Pointers are set to null after their objects are destroyed, so the destructor that follows a
// failed init skips them.
void WEExecImpl::undoInit() {
  for (KoEvent** event : {&runStartEvent, &completeEvent, &wakeUpEvent}) {
    if (*event) koEventDestroy(*event);
    *event = nullptr;
  }
  koAtomDestroy(&runningNodeTasks);
  if (execMutex) koLockDestroy(execMutex);
  execMutex = nullptr;
  runPool = nullptr;
}

int WEExecImpl::readIntOption(KobConfigOptions* options, const char* key, const char* defaultText, int line) {
  KobString text(defaultText);
  // The default is assigned again in case a failed get has changed text.
  if (options && !options->get(key, text)) text = KobString(defaultText);
  bool ok = false;
  const int value = text.toInt(&ok);
  if (ok) return value;
  // Reached when toInt rejects the configured text. The warning names the option, the rejected
  // text and the default, which is then converted in its place; a bad setting therefore does not
  // stop init.
  KOWF_LOG(logger, 4, kSource, line, kConversionWarning, logPrefix().c_str(), key, text.c_str(), defaultText);
  return KobString(defaultText).toInt(&ok);
}

// ---- Execution state and last error

bool WEExecImpl::setExecState(int state, const KobString* errorText, WECallCtx* ctx) {
  // The new state is stored in memory first, then written to the state file, then shown to the
  // callback. A false result from one of the later steps does not bring back the former state, so
  // a caller has to handle the failure with the new state in place.
  execState.store(state);
  if (errorText) setLastError(*errorText);
  // Read back instead of taken from errorText: with a null errorText, the earlier last error is
  // still the one logged, stored and passed to the callback.
  const KobString error = getLastErrorText();
  KOWF_LOG(logger, 3, kSource, kLineSetState, "%sSetting Execution State: %s, Error message:(%s)", logPrefix().c_str(),
           execStateToString(state).c_str(), error.c_str());

  if (stateFile) {
    const KobString runName = job->getRunName();
    KobString fileError;
    bool written = false;
    {
      // The state and its error text in one step: a restore needs both, and a crash between
      // two commits would leave the state alone.
      WorkflowState::Batch both(stateFile);
      // If the state cannot be written, && skips the error text, so fileError still tells of the
      // first failure. Both values go under the job's run name and id.
      written =
          stateFile->putJobVar(&fileError, runName, job->id, kVarState, KobString(std::to_string(state)), 0) == 0 &&
          stateFile->putJobVar(&fileError, runName, job->id, kVarStateError, error, 0) == 0;
    }
    if (!written) {
      if (ctx) ctx->setError(fileError);
      return false;
    }
  }

  // A callback that throws refuses the change, as a false answer does.
  bool agreed = true;
  // Asked after the file write, so when a state file is attached, the callback hears of a state
  // that has already been written.
  if (stateCallback) {
    try {
      agreed = stateCallback->onStateChange(state, error);
    } catch (...) {
      agreed = false;
    }
  }
  if (!agreed) {
    if (ctx) ctx->setError(KobString(kTextStateRefused));
    KOWF_LOG(logger, 5, kSource, kLineStateRefused, "%s%s", logPrefix().c_str(), kTextStateRefused);
    return false;
  }
  return true;
}

KobString WEExecImpl::getLastErrorText() const {
  // The text is returned by value while the mutex is held, so callers get no reference into
  // lastError, which another thread may be replacing.
  std::lock_guard<std::mutex> lock(lastErrorMutex);
  return lastError.errorText;
}

bool WEExecImpl::lastErrorSet() const {
  std::lock_guard<std::mutex> lock(lastErrorMutex);
  // The flag decides, not the text; clearLastError resets both together.
  return lastError.errorFlag != 0;
}

void WEExecImpl::setLastError(const KobString& text) {
  std::lock_guard<std::mutex> lock(lastErrorMutex);
  lastError.setError(text);
}

void WEExecImpl::clearLastError() {
  std::lock_guard<std::mutex> lock(lastErrorMutex);
  lastError.errorFlag = 0;
  lastError.errorText = KobString();
}

// Before init has set job there is no run name, and the prefix is empty.
KobString WEExecImpl::logPrefix() const { return job ? job->getRunName() : KobString(""); }

// ---- State file and reset

void WEExecImpl::detachStateFile(bool keepPath) {
  // Deletes the file object just when this execution owns it. The borrowed flag is cleared
  // afterwards, so a file attached later starts out as owned unless it is marked otherwise.
  if (!stateFileBorrowed) delete stateFile;
  stateFile = nullptr;
  stateFileBorrowed = false;
  jobDocumentPending = false;
  // With keepPath true, the path of the detached file stays known; with false it is forgotten
  // together with the file.
  if (!keepPath) lastStatePath.setNull();
}

bool WEExecImpl::resetExecution(WECallCtx* ctx) {
  execState.store(WE_EXEC_IDLE);
  cancelRequested = false;
  hardCancelRequested = false;
  snapshotLoaded = false;
  runningContainers.clear();
  waitingEventSinks.clear();
  // No JOB node runs now (the token is held): every entry left is a restored sub-job.
  job->dropSubJobs();
  // A failure here ends the reset halfway: the state is already idle and the sub-jobs are dropped,
  // but the contexts and the run data of the node instances are still there.
  if (!clearJobVariablesImpl(ctx)) return false;
  removeAllContextsImpl(ctx);
  auto clearInstances = [](WEJobNodeImpl* node) {
    for (WEExecNodeImpl* instance : node->execNodes) instance->clearRunInfo();
  };
  // The root node is handled apart from the nodes list, and it may be null. In both cases the run
  // data is cleared but the instances themselves stay.
  if (job->rootNode) clearInstances(job->rootNode);
  for (WEJobNodeImpl* node : job->nodes) clearInstances(node);
  return true;
}

bool WEExecImpl::initWorkTableManagerImpl(WECallCtx* ctx) {
  // Setting up a new manager also drops the current state file and forgets its path. The old
  // manager is released before the new one is made, so a failed creation leaves none.
  detachStateFile(false);
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;
  const KobString* dirs = job->jobInputs.find(KobString("WTMGR_DIRS"));
  const KobString* key = job->jobInputs.find(KobString("WTMGR_KEY"));
  // A WTMGR_KEY input that is present and not null becomes the manager's name, so repeated calls
  // use the same one. Otherwise each call takes a new UUID.
  const KobString name = (key && !key->isNull()) ? *key : kobGetUUID();
  workTableManager = createWorkTableManager(name, dirs ? *dirs : KobString());
  if (!workTableManager) return execFail(ctx, kMsgNoMemory, kLineWorkTableManager, {"WorkTable Manager"});
  return true;
}

// ---- Flags, callbacks, state reads and work tables

bool WEExecImpl::getRunFlags(WECallCtx* ctx, int* flags) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    // Even this read goes through the edit guard, so it fails whenever editing the job is refused,
    // unlike the getters below that take the plain job lock.
    if (!edit.ok()) return false;
    if (flags) *flags = runFlags;
    return true;
  });
}

bool WEExecImpl::setRunFlags(WECallCtx* ctx, int flags) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    runFlags = flags;
    return true;
  });
}

bool WEExecImpl::getSingleStepMode(WECallCtx* ctx, bool* single, bool* subJobs) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    // Both flags are read under one lock, so they belong together. Either pointer may be null if
    // the caller wants just the other flag.
    if (single) *single = singleStep;
    if (subJobs) *subJobs = subJobSingleStep;
    return true;
  });
}

bool WEExecImpl::setKeepWorkTables(WECallCtx* ctx, bool keep) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    keepWorkTables.store(keep);
    return true;
  });
}

bool WEExecImpl::getKeepWorkTables(WECallCtx* ctx, bool* keep) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    // The plain lock has no refusal to test, so this can be read at times when setKeepWorkTables
    // would be turned down.
    if (keep) *keep = keepWorkTables.load();
    return true;
  });
}

bool WEExecImpl::getExecState(WECallCtx* ctx, int* state, KobString& message) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    // Loaded once, so the returned state and the choice of message agree even if a run changes the
    // state meanwhile.
    const int current = execState.load();
    if (state) *state = current;
    // Outside the failed state the caller's message is overwritten with a default string, so an
    // old error text does not remain in it.
    message = current == WE_EXEC_FAILED ? getLastErrorText() : KobString();
    return true;
  });
}

KoWorkTableManager* WEExecImpl::getWorkTableManager(WECallCtx* ctx) {
  return jobSlot(ctx, static_cast<KoWorkTableManager*>(nullptr), [&] {
    JobLockGuard lock(job);
    // No reference is added here. The pointer holds until initWorkTableManager replaces the
    // manager or the execution is destroyed, unless the caller takes a reference of its own.
    return workTableManager;
  });
}

bool WEExecImpl::setEventCallback(WECallCtx* ctx, WEExecEventCB* callback) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    // Just the pointer is kept, and the destructor does not delete it, so the callback object must
    // live as long as it is set. This goes for the other callback setters too.
    eventCallback.store(callback);
    return true;
  });
}

bool WEExecImpl::setNodeStartCallback(WECallCtx* ctx, WEExecNodeStartCB* callback) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    nodeStartCallback = callback;
    return true;
  });
}

bool WEExecImpl::setStateCallback(WECallCtx* ctx, WEExecStateCB* callback) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    // setExecState consults this callback at each state change, and its answer can make that
    // change fail.
    stateCallback = callback;
    return true;
  });
}

bool WEExecImpl::initWorkTableManager(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    // The edit guard matters because the work behind it releases the manager in use and detaches
    // the state file.
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return initWorkTableManagerImpl(ctx);
  });
}

bool WEExecImpl::setCompleteCallback(WECallCtx* ctx, WEExecCompleteCB* callback) {
  return jobSlot(ctx, false, [&] {
    // Neither lock nor token: only a loaded snapshot, which no run thread drives, accepts it.
    if (!snapshotLoaded) return ctx ? ctx->fail(KobString(kTextCompleteCallback)) : false;
    completeCallback = callback;
    return true;
  });
}

// ---- The job's execution

WEExecImpl* WEJobImpl::ensureExec(WECallCtx* ctx) {
  // Creates the execution on first need and returns the same one afterwards. The member is set
  // after init has succeeded, so a failed attempt leaves it null and the next call tries again.
  // getExec calls this with the job lock held.
  if (exec) return exec;
  auto* made = new (std::nothrow) WEExecImpl();
  if (!made) {
    jobFail(ctx, kMsgNoMemory, kLineNewExecution, {"execution"});
    return nullptr;
  }
  if (!made->init(ctx, this)) {
    delete made;
    return nullptr;
  }
  exec = made;
  return exec;
}

WEExecImpl* WEJobImpl::renewExec(WECallCtx* ctx) {
  // The old execution goes first, so pointers to it are dead from here on, and if the new one
  // cannot be made the job is left without an execution.
  destroyExecution();
  return ensureExec(ctx);
}

WEExec* WEJobImpl::getExec(WECallCtx* ctx) {
  return jobSlot(ctx, static_cast<WEExec*>(nullptr), [&]() -> WEExec* {
    // The lock keeps two callers from both finding no execution and making one each. The job keeps
    // ownership of what is returned.
    JobLockGuard lock(this);
    return ensureExec(ctx);
  });
}

void WEJobImpl::destroyExecution() {
  // Deleting null does nothing, so this may be called when no execution was made.
  delete exec;
  exec = nullptr;
}

// A node counts as held when one of its instances stands in a context or has a sub-job registered.
// Without an execution the answer is false at once, before the sub-job table is looked at.
bool WEJobImpl::execHoldsNode(const WEJobNodeImpl* node) const {
  if (!exec) return false;
  for (size_t instance = 0; instance < node->execNodes.size(); ++instance) {
    const WEExecNodeImpl* execNode = node->execNodes[instance];
    // Entries of execNodes may be null, so the pointer is tested before its context.
    if (execNode && execNode->context) return true;
  }
  // A running sub-job started by one of the node's instances.
  KoLockGuard lock(subJobLock);
  for (size_t instance = 0; instance < node->execNodes.size(); ++instance) {
    // The table is keyed by node name and instance index: a node "A" with two instances is looked
    // up as "A" with 0 and "A" with 1. The lock above protects the table during these lookups.
    if (subJobs.count(subJobKey(node->name, static_cast<int>(instance))) != 0) return true;
  }
  return false;
}
