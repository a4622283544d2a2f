// The scheduler's passes: starting the nodes contexts stand on, the error behaviours of
// failed nodes, moving contexts along links, and the end of contexts that left the flow.
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include <kocore/kob_assert.h>
#include <kocore/kob_message.h>
#include <kowf/log.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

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
size_t findContext(const std::deque<ExecContext*>& contexts, uint64_t seq) {
  auto it = std::lower_bound(contexts.begin(), contexts.end(), seq,
                             [](const ExecContext* context, uint64_t value) { return context->seq < value; });
  if (it == contexts.end() || (*it)->seq != seq) return contexts.size();
  return static_cast<size_t>(it - contexts.begin());
}

// Erases the entries at the sorted positions `at` in one sweep, keeping the others' order.
// The survivors on the shorter side of the erased ones move: branches ending near the front
// of a long list move only the few before them.
void eraseSorted(std::deque<ExecContext*>& list, const std::vector<size_t>& at) {
  if (at.empty()) return;
  const size_t removed = at.size();
  const size_t movedUp = list.size() - at.front() - removed;  // survivors after the first erased
  const size_t movedDown = at.back() + 1 - removed;           // survivors before the last erased
  if (movedUp <= movedDown) {
    size_t kept = at.front();
    for (size_t k = 0; k < removed; ++k) {
      const size_t stop = k + 1 < removed ? at[k + 1] : list.size();
      for (size_t i = at[k] + 1; i < stop; ++i) list[kept++] = list[i];
    }
    list.resize(kept);
    return;
  }
  size_t write = at.back();
  for (size_t k = removed; k-- > 0;) {
    const size_t start = k > 0 ? at[k - 1] + 1 : 0;
    for (size_t i = at[k]; i-- > start;) list[write--] = list[i];
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(removed));
}

// A mark at or before the context being visited waits for the next round, as a pass over
// every context would only see it then; any other joins the round under way. The context
// under its visit needs none: the visit itself looks at it again after every step.
void mark(WEExecImpl& exec, uint64_t seq) {
  if (seq == exec.passVisiting) return;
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

// The run thread's execution while it is in a pass: the state changes it makes there are
// taken up by the pass itself and need no wake-up.
thread_local const WEExecImpl* passingExec = nullptr;

// The pass's bounds: what was marked for it becomes its work, and what was marked during a
// round at or before its cursor becomes the next round's.
class PassScope {
 public:
  explicit PassScope(WEExecImpl& exec) : exec_(exec), outer_(passingExec) {
    passingExec = &exec_;
    exec_.passCursor = 0;
    if (exec_.passVisitAll) {
      exec_.passVisitAll = false;
      exec_.passPending.clear();
      exec_.passEnded.clear();
      markAll(exec_);
    }
  }
  ~PassScope() {
    endRound();
    exec_.passVisiting = 0;
    passingExec = outer_;
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

  // Ends a round: what it deferred becomes the next one's work. True when there is any.
  bool endRound() {
    exec_.passCursor = 0;
    for (uint64_t seq : exec_.passDeferred) pushMark(exec_.passPending, seq);
    exec_.passDeferred.clear();
    return !exec_.passPending.empty() || exec_.changedPending.load();
  }

  // The next marked context in list order, or null when none is left in this round.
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
  const WEExecImpl* outer_;
  std::vector<uint64_t> scratch_;
};

// The context under its visit: changes made to it meanwhile need no mark.
class VisitScope {
 public:
  VisitScope(WEExecImpl& exec, const ExecContext* context) : exec_(exec) { exec_.passVisiting = context->seq; }
  ~VisitScope() { exec_.passVisiting = 0; }
  VisitScope(const VisitScope&) = delete;
  VisitScope& operator=(const VisitScope&) = delete;

 private:
  WEExecImpl& exec_;
};

}  // namespace

void WEExecImpl::nodeChanged(const WEExecNodeImpl* node) {
  if (passingExec == this) {
    // The run thread's own change during a pass: that pass takes it up, and the visit
    // under way looks at its own context again anyway.
    if (passVisiting == 0 || node->contextSeq.load() != passVisiting) noteNodeChanged(node);
    return;
  }
  noteNodeChanged(node);  // before the wake-up, so the pass it causes sees it
  koEventPost(wakeUpEvent, 0);
}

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

namespace {

// Rounds one pass may make over what its own steps changed before it leaves the rest to
// the run loop's next pass.
constexpr int kMaxRounds = 16;

// What one step on a context asks of the pass.
enum class Step {
  kNothing,    // the node runs (or waits): nothing to do until it changes
  kMove,       // move the context on
  kCancelAll,  // the run must end: cancel every running node
  kStop,       // a node stopped under an active context: the pass ends failed
};

void killAtTerminateBreakpoint(WEExecImpl& exec, WEExecNodeImpl* node, ExecContext* context, int line) {
  if (!node->hasTerminateBreakpoint()) return;
  KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, line, "%sTerminate breakpoint set on node (%s), killing context",
           node->logPrefix().c_str(), node->jobNode->name.c_str());
  context->setMoveType(WE_MOVE_KILL);
}

// State 0: the node is submitted.
Step submitIdleNode(WEExecImpl& exec, WECallCtx* ctx, ExecContext* context, WEExecNodeImpl* node) {
  const WEJobNodeImpl* jobNode = node->jobNode;
  KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, kLineSubmit, "%sSubmit %s(%d)", node->logPrefix().c_str(),
           jobNode->name.c_str(), node->instance);
  if (!exec.startNode(context, ctx)) {
    KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, kLineSubmitNodeFailed, "%sSubmit node %s failed: %s",
             node->logPrefix().c_str(), jobNode->name.c_str(), ctx ? ctx->getErrorText().c_str() : "");
    return Step::kCancelAll;
  }
  // A container that ended at once may have moved or detached its context.
  if (context->execNode == node) exec.addRunningContainer(context);
  return Step::kNothing;
}

