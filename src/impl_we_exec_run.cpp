// The host side of run (state checks, state file, queuing the run task, waiting for the
// run thread) and the run task.
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include <kowf/log.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr const char* kInputStateDir = "STATE_DIR";
constexpr const char* kInputStateMode = "STATE_MODE";
constexpr const char* kInputJobFileName = "JOBFILENAME";
constexpr const char* kJobFileExtension = ".kjf";
constexpr const char* kDefaultJobFileName = "Job";
constexpr int kLineJobCancelled = 3154;
constexpr int kLineCancelledMessage = 3156;
constexpr int kLineRunFailed = 3162;
constexpr int kLineRunCompleted = 3166;
constexpr int kLineCancelTimeout = 3015;
constexpr int kLineNoRootNode = 3050;
constexpr int kLineStateCommit = 3190;

constexpr const char* kKeyCancelTimeout = "ORX/CANCEL_TIMEOUT";
constexpr const char* kDefaultCancelTimeout = "3000";
// State-file rows are committed at the end of a pass once the group is this old, and the
// wake-up wait is bounded so that no row waits much longer than a second for its commit.
constexpr auto kGroupCommitInterval = std::chrono::milliseconds(100);
constexpr int64_t kMaxUncommittedMs = 1000;
constexpr int64_t kHardCancelPollMs = 10;

const ThreadPoolTaskDescriptor kRunTaskDescriptor = {0, &WEExecImpl::runTask};

// Holds the busy token taken by run until the run task takes it over; on the run thread,
// the token the run holds, given back when the run task's scope ends.
class RunToken {
 public:
  RunToken(WEJobImpl* job, WECallCtx* ctx) : job_(job), held_(job->beginEdit(ctx)) {}
  struct Adopt {};
  RunToken(WEJobImpl* job, Adopt) : job_(job), held_(true) {}
  ~RunToken() {
    if (held_) job_->endEdit();
  }
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;
  bool held() const { return held_; }
  // The queued run task gives the token back when the run ends.
  void handOver() { held_ = false; }

 private:
  WEJobImpl* job_;
  bool held_;
};

const KobString* findInput(WEJobImpl* job, const char* name) { return job->jobInputs.find(KobString(name)); }

// ORX/CANCEL_TIMEOUT in milliseconds; -1 waits without a limit.
int64_t readCancelTimeout(WEExecImpl& exec, KobConfigOptions* options) {
  KobString text(kDefaultCancelTimeout);
  if (options && !options->get(kKeyCancelTimeout, text)) text = KobString(kDefaultCancelTimeout);
  bool ok = false;
  int64_t value = text.toInt64(&ok);
  if (!ok) {
    KOWF_LOG(exec.logger, 4, WEExecImpl::kSource, kLineCancelTimeout,
             "%sFailed to convert '%s' option value '%s' to an integer.  Using the default value '%s'.",
             exec.logPrefix().c_str(), kKeyCancelTimeout, text.c_str(), kDefaultCancelTimeout);
    value = KobString(kDefaultCancelTimeout).toInt64(&ok);
  }
  return value < 0 ? -1 : value;
}

// Steps before the first pass: the root context, the job-level variables, and every
// context started unless a breakpoint stops it. False with the reason in the last error.
bool startContexts(WEExecImpl& exec) {
  WECallCtx step;
  if (exec.contexts.empty()) {
    if (!exec.job->rootNode) {
      execFail(&step, WEExecImpl::kMsgNoRoot, kLineNoRootNode);
      exec.setLastError(step.getErrorText());
      return false;
    }
    if (!exec.addNodeContextImpl(&step, exec.job->rootNode, WE_MOVE_NORMAL, WE_MOVE_NORMAL)) {
      exec.setLastError(step.getErrorText());
      return false;
    }
  }
  const WEExecNodeImpl* first = exec.contexts.size() == 1 ? exec.contexts.front()->execNode : nullptr;
  if (first && first->jobNode == exec.job->rootNode) {
    if (!exec.initJobVariablesImpl(&step)) {
      exec.setLastError(step.getErrorText());
      return false;
    }
  }
  for (ExecContext* context : exec.contexts) {
    WEExecNodeImpl* node = context->execNode;
    if (node && node->jobNode) node->copyCallbacksFromJobNode();
    if (!context->stopAtBreakpoint()) context->setState(WE_CONTEXT_ACTIVE);
  }
  return true;
}

}  // namespace

