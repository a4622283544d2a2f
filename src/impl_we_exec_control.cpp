// Run control from the host: cancel, resume, single step and move types, each reaching the
// executions of the running sub-jobs. Lock order: this job's lock (held by the slot), the
// sub-job lock, then each sub-job's own job lock.
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"

namespace {

// Calls body on the execution of every registered sub-job of job, each under its own job
// lock, with job's sub-job lock held. Sub-jobs without an execution are passed over.
template <typename Body>
void forEachSubJobExec(WEJobImpl* job, Body&& body) {
  KoLockGuard subJobs(job->subJobLock);
  for (auto& entry : job->subJobs) {
    WEJobImpl* sub = entry.second.job;
    if (!sub) continue;
    JobLockGuard lock(sub);
    if (sub->exec) body(sub->exec);
  }
}

// The context leaves its node; its state-file row is deleted. A refusal by the state file
// leaves it where it was (the run loop or the next cancel tries again).
void detach(WEExecImpl* exec, ExecContext* context) {
  KobString error;
  context->moveToNode(exec->stateFile, nullptr, error);
}

}  // namespace

// ---- Slots

bool WEExecImpl::setSingleStepMode(WECallCtx* ctx, bool single, bool subJobs) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    setSingleStepModeImpl(single, subJobs);
    return true;
  });
}

bool WEExecImpl::setMoveTypes(WECallCtx* ctx, int moveType, int childMoveType) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return setMoveTypesImpl(ctx, moveType, childMoveType);
  });
}

bool WEExecImpl::cancel(WECallCtx* ctx, bool hard) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return cancelImpl(ctx, hard);
  });
}

bool WEExecImpl::resumeOneContext(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return resumeOneContextImpl();
  });
}

bool WEExecImpl::resumeAllContexts(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    resumeAllContextsImpl();
    return true;
  });
}

// ---- Bodies (this job's lock held)

void WEExecImpl::setSingleStepModeImpl(bool single, bool subJobs) {
  singleStep = single;
  subJobSingleStep = subJobs;
  if (subJobs) forEachSubJobExec(job, [&](WEExecImpl* sub) { sub->setSingleStepModeImpl(single, subJobs); });
}

bool WEExecImpl::setMoveTypesImpl(WECallCtx* /*ctx*/, int moveType, int childMoveType) {
  forEachSubJobExec(job, [&](WEExecImpl* sub) {
    WECallCtx ignored;
    sub->setMoveTypesImpl(&ignored, moveType, childMoveType);
  });
  for (ExecContext* context : contexts) {
    context->setMoveType(moveType);
    context->setChildMoveType(childMoveType);
  }
  return true;
}

bool WEExecImpl::cancelImpl(WECallCtx* /*ctx*/, bool hard) {
  cancelRequested = true;
  if (hard) {
    // The run thread's next pass comes at once, whatever the time-out, as it may have to
    // end the run itself; it cannot begin before this cancel lets go of the job lock.
    hardCancelRequested = true;
    koEventPost(wakeUpEvent, 0);
  }
  if (execState.load() == WE_EXEC_RUNNING) {
    WECallCtx ignored;
    setExecState(WE_EXEC_ENDING, nullptr, &ignored);
  }

  forEachSubJobExec(job, [&](WEExecImpl* sub) {
    WECallCtx ignored;
    sub->cancelImpl(&ignored, hard);
  });

  // Only this execution's contexts: the sub-jobs' were killed by their own cancel above.
  for (ExecContext* context : contexts) {
    context->setMoveType(ExecContext::kMoveKill);
    context->setChildMoveType(ExecContext::kMoveKill);
  }

  for (ExecContext* context : contexts) {
    // A loaded snapshot keeps every context: its cancel only ends the state it was stored
    // in, and the host runs it on from there (a stopped branch dropped here would be lost).
    if (snapshotLoaded) break;
    switch (context->state) {
      case ExecContext::kStateNew:
        detach(this, context);
        break;
      case ExecContext::kStateStopped:
        if (context->execNode) context->execNode->setExecState(WE_NODE_IDLE, KobString(""));
        detach(this, context);
        break;
      case ExecContext::kStateActive:
        if (hard && context->execNode) context->execNode->cancel();
        break;
      default:
        break;
    }
  }

  if (!snapshotLoaded) return true;  // the run thread sees the cancel at its next pass

  // A loaded snapshot has no run thread: the cancel ends it here.
  snapshotLoaded = false;
  WECallCtx ignored;
  setExecState(WE_EXEC_CANCELLED, nullptr, &ignored);
  for (ExecContext* context : contexts) {
    context->setState(ExecContext::kStateNew);
    // An instance whose end the file recorded keeps it: run on, the context moves on.
    if (context->execNode && !context->onRestoredEnd) context->execNode->setExecState(WE_NODE_IDLE, KobString(""));
  }
  // The sub-jobs, cancelled above, stay registered: a run of this execution resumes them
  // through their JOB nodes.
  // A refusal fails cancel without a text of its own.
  return !(completeCallback && !completeCallback->onComplete(false, KobString("")));
}

bool WEExecImpl::resumeOneContextImpl() {
  for (ExecContext* context : contexts) {
    if (context->state == ExecContext::kStateStopped && context->execNode) {
      context->setState(ExecContext::kStateActive);
      return true;
    }
  }
  return false;
}

void WEExecImpl::resumeAllContextsImpl() {
  forEachSubJobExec(job, [&](WEExecImpl* sub) { sub->resumeAllContextsImpl(); });
  for (ExecContext* context : contexts) {
    if (context->state == ExecContext::kStateStopped && context->execNode) context->setState(ExecContext::kStateActive);
  }
}
