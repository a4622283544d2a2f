// Restoring an execution from a state file: its state, job variables, node instances,
// events and contexts, replayed with recording suspended so that nothing is written back.
//
// The file is read under its own lock, one read at a time, into local rows; the rows are
// applied afterwards without that lock (applying them tells callbacks and takes node
// locks, which come before the state lock). Every value from the file that picks an
// instance, a state or a move type is checked before use.
#include <new>
#include <set>
#include <string>
#include <vector>

#include "exec_context.h"
#include "impl_shared.h"
#include "impl_we_event.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "not_available.h"
#include "wf_state.h"

namespace {

constexpr int kMsgNoStateObject = 444;
constexpr int kMsgCannotOpen = 1597;  // {1}: the state's text
constexpr int kLineNoStateObject = 3834;
constexpr int kLineOpen = 3839;
constexpr int kLineNoManager = 3850;
constexpr int kLineNoContext = 4207;
constexpr int kLineNoEvent = 4180;
constexpr int kLineRestoreMemory = 3860;

constexpr const char* kRootRunName = "[ROOT]";
constexpr const char* kReservedPrefix = "__WFS_";
constexpr const char* kVarJobDocument = "__WFS_JOB__";
constexpr const char* kTypeJob = "JOB";
constexpr int kUseVariable = 0;
constexpr int kUsePublic = 1;
constexpr int kUseInput = 2;
constexpr int kUseState = 3;

// More instances than any run makes: a larger number in a file would only allocate.
constexpr int kMaxRestoredInstances = 1 << 20;

// A failed read: the state's own text, or a plain one when the state gave none.
bool readFailed(WECallCtx* ctx, WorkflowState* state, const KobString& what) {
  KobString text = state->getErrorText();
  if (text.isEmpty()) text = KobString("the state file could not be read: ") + what;
  if (ctx) ctx->setError(text);
  return false;
}

bool corrupt(WECallCtx* ctx, const KobString& text) {
  if (ctx) ctx->setError(KobString("the state file is damaged: ") + text);
  return false;
}

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

bool isRootName(const KobString& name) { return name.compare(WEJobImpl::kRootNodeName, true) == 0; }

// The instance of the named node (the root for "__TLF"); null with the reason in ctx.
WEExecNodeImpl* instanceOf(WECallCtx* ctx, WEJobImpl* job, const KobString& name, int instance) {
  WEJobNodeImpl* node = isRootName(name) ? job->rootNode : job->findNode(ctx, name);
  if (!node) {
    if (ctx && !ctx->errorFlag) ctx->setError(KobString("the job has no node '") + name + "'");
    return nullptr;
  }
  if (instance < 0 || static_cast<size_t>(instance) >= node->execNodes.size()) {
    corrupt(ctx, kobStringFormat("an execution pointer names instance %d of node '%s', which never started",
                                 instance, name.c_str()));
    return nullptr;
  }
  return node->execNodes[static_cast<size_t>(instance)];
}

// Whether node runs inside a FORKLOOP: one encloses it, or the head of its chain of links,
// or a container of those. Only a FORKLOOP's branches run instances other than 0.
bool insideForkLoop(const WEJobNodeImpl* node) {
  std::vector<const WEJobNodeImpl*> pending{node};
  std::set<const WEJobNodeImpl*> seen{node};
  while (!pending.empty()) {
    const WEJobNodeImpl* current = pending.back();
    pending.pop_back();
    if (current->container && current->container->isForkLoop()) return true;
    auto visit = [&](const WEJobNodeImpl* next) {
      if (next && seen.insert(next).second) pending.push_back(next);
    };
    visit(current->container);
    for (const WEJobNodeImpl* before : current->previous) visit(before);
  }
  return false;
}

// A container counts down its branches as they end and completes at none (the count is
// its "CONTEXT_COUNT" value): a count other than the number of branches restored under
// the container's context would leave it waiting for ever, or count it down past 0.
bool checkBranchCounts(WECallCtx* ctx, const WEJobNodeImpl* node) {
  if (!node->isContainerType()) return true;
  for (WEExecNodeImpl* instance : node->execNodes) {
    int type = 0;
    bool isPublic = false;
    bool ok = false;
    const int count = instance->getVariable(KobString("CONTEXT_COUNT"), &type, &isPublic).toInt(&ok);
    const size_t branches = instance->context ? instance->context->children.size() : 0;
    if (branches == 0 && (!ok || count <= 0)) continue;
    if (!ok || count < 0 || static_cast<size_t>(count) != branches) {
      return corrupt(ctx, kobStringFormat("%s(%d) counts %s branches, but %zu are recorded", node->name.c_str(),
                                          instance->instance, ok ? std::to_string(count).c_str() : "no", branches));
    }
  }
  return true;
}

}  // namespace