// ---- run

bool WEExecImpl::run(WECallCtx* ctx, WEExecCompleteCB* callback) {
  return jobSlot(ctx, false, [&] {
    RunToken token(job, ctx);
    if (!token.held()) return false;
    {
      // The state changes made here hold the job lock, so that they never interleave with
      // a cancel or a state read on another thread. The run thread waits for it.
      JobLockGuard lock(job);
      if (!prepareAndQueueRun(ctx, callback)) return false;
    }
    token.handOver();

    // The run task owns the token from here on, whatever the wait gives.
    koEventWait(1, &runStartEvent, 0, -1, nullptr);
    int started = 0;
    koEventTest(runStartEvent, &started);
    if (!started) {
      execFail(ctx, kMsgNoRunThread, kLineNotStarted);
      JobLockGuard lock(job);
      abandonRun();
      return false;
    }
    return true;
  });
}

bool WEExecImpl::prepareAndQueueRun(WECallCtx* ctx, WEExecCompleteCB* callback) {
  const int state = execState.load();
  if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) return execFail(ctx, kMsgRunning, kLineRunning);
  completeCallback = callback;

  const KobString* stateDir = findInput(job, kInputStateDir);
  if (stateDir && !stateDir->isEmpty()) {
    const KobString folder = *stateDir;
    int mode = 0;
    const KobString* modeText = findInput(job, kInputStateMode);
    if (modeText && !modeText->isEmpty() && modeText->compare("FULL", false) != 0) {
      mode = modeText->compare("LAST", false) == 0 ? 1 : 2;
    }
    // Gone before the state file is made, so also when making it fails.
    job->jobInputs.erase(KobString(kInputStateDir));
    job->jobInputs.erase(KobString(kInputStateMode));
    KobString jobFileName(kDefaultJobFileName);
    const KobString* fileName = findInput(job, kInputJobFileName);
    if (fileName && !fileName->isEmpty()) {
      jobFileName = *fileName;
      if (jobFileName.length() > 4 && jobFileName.endsWith(kJobFileExtension, false)) jobFileName.cutRight(4);
    }
    if (!createStateFileImpl(ctx, folder, jobFileName, KobString(""), mode, true)) return false;
  }
  if (!stateFile && !initWorkTableManagerImpl(ctx)) return false;
  // The rows written from here on (RUNNING, and a new file's job document) are committed
  // by the run thread, in one step before any node's: the run call makes no commit of its
  // own, so the runs of many jobs started in turn put their files on storage side by side.
  // A parent's file is left to the parent's run.
  if (stateFile && !stateFileBorrowed) stateFile->openGroup();

  // Cleared before RUNNING can be seen: a cancel from then on belongs to this run.
  cancelRequested = false;
  hardCancelRequested = false;
  if (!setExecState(WE_EXEC_RUNNING, nullptr, ctx)) {
    // No run thread will ever end this run: left at RUNNING, the execution would refuse
    // every later run (1614) and could not be cancelled out of it.
    abandonRun();
    return false;
  }

  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  if (!task) {
    execFail(ctx, kMsgNoTask, kLineNoTask);
    abandonRun();
    return false;
  }
  task->descriptor = &kRunTaskDescriptor;
  task->data = this;

  koEventClear(runStartEvent);
  job->addReference();  // the run's; the run task gives it back
  if (koTPEnqueue(runPool, task, 0) != 0) {
    job->release();  // the host still holds its own
    std::free(task);
    execFail(ctx, kMsgNoRunThread, kLineEnqueue);
    abandonRun();
    return false;
  }
  return true;
}

void WEExecImpl::abandonRun() {
  WECallCtx ignored;
  setExecState(WE_EXEC_FAILED, nullptr, &ignored);
  // A parent's file and its group stay the parent run's.
  if (!stateFile || stateFileBorrowed) return;
  writePendingJobDocument();
  KobString storage;
  flushStateRows(false, storage);  // says why when it fails; the run has failed already
}

// ---- The run task

