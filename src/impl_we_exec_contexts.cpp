// The execution's contexts: making them, putting one on a node from outside, the test
// that a node is free of flows, and their removal.
#include <algorithm>
#include <new>

#include <kocore/kob_assert.h>
#include <kocore/kob_message.h>

#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr int kLineNodeActive = 1023;
constexpr int kLineRemoveAssigned = 1133;
constexpr int kLineRemoveMissing = 1143;

constexpr const char* kTextRemoveAssigned = "removed context with an assigned node";
constexpr const char* kTextRemoveMissing = "attempted to remove a context that didn't exist";
// Not catalog entries: a node handed in from elsewhere is refused before any rule runs.
constexpr const char* kTextNoNode = "no job node was given";
constexpr const char* kTextOtherJob = "the job node belongs to another job";
constexpr const char* kTextNoContext = "the execution context could not be made";

// The node behind a WEJobNode of this execution's job, or null with the reason in ctx.
WEJobNodeImpl* ownNode(WECallCtx* ctx, const WEJobImpl* job, WEJobNode* node) {
  if (!node) {
    if (ctx) ctx->setError(KobString(kTextNoNode));
    return nullptr;
  }
  // Every WEJobNode the library hands out is one of these.
  auto* impl = static_cast<WEJobNodeImpl*>(node);
  if (impl->job != job) {
    if (ctx) ctx->setError(KobString(kTextOtherJob));
    return nullptr;
  }
  return impl;
}

// own and the branches it made, at any depth.
bool isOwnFlow(const ExecContext* context, const ExecContext* own) {
  for (; own && context; context = context->parent) {
    if (context == own) return true;
  }
  return false;
}

bool holdsContext(const WEJobNodeImpl* node, const ExecContext* own) {
  return std::any_of(node->execNodes.begin(), node->execNodes.end(), [own](const WEExecNodeImpl* instance) {
    return instance && instance->context && !isOwnFlow(instance->context, own);
  });
}

}  // namespace

// ---- Slots 2 to 4: the busy token, then the job lock

bool WEExecImpl::addNodeContext(WECallCtx* ctx, WEJobNode* node, int moveType, int childMoveType) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* target = ownNode(ctx, job, node);
    return target && addNodeContextImpl(ctx, target, moveType, childMoveType);
  });
}

bool WEExecImpl::checkNodeNotActive(WECallCtx* ctx, WEJobNode* node) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* target = ownNode(ctx, job, node);
    return target && checkNodeNotActiveImpl(ctx, target);
  });
}

bool WEExecImpl::removeAllContexts(WECallCtx* ctx) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return removeAllContextsImpl(ctx);
  });
}

// ---- Bodies

ExecContext* WEExecImpl::newContext(ExecContext* parent, WEExecNodeImpl* containerNode, int moveType,
                                    int childMoveType) {
  // A context never exists outside the list that owns it: one the list has no room for
  // goes again at once.
  ExecContext* context = nullptr;
  try {
    context = new ExecContext(parent, containerNode, moveType, childMoveType);
    contexts.push_back(context);
  } catch (const std::bad_alloc&) {
    delete context;
    return nullptr;
  }
  return context;
}

bool WEExecImpl::addNodeContextImpl(WECallCtx* ctx, WEJobNodeImpl* node, int moveType, int childMoveType) {
  if (!checkNodeNotActiveImpl(ctx, node)) return false;
  ExecContext* context = newContext(nullptr, nullptr, moveType, childMoveType);
  if (!context) {
    if (ctx) ctx->setError(KobString(kTextNoContext));
    return false;
  }
  if (!node->ensureExecNodes(this, ctx, 1) || node->execNodes.empty()) {
    removeContext(context);
    return false;
  }
  KobString error;
  if (!context->moveToNode(stateFile, node->execNodes[0], error)) {
    if (ctx) ctx->setError(error);
    removeContext(context);
    return false;
  }
  return true;
}

bool WEExecImpl::checkNodeNotActiveImpl(WECallCtx* ctx, WEJobNodeImpl* node) {
  job->clearReachMarks();
  if (!isNodeActive(node, true, true)) return true;
  return execFail(ctx, kMsgNodeActive, kLineNodeActive);
}

bool WEExecImpl::isNodeActive(WEJobNodeImpl* start, bool up, bool down, const ExecContext* own) {
  // Iterative, so that any length of chain is fine: each entry carries the directions it
  // is searched in. A node is searched once per walk (the first way that reaches it).
  struct Step {
    WEJobNodeImpl* node;
    bool up;
    bool down;
  };
  std::vector<Step> pending{{start, up, down}};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    WEJobNodeImpl* node = step.node;
    if (!node || node->isReached()) continue;
    node->markReached();
    if (holdsContext(node, own)) return true;
    // Pushed in reverse so that they are searched in the order named: down before up,
    // children before subnodes, the container before the previous nodes.
    if (step.up) {
      for (auto it = node->previous.rbegin(); it != node->previous.rend(); ++it) {
        pending.push_back({*it, true, false});
      }
      pending.push_back({node->container, true, false});
    }
    if (step.down) {
      for (auto it = node->subnodes.rbegin(); it != node->subnodes.rend(); ++it) {
        pending.push_back({it->node, false, true});
      }
      for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
        pending.push_back({*it, false, true});
      }
    }
  }
  return false;
}

bool WEExecImpl::removeAllContextsImpl(WECallCtx* /*ctx*/) {
  // Detached and destroyed in list order, then the list is emptied once. A file that
  // refuses a delete keeps its row; the context goes all the same (its node's link is
  // cleared with it).
  const std::deque<ExecContext*> removed = std::move(contexts);
  contexts.clear();
  for (ExecContext* context : removed) {
    KobString error;
    context->moveToNode(stateFile, nullptr, error);
    forgetRunningContainer(context);
    if (context->execNode) kobAssertFailure(kTextRemoveAssigned, kSource, kLineRemoveAssigned);
  }
  // Children before their parents would each erase themselves from a parent's list: the
  // links are dropped first, as every context goes.
  for (ExecContext* context : removed) {
    context->parent = nullptr;
    context->children.clear();
  }
  for (ExecContext* context : removed) delete context;
  return true;
}

void WEExecImpl::forgetRunningContainer(const ExecContext* context) {
  if (runningContainers.empty()) return;
  // A running container's entry is keyed by the instance its context stands on.
  if (context->execNode) {
    auto it = runningContainers.find(context->execNode);
    if (it != runningContainers.end() && it->second == context) {
      runningContainers.erase(it);
      return;
    }
  }
  for (auto it = runningContainers.begin(); it != runningContainers.end(); ++it) {
    if (it->second == context) {
      runningContainers.erase(it);
      return;
    }
  }
}

bool WEExecImpl::removeContext(ExecContext* context) {
  forgetRunningContainer(context);
  auto it = std::find(contexts.begin(), contexts.end(), context);
  if (it == contexts.end()) {
    kobAssertFailure(kTextRemoveMissing, kSource, kLineRemoveMissing);
    return false;
  }
  if (context->execNode) kobAssertFailure(kTextRemoveAssigned, kSource, kLineRemoveAssigned);
  contexts.erase(it);
  delete context;
  return true;
}
