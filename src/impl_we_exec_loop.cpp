// The scheduler's passes: starting the nodes contexts stand on, the error behaviours of
// failed nodes, moving contexts along links, and the end of contexts that left the flow.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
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

// ---- Marks: which contexts a pass visits

namespace {

// Marks may outnumber the contexts by this much before the next pass looks at all of
// them instead (a host that keeps changing contexts between runs grows nothing).
constexpr size_t kMarkSlack = 1024;
constexpr size_t kMinChangedLimit = 4096;

void pushMark(std::vector<uint64_t>& heap, uint64_t seq) {
  heap.push_back(seq);
  std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
}

uint64_t popMark(std::vector<uint64_t>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
  const uint64_t seq = heap.back();
  heap.pop_back();
  return seq;
}

// The place of the context with creation number seq, or contexts.size() when it is gone.
// The list is in creation order, so the numbers are sorted.
size_t findContext(const std::vector<ExecContext*>& contexts, uint64_t seq) {
  auto it = std::lower_bound(contexts.begin(), contexts.end(), seq,
                             [](const ExecContext* context, uint64_t value) { return context->seq < value; });
  if (it == contexts.end() || (*it)->seq != seq) return contexts.size();
  return static_cast<size_t>(it - contexts.begin());
}

// A mark at or before the context being visited waits for the next pass, as a pass over
// every context would only see it then; any other joins the pass under way.
void mark(WEExecImpl& exec, uint64_t seq) {
  if (exec.passCursor != 0 && seq <= exec.passCursor) {
    exec.passDeferred.push_back(seq);
  } else {
    pushMark(exec.passPending, seq);
  }
}

void markAll(WEExecImpl& exec) {
  for (const ExecContext* context : exec.contexts) {
    mark(exec, context->seq);
    if (!context->execNode) exec.passEnded.push_back(context->seq);
  }
}

// The numbers told by other threads since the last look, turned into marks.
void absorbChanged(WEExecImpl& exec, std::vector<uint64_t>& scratch) {
  if (!exec.changedPending.exchange(false)) return;
  bool overflow = false;
  scratch.clear();
  {
    std::lock_guard<std::mutex> lock(exec.changedMutex);
    scratch.swap(exec.changedSeqs);
    overflow = exec.changedOverflow;
    exec.changedOverflow = false;
    exec.changedLimit = std::max(kMinChangedLimit, 4 * exec.contexts.size());
  }
  if (overflow) {
    markAll(exec);
    return;
  }
  for (uint64_t seq : scratch) mark(exec, seq);
}

// Whether a pass would act on the context: it is not stopped, stands on a node, and that
// node is skipped or not running.
bool mayAct(const ExecContext* context) {
  const WEExecNodeImpl* node = context->execNode;
  if (context->state == WE_CONTEXT_STOPPED || !node) return false;
  return node->jobNode->skipExec != 0 || node->getState() != WE_NODE_RUNNING;
}

// The pass's bounds: what was marked for it becomes its work, and what was marked during
// it at or before its cursor becomes the next pass's.
class PassScope {
 public:
  explicit PassScope(WEExecImpl& exec) : exec_(exec) {
    exec_.passCursor = 0;
    if (exec_.passVisitAll) {
      exec_.passVisitAll = false;
      exec_.passPending.clear();
      exec_.passEnded.clear();
      markAll(exec_);
    }
  }
  ~PassScope() {
    exec_.passCursor = 0;
    for (uint64_t seq : exec_.passDeferred) pushMark(exec_.passPending, seq);
    exec_.passDeferred.clear();
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

  // The next marked context in list order, or null when none is left.
  ExecContext* next() {
    for (;;) {
      absorbChanged(exec_, scratch_);
      if (exec_.passPending.empty()) return nullptr;
      const uint64_t seq = popMark(exec_.passPending);
      if (seq <= exec_.passCursor) continue;  // marked twice
      exec_.passCursor = seq;
      const size_t at = findContext(exec_.contexts, seq);
      if (at < exec_.contexts.size()) return exec_.contexts[at];
    }
  }

 private:
  WEExecImpl& exec_;
  std::vector<uint64_t> scratch_;
};

}  // namespace

void WEExecImpl::noteNodeChanged(const WEExecNodeImpl* node) {
  // A pass does nothing on a running node; the change that ends the run tells again.
  if (node->getState() == WE_NODE_RUNNING) return;
  const uint64_t seq = node->contextSeq.load();
  if (seq == 0) return;
  {
    std::lock_guard<std::mutex> lock(changedMutex);
    if (changedOverflow) {
      // Already dropped: the next pass looks at every context.
    } else if (changedSeqs.size() >= changedLimit) {
      changedOverflow = true;
    } else {
      changedSeqs.push_back(seq);
    }
  }
  changedPending.store(true);
}

void WEExecImpl::noteContextChanged(const ExecContext* context) {
  const bool between = passCursor == 0;
  if (context->execNode) {
    mark(*this, context->seq);
  } else {
    passEnded.push_back(context->seq);
  }
  // Between passes hosts may change contexts any number of times: bounded here.
  const size_t bound = 4 * contexts.size() + kMarkSlack;
  if (between && (passPending.size() > bound || passEnded.size() > bound)) {
    passPending.clear();
    passEnded.clear();
    passVisitAll = true;
  }
}

// ---- One pass

bool WEExecImpl::processContexts(WECallCtx* ctx) {
  PassScope pass(*this);
  bool moved = false;
  bool failed = false;
  // Contexts appended during the pass (a container's branches) are marked and visited too.
  while (!failed) {
    ExecContext* context = pass.next();
    if (!context) break;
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
          if (logEnabled(logger, 2)) {
            logPrintf(logger, 2, kSource, kLineSubmit, "%sSubmit %s(%d)", node->logPrefix().c_str(),
                      jobNode->name.c_str(), node->instance);
          }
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
    // A context the next pass would act on again (its node did not go running) stays
    // marked, whatever told or did not tell its change.
    if (!failed && mayAct(context)) mark(*this, context->seq);
  }

  if (failed) {
    cancelAllContexts(ctx);
    return false;
  }

  // Contexts that left the flow end in list order: each counts its container down, then
  // all of them leave the list in one sweep from the first, which keeps the others' order.
  std::vector<size_t> ended;
  while (!passEnded.empty()) {
    std::sort(passEnded.begin(), passEnded.end());
    passEnded.erase(std::unique(passEnded.begin(), passEnded.end()), passEnded.end());
    ended.clear();
    for (uint64_t seq : passEnded) {
      const size_t at = findContext(contexts, seq);
      if (at < contexts.size() && !contexts[at]->execNode) ended.push_back(at);
    }
    // A count-down below may end more (a callback may cancel): the loop takes those next.
    passEnded.clear();
    if (ended.empty()) break;
    for (size_t at : ended) {
      ExecContext* context = contexts[at];
      context->countDownContainer();
      for (auto it = runningContainers.begin(); it != runningContainers.end(); ++it) {
        if (it->second == context) {
          runningContainers.erase(it);
          break;
        }
      }
    }
    size_t kept = ended.front();
    for (size_t k = 0; k < ended.size(); ++k) {
      delete contexts[ended[k]];
      const size_t stop = k + 1 < ended.size() ? ended[k + 1] : contexts.size();
      for (size_t i = ended[k] + 1; i < stop; ++i) contexts[kept++] = contexts[i];
    }
    contexts.resize(kept);
  }
  return true;
}

void WEExecImpl::cancelAllContexts(WECallCtx* ctx) {
  logPrintf(logger, 2, kSource, kLineCancelAll, "%sCancel all running nodes due to error", logPrefix().c_str());
  for (size_t i = 0; i < contexts.size(); ++i) {
    ExecContext* context = contexts[i];
    if (!context->execNode) continue;
    if (context->execNode->getState() == WE_NODE_RUNNING) context->execNode->cancel();
    context->countDownContainer();
  }
  removeAllContextsImpl(ctx);
}

bool WEExecImpl::onlyWedgedContextsLeft() {
  if ((koAtomGet(&runningNodeTasks) & ~kRunFinishedBit) != 0) return false;
  for (const ExecContext* context : contexts) {
    if (context->execNode && context->execNode->getState() != WE_NODE_RUNNING) return false;
  }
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
    if (logEnabled(logger, 2)) {
      logPrintf(logger, 2, kSource, kLineKill, "%sKill context on node %s(%d)", node->logPrefix().c_str(),
                jobNode->name.c_str(), node->instance);
    }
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
    if (logEnabled(logger, 2)) {
      logPrintf(logger, 2, kSource, kLineEmptySlot, "%sNode %s(%d) moves to empty slot %d. Kill context.",
                node->logPrefix().c_str(), jobNode->name.c_str(), node->instance, slot);
    }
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
  if (logEnabled(logger, 2)) {
    logPrintf(logger, 2, kSource, kLineSetCallbacks, "%sSetting exec node callbacks", node->logPrefix().c_str());
  }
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

  if (nodeStartCallback) {
    // Its answer is ignored; a throw keeps the node from starting and fails it with the text.
    WECallCtx thrown;
    try {
      nodeStartCallback->onNodeStart(static_cast<WEExecNodePE*>(node));
    } catch (...) {
      reportCurrentException(&thrown);
    }
    if (thrown.errorFlag) {
      node->setErrorMessage(thrown.getErrorText());
      node->completeNode(false, 0);
      return true;
    }
  }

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