// ---- Slot 29

bool WEExecImpl::loadSnapshot(WECallCtx* ctx, const KobString& path, int flags) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return loadSnapshotImpl(ctx, path, flags);
  });
}

// ---- Bodies

bool WEExecImpl::loadSnapshotImpl(WECallCtx* ctx, const KobString& path, int flags) {
  detachStateFile(false);
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;

  auto* state = new (std::nothrow) WorkflowState();
  if (!state) return execFail(ctx, kMsgNoStateObject, kLineNoStateObject);
  KobString error;
  if (state->open(&error, path, &job->id) != 0) {
    delete state;
    return execFail(ctx, kMsgCannotOpen, kLineOpen, {error});
  }
  stateFile = state;
  stateFileBorrowed = false;
  lastStatePath = path;

  workTableManager = createWorkTableManager(state->getStateId(), kobParsePath(path));
  if (!workTableManager) {
    detachStateFile(false);
    return execFail(ctx, kMsgNoMemory, kLineNoManager, {"WorkTable Manager"});
  }

  state->suspendRecording();
  bool restored = false;
  try {
    restored = restoreFromStateFile(ctx, KobString(kRootRunName), flags);
  } catch (...) {
    // Out of memory part-way: undone below like any other failure.
    execFail(ctx, kMsgNoMemory, kLineRestoreMemory, {"restored run"});
  }
  if (restored) {
    state->resumeRecording();
    return true;
  }
  // Nothing half-made stays: the reset runs while the file is still attached (and
  // silenced), so the rows it would delete and the work tables the file owns are kept.
  WECallCtx ignored;
  resetExecution(&ignored);
  eventDispatch.reset();
  detachStateFile(false);
  return false;
}