void WEExecImpl::runTask(ThreadPoolTask* task, void* /*unused*/, ThreadPoolContext* context) {
  auto* self = static_cast<WEExecImpl*>(task->data);
  WEJobImpl* job = self->job;
  WEExecCompleteCB* callback = nullptr;
  bool success = false;
  KobString message;
  {
    // Destroyed in reverse: the token goes back first, then the job lock, on every way out.
    RunLock lock(job->jobLock);
    RunToken token(job, RunToken::Adopt{});
    self->runGuarded(lock);  // returns with the job lock held
    context->taskDone();
    std::free(task);
    // Everything the end needs is read before the token goes back: a host may start the
    // next run, or release the job, the moment it does.
    try {
      callback = self->completeCallback;
      success = self->execState.load() == WE_EXEC_COMPLETED;
      message = self->getLastErrorText();
    } catch (...) {
      // Without its text the completion is still told.
    }
  }
  // May destroy the job and this execution (and the pool this thread belongs to): only
  // locals from here on.
  job->release();
  if (!callback) return;
  try {
    callback->onComplete(success, message);
  } catch (...) {
    // Its answer is ignored; so is its failure.
  }
}

bool WEExecImpl::runGuarded(RunLock& lock) noexcept {
  WECallCtx thrown;
  try {
    return runLoop(lock);
  } catch (...) {
    reportCurrentException(&thrown);
  }
  // Whatever the loop was doing, the run ends as failed with the exception's text: its
  // running nodes are cancelled, its contexts removed, and its end taken as usual.
  try {
    lock.take();
    setLastError(thrown.getErrorText());
    WECallCtx ignored;
    cancelAllContexts(&ignored);
    return endRun(lock, false);
  } catch (...) {
    // The end itself failed: the execution leaves RUNNING and no node task is left.
    lock.take();
    execState.store(WE_EXEC_FAILED);
    if (koAtomOr(&runningNodeTasks, kRunFinishedBit) != kRunFinishedBit) {
      RunUnlocked unlocked(lock);
      koEventWait(1, &completeEvent, 0, -1, nullptr);
    }
    return false;
  }
}

bool WEExecImpl::runLoop(RunLock& lock) {
  KobConfigOptions* options = kobGetConfigOptions("");
  const int64_t cancelTimeout = readCancelTimeout(*this, options);
  job->markHostReuse((runFlags & WE_RUN_KEEP_NODE_OBJECTS) != 0);

  lock.take();
  clearLastError();
  for (int32_t seen = koAtomGet(&runningNodeTasks); koAtomSet(&runningNodeTasks, seen, 0) != 0;) {
    seen = koAtomGet(&runningNodeTasks);
  }
  koEventClear(completeEvent);
  runningContainers.clear();
  waitingEventSinks.clear();
  koEventPost(runStartEvent, 1);

  if (stateFile && !stateFileBorrowed) {
    // The rows run left in the open group, with a new file's job document, go to storage
    // before anything else is recorded.
    writePendingJobDocument();
    KobString storage;
    if (!flushStateRows(false, storage)) {
      setLastError(storage);
      return endRun(lock, false);
    }
  }

  if (cancelRequested) {
    // Cancelled before the first pass: nothing is started, and no context is left over
    // for the next run.
    WECallCtx ignored;
    removeAllContextsImpl(&ignored);
    return endRun(lock, false);
  }
  if (!startContexts(*this)) return endRun(lock, false);

  {
    RunUnlocked unlocked(lock);
    koEventClear(wakeUpEvent);
  }

  // With a state file the rows of a pass, and of the node threads until the next one, go in
  // one commit; the wait is bounded so that no row stays uncommitted for long.
  if (stateFile) stateFile->openGroup();
  int64_t wait = cancelTimeout;
  if (stateFile && (wait < 0 || wait > kMaxUncommittedMs)) wait = kMaxUncommittedMs;
  auto lastCommit = std::chrono::steady_clock::now();

  for (;;) {
    WECallCtx pass;
    const bool ok = processContexts(&pass);
    if (pass.errorFlag) setLastError(pass.getErrorText());
    if (!ok) return endRun(lock, false);
    WECallCtx sinks;
    serveEventSinks(&sinks);
    if (sinks.errorFlag) setLastError(sinks.getErrorText());
    if (contexts.empty()) return endRun(lock, true);
    if (hardCancelRequested && onlyWedgedContextsLeft()) {
      // A hard cancel ends the run even where a context would wait for ever (a container
      // whose count cannot reach zero).
      WECallCtx ignored;
      cancelAllContexts(&ignored);
      return endRun(lock, false);
    }
    if (stateFile && std::chrono::steady_clock::now() - lastCommit >= kGroupCommitInterval) {
      KobString storage;
      if (!flushStateRows(true, storage)) {
        // Rows of the run are missing from its file: the run fails with the storage text.
        setLastError(storage);
        WECallCtx ignored;
        cancelAllContexts(&ignored);
        return endRun(lock, false);
      }
      lastCommit = std::chrono::steady_clock::now();
    }
    // After a hard cancel the last node task ends without a post: look again soon.
    const int64_t limit = hardCancelRequested && (wait < 0 || wait > kHardCancelPollMs) ? kHardCancelPollMs : wait;
    RunUnlocked unlocked(lock);
    // A time-out and a post are alike: either way the contexts are looked at again, so
    // that a soft cancel or a resume that posts nothing is seen. Changes already noted (a
    // sink served above) need no wait.
    if (!changedPending.load()) koEventWait(1, &wakeUpEvent, 0, limit, nullptr);
    koEventClear(wakeUpEvent);
  }
}

