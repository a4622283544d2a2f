// The scheduler's passes: starting the nodes contexts stand on, the error behaviours of
// failed nodes, moving contexts along links, and the end of contexts that left the flow.
#include <cstdio>
#include <vector>

#include <kocore/kob_assert.h>
#include <kocore/kob_message.h>
#include <kowf/log.h>
#include <kowf/wp_plugin.h>

#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr const char* kCatalog = "Process Flow";
constexpr const char* kTypeFork = "FORK";
constexpr const char* kTypeForkLoop = "FORKLOOP";

constexpr int kLineSetCallbacks = 2261;
constexpr int kLineSubmitFailed = 2335;
constexpr int kLineSubmit = 2539;
constexpr int kLineSubmitNodeFailed = 2544;
constexpr int kLineTerminateBreakpoint = 2557;
constexpr int kLineTerminateBreakpointFailed = 2578;
constexpr int kLineAbortContext = 2593;
constexpr int kLineIgnoreError = 2612;
constexpr int kLineTerminating = 2629;
constexpr int kLineNodeFailedMessage = 2633;
constexpr int kLineCancelAll = 2670;
constexpr int kLineSkip = 2723;
constexpr int kLineKill = 2734;
constexpr int kLineMove = 2770;
constexpr int kLineMoveFailed = 2774;
constexpr int kLineMoved = 2778;
constexpr int kLineEmptySlot = 2793;

constexpr int kBehaviorEnd = 1;
constexpr int kBehaviorIgnore = 2;
constexpr int kBehaviorKill = 3;

int errorBehavior(const WEJobImpl* job, const WEJobNodeImpl* node) {
  if (node->errorBehavior != 0) return node->errorBehavior;
  if (job->errorBehavior != 0) return job->errorBehavior;
  return kBehaviorEnd;
}

KobString stampText(const NpStamp& stamp) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%03d%03d", static_cast<int>(stamp.sec), stamp.ms, stamp.us);
  return KobString(text);
}

}  // namespace

// ---- One pass