// State 3: the error behaviour of the failed node decides.
Step applyErrorBehavior(WEExecImpl& exec, WECallCtx* ctx, ExecContext* context, WEExecNodeImpl* node) {
  const WEJobNodeImpl* jobNode = node->jobNode;
  const KobString error = node->getErrorText();
  killAtTerminateBreakpoint(exec, node, context, kLineTerminateBreakpointFailed);
  const int behavior = errorBehavior(exec.job, jobNode);
  if (behavior == kBehaviorIgnore) {
    KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, kLineIgnoreError, "%sIgnoring error in node %s(%d)",
             node->logPrefix().c_str(), jobNode->name.c_str(), node->instance);
    return Step::kMove;
  }
  if (behavior == kBehaviorKill) {
    KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, kLineAbortContext, "%sAborting context with error on node %s(%d)",
             node->logPrefix().c_str(), jobNode->name.c_str(), node->instance);
    context->setMoveType(WE_MOVE_KILL);
    return Step::kMove;
  }
  KOWF_LOG(exec.logger, 2, WEExecImpl::kSource, kLineTerminating, "%sTerminating due to error in node %s(%d) - %s",
           node->logPrefix().c_str(), jobNode->name.c_str(), node->instance, error.c_str());
  execFail(ctx, WEExecImpl::kMsgNodeFailed, kLineNodeFailedMessage, {jobNode->name, node->instance, error});
  return Step::kCancelAll;
}

// One step on a context that stands on a node, by that node's state.
Step stepContext(WEExecImpl& exec, WECallCtx* ctx, ExecContext* context) {
  WEExecNodeImpl* node = context->execNode;
  if (node->jobNode->skipExec != 0) return Step::kMove;
  switch (node->getState()) {
    case WE_NODE_IDLE:
      return submitIdleNode(exec, ctx, context, node);
    case WE_NODE_RUNNING:
      return Step::kNothing;
    case WE_NODE_COMPLETED:
      killAtTerminateBreakpoint(exec, node, context, kLineTerminateBreakpoint);
      return Step::kMove;
    case WE_NODE_FAILED:
      return applyErrorBehavior(exec, ctx, context, node);
    default:
      // Stopped at a breakpoint while its context is active: nothing can move it on.
      return Step::kStop;
  }
}

}  // namespace

WEExecImpl::VisitResult WEExecImpl::visitContext(WECallCtx* ctx, ExecContext* context) {
  if (context->state == WE_CONTEXT_STOPPED || !context->execNode) return VisitResult::kDone;
  VisitScope visit(*this, context);
  Step step = stepContext(*this, ctx, context);
  if (step == Step::kMove) {
    if (!moveContext(ctx, context)) return VisitResult::kCancelAll;
    // The node the move reached starts in the same visit: a chain costs one pass per
    // node, and no wake-up of this thread lies between a move and the next start.
    const WEExecNodeImpl* next = context->execNode;
    if (next && context->state != WE_CONTEXT_STOPPED && next->jobNode->skipExec == 0 &&
        next->getState() == WE_NODE_IDLE) {
      step = stepContext(*this, ctx, context);
    }
  }
  if (step == Step::kCancelAll) return VisitResult::kCancelAll;
  if (step == Step::kStop) return VisitResult::kStop;
  // Still able to act (a node that ended within its start, a skipped one): the next round
  // takes it up, as the next pass over every context would.
  if (mayAct(context)) passDeferred.push_back(context->seq);
  return VisitResult::kDone;
}