bool WEExecImpl::endRun(RunLock& lock, bool result) {
  WECallCtx step;
  if (!setExecState(WE_EXEC_ENDING, nullptr, &step)) {
    setLastError(step.getErrorText());
    result = false;
  }

  // A sink still waiting when the flow ended has nothing more to wait for. A copy: the
  // completion may take the sink off the list.
  const std::vector<WEExecNodeImpl*> sinks = waitingEventSinks;
  for (WEExecNodeImpl* sink : sinks) sink->completeNode(true, 0);
  waitingEventSinks.clear();

  if (koAtomOr(&runningNodeTasks, kRunFinishedBit) != kRunFinishedBit) {
    RunUnlocked unlocked(lock);
    koEventWait(1, &completeEvent, 0, -1, nullptr);
  }
  if (!(runFlags & WE_RUN_KEEP_NODE_OBJECTS)) releasePluginHosts();

  // The run's rows are committed before its end is decided: a run whose rows could not
  // reach its file does not end as a success.
  KobString storage;
  if (!flushStateRows(false, storage)) {
    setLastError(storage);
    result = false;
  }

  const KobString prefix = logPrefix();
  WECallCtx ignored;
  if (cancelRequested) {
    KOWF_LOG(logger, 2, kSource, kLineJobCancelled, "%sJob cancelled", prefix.c_str());
    setExecState(WE_EXEC_CANCELLED, nullptr, &ignored);
    setLastError(catalogMessage(kSource, kMsgCancelled, kLineCancelledMessage, {}));
  } else if (result) {
    KOWF_LOG(logger, 3, kSource, kLineRunCompleted, "%s%s", prefix.c_str(),
             catalogMessage(kSource, kMsgRunCompleted, kLineRunCompleted, {}).c_str());
    setExecState(WE_EXEC_COMPLETED, nullptr, &ignored);
  } else {
    KOWF_LOG(logger, 3, kSource, kLineRunFailed, "%s%s", prefix.c_str(),
             catalogMessage(kSource, kMsgRunFailed, kLineRunFailed, {}).c_str());
    setExecState(WE_EXEC_FAILED, nullptr, &ignored);
  }

  if (runFlags & WE_RUN_DROP_STATE_FILE) detachStateFile(true);
  return result;
}

bool WEExecImpl::commitGroup(WorkflowState* file, bool reopen, KobString* error) {
  return file->flushGroup(reopen, error);
}

bool WEExecImpl::flushStateRows(bool reopen, KobString& error) {
  if (!stateFile) return true;
  if (stateCommit(stateFile, reopen, &error)) return true;
  KOWF_LOG(logger, 5, kSource, kLineStateCommit, "%sstate file rows could not be committed: %s", logPrefix().c_str(),
           error.c_str());
  return false;
}