bool WEExecImpl::processContexts(WECallCtx* ctx) {
  bool moved = false;
  bool failed = false;
  // By index: starting a container appends its branches, which this pass visits too.
  for (size_t i = 0; i < contexts.size() && !failed; ++i) {
    ExecContext* context = contexts[i];
    if (context->state == WE_CONTEXT_STOPPED) continue;
    WEExecNodeImpl* node = context->execNode;
    if (!node) continue;
    WEJobNodeImpl* jobNode = node->jobNode;
    bool move = false;

    if (jobNode->skipExec != 0) {
      move = true;
    } else {
      switch (node->getState()) {
        case WE_NODE_IDLE: {
          logPrintf(logger, 2, kSource, kLineSubmit, "%sSubmit %s(%d)", node->logPrefix().c_str(),
                    jobNode->name.c_str(), node->instance);
          if (startNode(context, ctx)) {
            // A container that ended at once may have moved or detached its context.
            if (context->execNode == node) addRunningContainer(context);
          } else {
            logPrintf(logger, 2, kSource, kLineSubmitNodeFailed, "%sSubmit node %s failed: %s",
                      node->logPrefix().c_str(), jobNode->name.c_str(), ctx ? ctx->getErrorText().c_str() : "");
            failed = true;
          }
          break;
        }
        case WE_NODE_RUNNING:
          break;
        case WE_NODE_COMPLETED:
          if (node->hasTerminateBreakpoint()) {
            logPrintf(logger, 2, kSource, kLineTerminateBreakpoint,
                      "%sTerminate breakpoint set on node (%s), killing context", node->logPrefix().c_str(),
                      jobNode->name.c_str());
            context->setMoveType(WE_MOVE_KILL);
          }
          move = true;
          break;
        case WE_NODE_FAILED: {
          const KobString error = node->getErrorText();
          if (node->hasTerminateBreakpoint()) {
            logPrintf(logger, 2, kSource, kLineTerminateBreakpointFailed,
                      "%sTerminate breakpoint set on node (%s), killing context", node->logPrefix().c_str(),
                      jobNode->name.c_str());
            context->setMoveType(WE_MOVE_KILL);
          }
          const int behavior = errorBehavior(job, jobNode);
          if (behavior == kBehaviorIgnore) {
            logPrintf(logger, 2, kSource, kLineIgnoreError, "%sIgnoring error in node %s(%d)",
                      node->logPrefix().c_str(), jobNode->name.c_str(), node->instance);
            move = true;
          } else if (behavior == kBehaviorKill) {
            logPrintf(logger, 2, kSource, kLineAbortContext, "%sAborting context with error on node %s(%d)",
                      node->logPrefix().c_str(), jobNode->name.c_str(), node->instance);
            context->setMoveType(WE_MOVE_KILL);
            move = true;
          } else {
            logPrintf(logger, 2, kSource, kLineTerminating, "%sTerminating due to error in node %s(%d) - %s",
                      node->logPrefix().c_str(), jobNode->name.c_str(), node->instance, error.c_str());
            execFail(ctx, kMsgNodeFailed, kLineNodeFailedMessage, {jobNode->name, node->instance, error});
            failed = true;
          }
          break;
        }
        default:
          // Stopped at a breakpoint while its context is active: nothing can move it on.
          return false;
      }
    }

    if (move) {
      if (!moveContext(ctx, context)) {
        failed = true;
      } else if (!moved) {
        moved = true;
        koEventPost(wakeUpEvent, 3);
      }
    }
  }

  if (failed) {
    logPrintf(logger, 2, kSource, kLineCancelAll, "%sCancel all running nodes due to error", logPrefix().c_str());
    for (size_t i = 0; i < contexts.size(); ++i) {
      ExecContext* context = contexts[i];
      if (!context->execNode) continue;
      if (context->execNode->getState() == WE_NODE_RUNNING) context->execNode->cancel();
      context->countDownContainer();
    }
    removeAllContextsImpl(ctx);
    return false;
  }

  // Contexts that left the flow end in list order. One sweep keeps the order of the
  // repeated search for the first one and stays linear for wide containers.
  size_t kept = 0;
  for (size_t i = 0; i < contexts.size(); ++i) {
    ExecContext* context = contexts[i];
    if (context->execNode) {
      contexts[kept++] = context;
      continue;
    }
    context->countDownContainer();
    for (auto it = runningContainers.begin(); it != runningContainers.end(); ++it) {
      if (it->second == context) {
        runningContainers.erase(it);
        break;
      }
    }
    contexts[i] = nullptr;
    delete context;
  }
  contexts.resize(kept);
  return true;
}

// ---- Moves

bool WEExecImpl::moveContext(WECallCtx* ctx, ExecContext* context) {
  WEExecNodeImpl* node = context->execNode;
  WEJobNodeImpl* jobNode = node->jobNode;
  int slot = 0;
  if (jobNode->skipExec != 0) {
    logPrintf(logger, 2, kSource, kLineSkip, "%sSkip node %s(%d) (slot 0)", node->logPrefix().c_str(),
              jobNode->name.c_str(), node->instance);
    node->setExecState(WE_NODE_SKIPPED, KobString(""));
  } else {
    slot = node->getChildSlotValue();
  }

  if (context->moveType == WE_MOVE_KILL) {
    logPrintf(logger, 2, kSource, kLineKill, "%sKill context on node %s(%d)", node->logPrefix().c_str(),
              jobNode->name.c_str(), node->instance);
  } else {
    const SubnodeLink* link = nullptr;
    for (const SubnodeLink& candidate : jobNode->subnodes) {
      if (candidate.slot == slot) {
        link = &candidate;
        break;
      }
    }
    if (link) {
      for (auto it = runningContainers.begin(); it != runningContainers.end(); ++it) {
        if (it->second == context) {
          runningContainers.erase(it);
          break;
        }
      }
      WEJobNodeImpl* next = link->node;
      const int required = jobNode->requiredExecNodeCount;
      const int count = required > node->instance ? required : node->instance + 1;
      if (!next->ensureExecNodes(this, ctx, count)) return false;
      next->requiredExecNodeCount = required;
      logPrintf(logger, 1, kSource, kLineMove, "Move context on node %s", jobNode->name.c_str());
      WEExecNodeImpl* target = next->execNodes[static_cast<size_t>(node->instance)];
      KobString error;
      if (!context->moveToNode(stateFile, target, error)) {
        if (ctx) ctx->setError(error);
        kobAssertFailure("failed to set context node", kSource, kLineMoveFailed);
        return false;
      }
      logPrintf(logger, 1, kSource, kLineMoved, "Context has moved from %s to %s", jobNode->name.c_str(),
                next->name.c_str());
      if (!context->stopAtBreakpoint()) context->setState(WE_CONTEXT_ACTIVE);
      return true;
    }
    logPrintf(logger, 2, kSource, kLineEmptySlot, "%sNode %s(%d) moves to empty slot %d. Kill context.",
              node->logPrefix().c_str(), jobNode->name.c_str(), node->instance, slot);
  }

  KobString error;
  if (!context->moveToNode(stateFile, nullptr, error)) {
    if (ctx) ctx->setError(error);
    return false;
  }
  return true;
}