void WEExecImpl::endLeftContexts() {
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
      forgetRunningContainer(context);
    }
    for (size_t at : ended) delete contexts[at];
    eraseSorted(contexts, ended);
  }
}

bool WEExecImpl::serveEventSinks(WECallCtx* ctx) {
  const WEExecImpl* outer = passingExec;
  passingExec = this;
  bool received = false;
  try {
    received = processEventSinks(ctx);
  } catch (...) {
    passingExec = outer;
    throw;
  }
  passingExec = outer;
  return received;
}

bool WEExecImpl::processContexts(WECallCtx* ctx) {
  PassScope pass(*this);
  // Rounds: phase 1 over the marked contexts in list order (with the contexts appended
  // meanwhile, a container's branches), then phase 2 ends the contexts that left the flow.
  // What the rounds' own changes leave to do (a container completed by its last branch)
  // is done by the next round, not by a wake-up of this thread.
  for (int round = 0; round < kMaxRounds; ++round) {
    while (ExecContext* context = pass.next()) {
      const VisitResult result = visitContext(ctx, context);
      if (result == VisitResult::kStop) return false;
      if (result == VisitResult::kCancelAll) {
        cancelAllContexts(ctx);
        return false;
      }
    }
    endLeftContexts();
    if (!pass.endRound()) return true;
  }
  // Work is left after the last round: the run loop looks again at once.
  koEventPost(wakeUpEvent, 3);
  return true;
}

void WEExecImpl::cancelAllContexts(WECallCtx* ctx) {
  KOWF_LOG(logger, 2, kSource, kLineCancelAll, "%sCancel all running nodes due to error", logPrefix().c_str());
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
    KOWF_LOG(logger, 2, kSource, kLineSkip, "%sSkip node %s(%d) (slot 0)", node->logPrefix().c_str(),
             jobNode->name.c_str(), node->instance);
    node->setExecState(WE_NODE_SKIPPED, KobString(""));
  } else {
    slot = node->getChildSlotValue();
  }

  if (context->moveType == WE_MOVE_KILL) {
    KOWF_LOG(logger, 2, kSource, kLineKill, "%sKill context on node %s(%d)", node->logPrefix().c_str(),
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
      forgetRunningContainer(context);
      WEJobNodeImpl* next = link->node;
      const int required = jobNode->requiredExecNodeCount;
      const int count = required > node->instance ? required : node->instance + 1;
      if (!next->ensureExecNodes(this, ctx, count)) return false;
      next->requiredExecNodeCount = required;
      KOWF_LOG(logger, 1, kSource, kLineMove, "Move context on node %s", jobNode->name.c_str());
      WEExecNodeImpl* target = next->execNodes[static_cast<size_t>(node->instance)];
      KobString error;
      if (!context->moveToNode(stateFile, target, error)) {
        if (ctx) ctx->setError(error);
        kobAssertFailure("failed to set context node", kSource, kLineMoveFailed);
        return false;
      }
      KOWF_LOG(logger, 1, kSource, kLineMoved, "Context has moved from %s to %s", jobNode->name.c_str(),
               next->name.c_str());
      if (!context->stopAtBreakpoint()) context->setState(WE_CONTEXT_ACTIVE);
      return true;
    }
    KOWF_LOG(logger, 2, kSource, kLineEmptySlot, "%sNode %s(%d) moves to empty slot %d. Kill context.",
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
  KOWF_LOG(logger, 2, kSource, kLineSetCallbacks, "%sSetting exec node callbacks", node->logPrefix().c_str());
  node->copyCallbacksFromJobNode();

  // The start texts are made once; the completion processing sets them again from here.
  np_stamp_current(&node->startStamp);
  node->startTix = WEExecNodeImpl::stampText(node->startStamp);
  node->clearSetMarks();
  node->startTime = KobDate::now().asString(true);

  node->startVariables();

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
    KOWF_LOG(logger, 2, kSource, kLineSubmitFailed, "%ssubmit failed: %s", node->logPrefix().c_str(),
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
