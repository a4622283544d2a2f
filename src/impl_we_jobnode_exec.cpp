// The job node's execution instances, made and reset by the job's execution.
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_pending.h"

namespace {

constexpr int kLineExecNodeAt = 1596;
constexpr int kLineResetNoExec = 1774;

bool notAvailable(WECallCtx* ctx) {
  if (ctx) ctx->setError(KobString(jobnode_pending::kExecution));
  return false;
}

}  // namespace

bool WEJobNodeImpl::getExecNodeCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  if (out) *out = static_cast<int>(execNodes.size());
  return true;
}

bool WEJobNodeImpl::getRequiredExecNodeCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  if (out) *out = requiredExecNodeCount;
  return true;
}

WEExecNode* WEJobNodeImpl::getExecNode(WECallCtx* ctx, int index) {
  JobLockGuard lock(job);
  if (index < 0) {
    // Makes the execution and instance 0 once the execution is in the library.
    notAvailable(ctx);
    return nullptr;
  }
  if (static_cast<size_t>(index) >= execNodes.size()) {
    nodeFail(ctx, kMsgRange, kLineExecNodeAt);
    return nullptr;
  }
  // Unreachable until the execution makes instances.
  notAvailable(ctx);
  return nullptr;
}

bool WEJobNodeImpl::resetNode(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    if (!job->exec) return nodeFail(ctx, kMsgNoExec, kLineResetNoExec);
    return notAvailable(ctx);
  });
}

void WEJobNodeImpl::destroyExecNodes() {
  // Nothing makes instances until the execution is in the library; from then on every
  // instance is destroyed here (its deleting destructor) before the list is emptied.
  execNodes.clear();
}