// ---- Starting a node

bool WEExecImpl::startNode(ExecContext* context, WECallCtx* ctx) {
  WEExecNodeImpl* node = context->execNode;
  const KobString type = node->getType();
  logPrintf(logger, 2, kSource, kLineSetCallbacks, "%sSetting exec node callbacks", node->logPrefix().c_str());
  node->copyCallbacksFromJobNode();

  np_stamp_current(&node->startStamp);
  const KobString tix = stampText(node->startStamp);
  node->clearSetMarks();
  node->startTime = KobDate::now().asString(true);

  node->setVariable(KobString(WEExecNodeImpl::kVarStartTime), node->startTime, WE_VAR_STRING, true, true);
  node->setVariable(KobString(WEExecNodeImpl::kVarStartTix), tix, WE_VAR_STRING, true, true);
  node->setVariable(KobString(WEExecNodeImpl::kVarErrorMsg), KobString(""), WE_VAR_STRING, true, false);
  node->setVariable(KobString(WEExecNodeImpl::kVarWarning), KobString(""), WE_VAR_STRING, true, false);
  node->setVariable(KobString(WEExecNodeImpl::kVarSummary), KobString(""), WE_VAR_STRING, true, false);
  node->setVariable(KobString(WEExecNodeImpl::kVarEndTime), KobString(""), WE_VAR_STRING, true, true);

  if (!resolveInputs(ctx, node)) {
    // Only this node fails; its error behaviour decides what the run does.
    node->setErrorMessage(ctx ? ctx->getErrorText() : KobString(""));
    node->completeNode(false, 0);
    return true;
  }

  if (nodeStartCallback) nodeStartCallback->onNodeStart(static_cast<WEExecNodePE*>(node));

  if (isEngineKind(type)) return startEngineKind(ctx, node, context);
  if (!engineExec->launchNode(ctx, node)) {
    logPrintf(logger, 2, kSource, kLineSubmitFailed, "%ssubmit failed: %s", node->logPrefix().c_str(),
              ctx ? ctx->getErrorText().c_str() : "");
    return false;
  }
  return true;
}

void WEExecImpl::addRunningContainer(ExecContext* context) {
  WEExecNodeImpl* node = context->execNode;
  if (!node) return;
  const KobString& type = node->jobNode->type;
  if (type.compare(kTypeFork, true) == 0 || type.compare(kTypeForkLoop, true) == 0) runningContainers[node] = context;
}

// ---- Kept node objects

void WEExecImpl::releasePluginHosts() {
  for (WEJobNodeImpl* jobNode : job->nodes) {
    for (WEExecNodeImpl* node : jobNode->execNodes) {
      if (node && node->getHost()) node->releaseHost(true);
    }
  }
}
