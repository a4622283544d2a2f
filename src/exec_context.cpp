// Execution contexts: their links, their state and move types, the stop rules, the
// container countdown and the moves with their execution-pointer rows.
#include "exec_context.h"

#include <algorithm>
#include <atomic>

#include <kocore/kob_assert.h>

#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr const char* kContextCount = "CONTEXT_COUNT";
constexpr const char* kTextRecordFailed = "failed to update exec ptr state";
constexpr const char* kTextBadCount = "container CONTEXT_COUNT is not a number";

KobString nodeName(const WEExecNodeImpl* node) { return node->jobNode->getNameNoLock(); }

// The run name keys the rows of the job that owns the node (a sub-job's rows share the
// parent's file).
KobString runName(const WEExecNodeImpl* node) { return node->jobNode->job->getRunName(); }

// Process-wide, so that numbers stay rising across executions and restores.
std::atomic<uint64_t> nextSeq{1};

}  // namespace

ExecContext::ExecContext(ExecContext* parentContext, WEExecNodeImpl* container, int newMoveType, int newChildMoveType)
    : seq(nextSeq.fetch_add(1, std::memory_order_relaxed)),
      parent(parentContext),
      containerNode(container),
      moveType(static_cast<WEMoveType>(newMoveType)),
      childMoveType(static_cast<WEMoveType>(newChildMoveType)) {
  if (parent) parent->children.push_back(this);
}

ExecContext::~ExecContext() {
  if (parent) {
    auto& siblings = parent->children;
    if (!siblings.empty() && siblings.front() == this) {
      siblings.pop_front();
    } else {
      auto it = std::find(siblings.begin(), siblings.end(), this);
      if (it != siblings.end()) siblings.erase(it);
    }
  }
  for (ExecContext* child : children) child->parent = nullptr;
  if (execNode && execNode->context == this) execNode->context = nullptr;
}

void ExecContext::record(int line) {
  if (!stateFile || !execNode) return;
  KobString error;
  const int rc = stateFile->updateExecPtrState(&error, runName(execNode), nodeName(execNode), execNode->instance, state,
                                               moveType, childMoveType);
  if (rc != 0) kobAssertFailure(kTextRecordFailed, kSource, line);
}

void ExecContext::setState(int newState) {
  if (execNode) {
    if (newState == WE_CONTEXT_ACTIVE && !onRestoredEnd) execNode->resetNode();
    if (newState == WE_CONTEXT_STOPPED) execNode->setExecState(WE_NODE_BREAKPOINT, KobString(""));
  }
  state = static_cast<WEContextState>(newState);
  record(kLineState);
  // Started, stopped or resumed: the next pass looks at it again.
  if (execNode) execNode->exec->noteContextChanged(this);
}

void ExecContext::setMoveType(int newMoveType) {
  moveType = static_cast<WEMoveType>(newMoveType);
  record(kLineMoveType);
}

void ExecContext::setChildMoveType(int newMoveType) {
  childMoveType = static_cast<WEMoveType>(newMoveType);
  record(kLineChildMoveType);
}

bool ExecContext::stopAtBreakpoint() {
  if (!execNode || onRestoredEnd) return false;
  if (nodeName(execNode).compare(WEJobImpl::kRootNodeName, true) == 0) return false;
  const bool stepStop = moveType == WE_MOVE_SINGLE_STEP && execNode->jobNode->skipExec == 0;
  if (!execNode->isBreakpoint() && !stepStop) return false;
  setState(WE_CONTEXT_STOPPED);
  return true;
}

void ExecContext::countDownContainer() {
  if (!containerNode) return;
  WPExecNode* container = containerNode;
  int type = 0;
  bool isPublic = false;
  bool ok = false;
  const int count = container->getVariable(KobString(kContextCount), &type, &isPublic).toInt(&ok);
  // The container wrote the count when it made its children: anything else is a fault
  // elsewhere, and the container is then left to the run's end rather than completed.
  if (!ok) kobAssertFailure(kTextBadCount, kSource, kLineCountDown);
  KobString next;
  next.assign(count - 1);
  container->setVariable(KobString(kContextCount), next, 0, true, false);
  if (ok && count == 1) containerNode->completeNode(true, 0);
}

bool ExecContext::moveToNode(WorkflowState* file, WEExecNodeImpl* node, KobString& errorText) {
  stateFile = file;
  if (node == execNode) return true;
  if (node && node->context && node->context != this) {
    // One instance carries at most one flow; the state file refuses this too, and
    // without one the other context's link would be lost.
    errorText =
        kobStringFormat("New exec ptr for node ID %s(%d) already exists", nodeName(node).c_str(), node->instance);
    return false;
  }
  if (stateFile) {
    KobString error;
    int rc = 0;
    if (execNode && node) {
      rc = stateFile->moveExecPtr(&error, runName(execNode), nodeName(execNode), execNode->instance, nodeName(node),
                                  node->instance);
    } else if (execNode) {
      rc = stateFile->deleteExecPtr(&error, runName(execNode), nodeName(execNode), execNode->instance);
    } else {
      const KobString containerName = containerNode ? nodeName(containerNode) : KobString("");
      const int containerInstance = containerNode ? containerNode->instance : 0;
      rc = stateFile->addExecPtr(&error, runName(node), nodeName(node), node->instance, containerName,
                                 containerInstance, state, moveType, childMoveType);
    }
    if (rc != 0) {
      errorText = error;
      return false;
    }
  }
  WEExecImpl* exec = node ? node->exec : execNode ? execNode->exec : nullptr;
  onRestoredEnd = false;
  if (execNode) execNode->context = nullptr;
  execNode = node;
  if (node) {
    node->context = this;
    node->contextSeq.store(seq);
  }
  // Moved on (the next pass may start the node) or left the flow (the pass ends it).
  if (exec) exec->noteContextChanged(this);
  return true;
}