bool WEExecImpl::restoreFromStateFile(WECallCtx* ctx, const KobString& runName, int /*flags*/) {
  WorkflowState* file = stateFile;
  if (!file) return ctx ? ctx->fail(KobString("State file not loaded")) : false;
  if (!resetExecution(ctx)) return false;
  // The restored events replace whatever the store held.
  eventDispatch.reset();

  // ---- The execution state
  {
    KobString stateText;
    KobString errorText;
    KobString error;
    if (file->getJobVar(&error, runName, KobString(kVarState), stateText, nullptr) != 0 ||
        file->getJobVar(&error, runName, KobString(kVarStateError), errorText, nullptr) != 0) {
      if (error.isEmpty()) error = KobString("the state file holds no execution state for run '") + runName + "'";
      return ctx ? ctx->fail(error) : false;
    }
    bool ok = false;
    const int state = stateText.toInt(&ok);
    if (!ok || !inRange(state, WE_EXEC_IDLE, WE_EXEC_CANCELLED)) {
      return corrupt(ctx, kobStringFormat("unknown execution state '%s' of run '%s'", stateText.c_str(),
                                          runName.c_str()));
    }
    if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) snapshotLoaded = true;
    WECallCtx ignored;
    setExecState(state, &errorText, &ignored);
  }

  // ---- Job-level variables (the engine's own "__WFS_" rows are not variables)
  {
    std::vector<StateJobVarRow> rows;
    KobString error;
    if (file->loadJobVars(&error, runName, rows) != 0) return ctx ? ctx->fail(error) : false;
    for (const StateJobVarRow& row : rows) {
      if (row.key.left(6).compare(kReservedPrefix, true) == 0) continue;
      WECallCtx ignored;
      setJobVariableImpl(&ignored, row.key, row.value, row.valueType, false, true);
    }
  }

  // ---- Node instances, the root first
  std::vector<WEJobNodeImpl*> nodes;
  if (job->rootNode) nodes.push_back(job->rootNode);
  nodes.insert(nodes.end(), job->nodes.begin(), job->nodes.end());
  for (WEJobNodeImpl* node : nodes) {
    int highest = 0;
    {
      KoLockGuard lock(file->getLock());
      if (file->getMaxStartedInstance(runName, node->name, highest) != 0) {
        return readFailed(ctx, file, KobString("the instances of node ") + node->name);
      }
    }
    if (!inRange(highest, 0, kMaxRestoredInstances - 1)) {
      return corrupt(ctx, kobStringFormat("node '%s' has an instance number out of range (%d)", node->name.c_str(),
                                          highest));
    }
    // Checked before the instances are made: a number in a file would only allocate.
    if (highest > 0 && !insideForkLoop(node)) {
      return corrupt(ctx, kobStringFormat("node '%s' runs in no FORKLOOP, but its instance %d is recorded",
                                          node->name.c_str(), highest));
    }
    const int count = highest + 1;
    if (!node->ensureExecNodes(this, ctx, count)) return false;

    for (int instance = 0; instance < count; ++instance) {
      std::vector<StateKeyRow> rows;
      int stampNumber = -1;
      int rc = 0;
      {
        KoLockGuard lock(file->getLock());
        rc = file->loadNodeKeys(runName, node->name, instance, rows, stampNumber);
        if (rc == 1) {
          return readFailed(ctx, file, kobStringFormat("the values of %s(%d)", node->name.c_str(), instance));
        }
        if (file->findLatestStamp(runName, node->name, instance, nullptr, nullptr, nullptr) == 1) {
          return readFailed(ctx, file, kobStringFormat("the stamps of %s(%d)", node->name.c_str(), instance));
        }
      }
      const bool stored = rc == 0;
      if (static_cast<size_t>(instance) >= node->execNodes.size() || !node->execNodes[instance]) {
        return ctx ? ctx->fail(kobStringFormat("instance %d of node '%s' is missing", instance, node->name.c_str()))
                   : false;
      }
      WEExecNodeImpl* execNode = node->execNodes[static_cast<size_t>(instance)];

      // An instance whose state change never reached the file has no state of its own.
      int nodeState = WE_NODE_IDLE;
      for (const StateKeyRow& row : rows) {
        switch (row.useType) {
          case kUseInput:
            execNode->addInput(row.key, row.valueType, row.value);
            break;
          case kUseState: {
            if (row.key.compare(WEExecNodeImpl::kKeyState, true) != 0) break;
            bool ok = false;
            nodeState = row.value.toInt(&ok);
            // 5 is only ever told, never stored.
            if (!ok || !inRange(nodeState, WE_NODE_IDLE, WE_NODE_COMPLETED)) {
              return corrupt(ctx, kobStringFormat("unknown state '%s' of %s(%d)", row.value.c_str(),
                                                  node->name.c_str(), instance));
            }
            break;
          }
          case kUseVariable:
          case kUsePublic:
            execNode->setVariable(row.key, row.value, row.valueType, row.useType == kUsePublic, row.metric != 0);
            break;
          default:
            break;
        }
      }
      int type = 0;
      bool isPublic = false;
      const KobString errorText = execNode->getVariable(KobString(WEExecNodeImpl::kVarErrorMsg), &type, &isPublic);
      execNode->setExecState(stored ? nodeState : WE_NODE_IDLE, errorText);

      if (node->type.compare(kTypeJob, true) == 0) {
        // A sub-job ran on this instance when its document was recorded under its run name.
        const KobString subRunName =
            kobStringFormat("%s[%s_%s_%d]", runName.c_str(), job->id.c_str(), node->name.c_str(), instance);
        KobString document;
        int found = 0;
        {
          KoLockGuard lock(file->getLock());
          found = file->readJobVar(subRunName, KobString(kVarJobDocument), document, nullptr);
        }
        if (found == 0) return not_available::fail(ctx, not_available::kSubJobs);
      }
    }
  }

  // ---- Events, in id order, with their ids
  {
    std::vector<StateEventRow> rows;
    {
      KoLockGuard lock(file->getLock());
      if (file->loadEvents(runName, rows) != 0) return readFailed(ctx, file, KobString("the events"));
    }
    const KobString ownRunName = job->getRunName();
    for (const StateEventRow& row : rows) {
      auto* event = new (std::nothrow)
          WEEventImpl(this, ownRunName, row.eventId, row.name, row.nodeName, row.instance, row.nodeType);
      if (!event) return execFail(ctx, kMsgNoMemory, kLineNoEvent, {"event"});
      decodeKeyValues(row.data, event->data);
      event->posted = true;
      eventDispatch.post(event);
    }
  }

  // ---- Contexts, in the order they were made, so a container's comes before its branches
  {
    std::vector<StateExecPtrRow> rows;
    {
      KoLockGuard lock(file->getLock());
      if (file->loadExecPtrs(runName, rows) != 0) return readFailed(ctx, file, KobString("the execution pointers"));
    }
    for (const StateExecPtrRow& row : rows) {
      // A branch of a FORKLOOP may stand on an instance that never started (a breakpoint
      // held it): the instance is made, as the loop made it.
      WECallCtx lookup;
      WEJobNodeImpl* onNode = isRootName(row.nodeName) ? nullptr : job->findNode(&lookup, row.nodeName);
      if (onNode && row.instance > 0 && row.instance < kMaxRestoredInstances &&
          static_cast<size_t>(row.instance) >= onNode->execNodes.size() && insideForkLoop(onNode) &&
          !onNode->ensureExecNodes(this, ctx, row.instance + 1)) {
        return false;
      }
      WEExecNodeImpl* execNode = instanceOf(ctx, job, row.nodeName, row.instance);
      if (!execNode) return false;
      WEExecNodeImpl* container = nullptr;
      ExecContext* parent = nullptr;
      if (!row.containerName.isEmpty()) {
        container = instanceOf(ctx, job, row.containerName, row.containerInstance);
        if (!container) return false;
        if (!container->jobNode->isContainerType()) {
          return corrupt(ctx, kobStringFormat("the execution pointer of %s(%d) names %s, which is no container",
                                              row.nodeName.c_str(), row.instance, row.containerName.c_str()));
        }
        parent = container->context;
        // A container's pointer is added before those of the contexts it makes: a file
        // without it is damaged, and a context without its parent would never be joined.
        if (!parent) {
          return corrupt(ctx, kobStringFormat("the execution pointer of %s(%d) names %s(%d), which holds no context",
                                              row.nodeName.c_str(), row.instance, row.containerName.c_str(),
                                              row.containerInstance));
        }
      }
      if (!inRange(row.state, WE_CONTEXT_NEW, WE_CONTEXT_STOPPED) ||
          !inRange(row.moveType, WE_MOVE_NORMAL, WE_MOVE_KILL) ||
          !inRange(row.childMoveType, WE_MOVE_NORMAL, WE_MOVE_KILL)) {
        return corrupt(ctx, kobStringFormat("the execution pointer of %s(%d) has an unknown state or move type",
                                            row.nodeName.c_str(), row.instance));
      }
      ExecContext* context = newContext(parent, container, row.moveType, row.childMoveType);
      if (!context) return execFail(ctx, kMsgNoMemory, kLineNoContext, {"execution context"});
      // Its row is in the file already: the move is made without one.
      KobString error;
      if (!context->moveToNode(nullptr, execNode, error)) {
        removeContext(context);
        return corrupt(ctx, error);
      }
      // The row holds the state already: it is set before the file is attached, so that
      // nothing of the replay is written back (a damaged file may not take the write).
      context->setState(row.state);
      context->stateFile = file;
    }
    if (!checkBranchCounts(ctx, job->rootNode)) return false;
    for (const WEJobNodeImpl* node : job->nodes) {
      if (!checkBranchCounts(ctx, node)) return false;
    }
  }
  return true;
}
