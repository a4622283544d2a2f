// The job node's execution instances, made and reset by the job's execution.
#include <new>

#include <kowf/log.h>

#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

constexpr int kLineExecNodeAt = 1596;
constexpr int kLineResetNoExec = 1774;

// The instance lines are the execution's.
constexpr const char* kExecSource = "impl_we_exec";
constexpr int kLineRequires = 727;
constexpr int kLineInit = 737;
constexpr int kLineMemory = 740;
constexpr int kLineCreated = 746;
constexpr int kLineReinit = 753;
constexpr int kLineReinitDone = 768;

}  // namespace

// Grows the instance list to a total of count, not by count: with 2 instances and count 5 it makes
// 3 and prepares indexes 2 to 4. Instances already there keep their state, and a smaller count
// removes none.
bool WEJobNodeImpl::ensureExecNodes(WEExecImpl* execution, WECallCtx* ctx, int count) {
  if (!execution) {
    if (ctx) ctx->setError(KobString("the job node's instances need an execution"));
    return false;
  }
  Logger* log = execution->logger;
  KOWF_LOG(log, 2, kExecSource, kLineRequires, "%sNode %s, requires %d exec nodes", logPrefix().c_str(), name.c_str(),
           count);
  // Set before anything is made, so after a failure, or a count below the list's size, it differs
  // from the number of instances.
  requiredExecNodeCount = count;
  const size_t first = execNodes.size();
  int made = 0;
  // The size is compared as a signed int, so a zero or negative count makes nothing.
  while (static_cast<int>(execNodes.size()) < count) {
    auto* node = new (std::nothrow) WEExecNodeImpl(execution);
    if (!node) {
      nodeFail(ctx, kMsgNoMemory, kLineMemory, {"exec node"});
      return false;
    }
    KOWF_LOG(log, 1, kExecSource, kLineInit, "exec node init %d on %s", made, name.c_str());
    if (!node->init(this, ctx)) {
      delete node;
      return false;
    }
    // Growing the list can throw, and until the list holds the node nothing else would delete it.
    try {
      execNodes.push_back(node);
    } catch (...) {
      delete node;
      nodeFail(ctx, kMsgNoMemory, kLineMemory, {"exec node"});
      return false;
    }
    ++made;
  }
  KOWF_LOG(log, 2, kExecSource, kLineCreated, "%sDone create/init %d exec nodes for Node %s", logPrefix().c_str(), made,
           name.c_str());
  // Starts at the old size, so an instance that may be in use is not put back to idle.
  for (size_t i = first; i < execNodes.size(); ++i) {
    WEExecNodeImpl* node = execNodes[i];
    KOWF_LOG(log, 1, kExecSource, kLineReinit, "exec node reinit %d on %s", node->instance, name.c_str());
    node->state = WE_NODE_IDLE;
    node->cancelRequested = 0;
    node->context = nullptr;
    node->copyCallbacksFromJobNode();
    node->workType = workType;
  }
  KOWF_LOG(log, 2, kExecSource, kLineReinitDone, "%sDone Reinit %d exec nodes for Node %s", logPrefix().c_str(), made,
           name.c_str());
  return true;
}

bool WEJobNodeImpl::getExecNodeCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  if (out) *out = static_cast<int>(execNodes.size());
  return true;
}

// Gives the count last asked of ensureExecNodes, which can differ from what getExecNodeCount
// gives.
bool WEJobNodeImpl::getRequiredExecNodeCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  if (out) *out = requiredExecNodeCount;
  return true;
}

// A negative index means the first instance, made on demand together with the job's execution;
// other indexes only look up. That path also sets requiredExecNodeCount to 1, even when more
// instances exist.
WEExecNode* WEJobNodeImpl::getExecNode(WECallCtx* ctx, int index) {
  return jobSlot(ctx, static_cast<WEExecNode*>(nullptr), [&]() -> WEExecNode* {
    JobLockGuard lock(job);
    if (index < 0) {
      WEExecImpl* execution = job->ensureExec(ctx);
      if (!execution || !ensureExecNodes(execution, ctx, 1)) return nullptr;
      return execNodes[0];
    }
    if (static_cast<size_t>(index) >= execNodes.size()) {
      nodeFail(ctx, kMsgRange, kLineExecNodeAt);
      return nullptr;
    }
    return execNodes[static_cast<size_t>(index)];
  });
}

bool WEJobNodeImpl::resetNode(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    // Unlike getExecNode, a reset does not create an execution: without one it fails.
    if (!job->exec) return nodeFail(ctx, kMsgNoExec, kLineResetNoExec);
    return job->exec->resetNode(ctx, this);
  });
}

// The list owns its instances, so pointers obtained from getExecNode dangle after this.
// requiredExecNodeCount stays as it was.
void WEJobNodeImpl::destroyExecNodes() {
  for (WEExecNodeImpl* node : execNodes) delete node;
  execNodes.clear();
}
