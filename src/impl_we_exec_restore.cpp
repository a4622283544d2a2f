// Restoring an execution from a state file: its state, job variables, node instances,
// events and contexts, replayed with recording suspended so that nothing is written back.
//
// The file is read under its own lock, one read at a time, into local rows; the rows are
// applied afterwards without that lock (applying them tells callbacks and takes node
// locks, which come before the state lock). Every value from the file that picks an
// instance, a state or a move type is checked before use, and what the restore makes is
// bounded by the rows the file holds, never by a number in a row.
#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "exec_context.h"
#include "impl_shared.h"
#include "impl_we_event.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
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
constexpr const char* kVarContextCount = "CONTEXT_COUNT";
constexpr const char* kTypeJob = "JOB";
constexpr int kUseVariable = 0;
constexpr int kUsePublic = 1;
constexpr int kUseInput = 2;
constexpr int kUseState = 3;

// Instances a node may have beyond the rows of the file: branches of a FORKLOOP that left
// no row of their own (skipped nodes write none). Anything further is an edited number.
constexpr int64_t kInstanceSlack = 1024;

bool corrupt(WECallCtx* ctx, const KobString& text) {
  if (ctx) ctx->setError(KobString("the state file is damaged: ") + text);
  return false;
}

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

bool isRootName(const KobString& name) { return name.compare(WEJobImpl::kRootNodeName, true) == 0; }

bool hasEnded(int nodeState) { return nodeState == WE_NODE_COMPLETED || nodeState == WE_NODE_FAILED; }

// The restore of one run name, step by step as its algorithm names them. The steps read
// the pointers before the node instances are made, so that every instance a pointer names
// exists (idle when it never started).
class RunRestore {
 public:
  RunRestore(WEExecImpl& exec, WorkflowState& file, const KobString& runName, int flags, WECallCtx* ctx)
      : exec_(exec), file_(file), runName_(runName), flags_(flags), ctx_(ctx), job_(exec.job) {}

  bool run() {
    return resetExecution() && restoreExecState() && restoreJobVariables() && readPointers() && makeInstances() &&
           restoreInstances() && restoreEvents() && restoreContexts() && checkFreeFlows() && checkBranchFlows() &&
           checkFlowsAhead() && checkTasksOfAnEndedRun() && checkContainerCounts() && rebuildRunLists();
  }

 private:
  // 1. Reset the execution; the restored events replace whatever the store held.
  bool resetExecution() {
    if (!exec_.resetExecution(ctx_)) return false;
    exec_.eventDispatch.reset();
    return true;
  }

  // 2. The execution state and its error text, both required.
  bool restoreExecState() {
    KobString stateText;
    KobString errorText;
    KobString error;
    if (file_.getJobVar(&error, runName_, KobString(WEExecImpl::kVarState), stateText, nullptr) != 0 ||
        file_.getJobVar(&error, runName_, KobString(WEExecImpl::kVarStateError), errorText, nullptr) != 0) {
      if (error.isEmpty()) error = KobString("the state file holds no execution state for run '") + runName_ + "'";
      return fail(error);
    }
    bool ok = false;
    const int state = stateText.toInt(&ok);
    if (!ok || !inRange(state, WE_EXEC_IDLE, WE_EXEC_CANCELLED)) {
      return corrupt(ctx_,
                     kobStringFormat("unknown execution state '%s' of run '%s'", stateText.c_str(), runName_.c_str()));
    }
    if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) exec_.snapshotLoaded = true;
    WECallCtx ignored;
    exec_.setExecState(state, &errorText, &ignored);
    return true;
  }

  // 3. Job-level variables; the engine's own "__WFS_" rows are none.
  bool restoreJobVariables() {
    std::vector<StateJobVarRow> rows;
    KobString error;
    if (file_.loadJobVars(&error, runName_, rows) != 0) return fail(error);
    for (const StateJobVarRow& row : rows) {
      if (row.key.left(6).compare(kReservedPrefix, true) == 0) continue;
      WECallCtx ignored;
      exec_.setJobVariableImpl(&ignored, row.key, row.value, row.valueType, false, true);
    }
    return true;
  }

  // The rows of step 7, read first: the pointers and the instances holding values size the
  // instances of step 4.
  bool readPointers() {
    KoLockGuard lock(file_.getLock());
    if (file_.loadExecPtrs(runName_, pointers_) != 0) return readFailed("the execution pointers");
    if (file_.loadInstanceRows(runName_, valued_) != 0) return readFailed("the node instances");
    return true;
  }

  // 4a. Every node gets the instances that hold values or that a pointer names (as the
  // node a context stands on, or as its container), at least one.
  bool makeInstances() {
    int64_t fileRows = static_cast<int64_t>(pointers_.size());
    for (const StateInstanceRow& row : valued_) fileRows += row.rows;
    const int64_t limit = fileRows + kInstanceSlack;

    std::map<WEJobNodeImpl*, int> highest;
    auto need = [&](WEJobNodeImpl* node, int instance) {
      int& top = highest[node];
      top = std::max(top, instance);
    };
    for (const StateInstanceRow& row : valued_) {
      // Rows of nodes the job no longer has are nobody's.
      WECallCtx ignored;
      if (WEJobNodeImpl* node = nodeNamed(&ignored, row.nodeName)) {
        need(node, row.instance);
        valuedInstances_[node].push_back(row.instance);
      }
    }
    for (const StateExecPtrRow& row : pointers_) {
      WEJobNodeImpl* node = nodeNamed(ctx_, row.nodeName);
      if (!node) return false;
      need(node, row.instance);
      if (row.containerName.isEmpty()) continue;
      WEJobNodeImpl* container = nodeNamed(ctx_, row.containerName);
      if (!container) return false;
      need(container, row.containerInstance);
    }

    for (WEJobNodeImpl* node : nodesInOrder()) {
      auto found = highest.find(node);
      const int64_t count = found == highest.end() ? 1 : static_cast<int64_t>(found->second) + 1;
      if (count > limit) {
        return corrupt(ctx_, kobStringFormat("node '%s' names instance %lld, more than the %lld rows of the file "
                                             "can account for",
                                             node->name.c_str(), static_cast<long long>(count - 1),
                                             static_cast<long long>(fileRows)));
      }
      if (!node->ensureExecNodes(&exec_, ctx_, static_cast<int>(count))) return false;
      std::vector<int>& valued = valuedInstances_[node];
      std::sort(valued.begin(), valued.end());
    }
    return true;
  }

  // 4b. Each instance's values and state, and (5.) the sub-job of a JOB node's instance.
  bool restoreInstances() {
    for (WEJobNodeImpl* node : nodesInOrder()) {
      const std::vector<int>& valued = valuedInstances_[node];
      auto next = valued.begin();
      for (size_t k = 0; k < node->execNodes.size(); ++k) {
        const int instance = static_cast<int>(k);
        WEExecNodeImpl* execNode = node->execNodes[k];
        if (!execNode) {
          return fail(kobStringFormat("instance %d of node '%s' is missing", instance, node->name.c_str()));
        }
        const bool holdsValues = next != valued.end() && *next == instance;
        if (holdsValues) {
          ++next;
          if (!restoreInstance(node, execNode)) return false;
        }
        if (node->type.compare(kTypeJob, true) == 0 && !restoreSubJob(node, instance)) return false;
      }
    }
    return true;
  }

  bool restoreInstance(WEJobNodeImpl* node, WEExecNodeImpl* execNode) {
    const int instance = execNode->instance;
    std::vector<StateKeyRow> rows;
    int stampNumber = -1;
    int rc = 0;
    {
      KoLockGuard lock(file_.getLock());
      rc = file_.loadNodeKeys(runName_, node->name, instance, rows, stampNumber);
      if (rc == 1) return readFailed(kobStringFormat("the values of %s(%d)", node->name.c_str(), instance));
      if (file_.findLatestStamp(runName_, node->name, instance, nullptr, nullptr, nullptr) == 1) {
        return readFailed(kobStringFormat("the stamps of %s(%d)", node->name.c_str(), instance));
      }
    }
    if (rc != 0) return true;  // nothing stored: idle

    // An instance whose state change never reached the file has no state of its own.
    int nodeState = WE_NODE_IDLE;
    int slot = 0;
    for (const StateKeyRow& row : rows) {
      switch (row.useType) {
        case kUseInput:
          execNode->addInput(row.key, row.valueType, row.value);
          break;
        case kUseState:
          if (row.key.compare(WEExecNodeImpl::kKeyState, true) == 0) {
            bool ok = false;
            nodeState = row.value.toInt(&ok);
            // 5 is only ever told, never stored.
            if (!ok || !inRange(nodeState, WE_NODE_IDLE, WE_NODE_COMPLETED)) {
              return corrupt(ctx_, kobStringFormat("unknown state '%s' of %s(%d)", row.value.c_str(),
                                                   node->name.c_str(), instance));
            }
          } else if (row.key.compare(WEExecNodeImpl::kKeySlot, true) == 0) {
            bool ok = false;
            slot = row.value.toInt(&ok);
            if (!ok) {
              return corrupt(ctx_, kobStringFormat("unknown output slot '%s' of %s(%d)", row.value.c_str(),
                                                   node->name.c_str(), instance));
            }
          }
          break;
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
    execNode->setExecState(nodeState, errorText);
    // An ended run moves its context along the link of the slot it ended with.
    if (hasEnded(nodeState)) execNode->childSlot = slot;
    return true;
  }

  // The running containers and waiting sinks as the restored contexts stand.
  bool rebuildRunLists() {
    exec_.rebuildRunLists();
    return true;
  }

  // 5. The sub-job of a JOB node's instance, when one was recorded.
  bool restoreSubJob(WEJobNodeImpl* node, int instance) {
    return exec_.restoreSubJob(ctx_, runName_, node, instance, flags_);
  }

  // 6. Events, in id order, with their ids.
  bool restoreEvents() {
    std::vector<StateEventRow> rows;
    {
      KoLockGuard lock(file_.getLock());
      if (file_.loadEvents(runName_, rows) != 0) return readFailed("the events");
    }
    const KobString ownRunName = job_->getRunName();
    for (const StateEventRow& row : rows) {
      auto* event = new (std::nothrow)
          WEEventImpl(&exec_, ownRunName, row.eventId, row.name, row.nodeName, row.instance, row.nodeType);
      if (!event) return execFail(ctx_, WEExecImpl::kMsgNoMemory, kLineNoEvent, {"event"});
      decodeKeyValues(row.data, event->data);
      event->posted = true;
      exec_.eventDispatch.post(event);
    }
    return true;
  }

  // 7. Contexts, in the order they were made, so a container's comes before its branches.
  bool restoreContexts() {
    for (const StateExecPtrRow& row : pointers_) {
      if (!inRange(row.state, WE_CONTEXT_NEW, WE_CONTEXT_STOPPED) ||
          !inRange(row.moveType, WE_MOVE_NORMAL, WE_MOVE_KILL) ||
          !inRange(row.childMoveType, WE_MOVE_NORMAL, WE_MOVE_KILL)) {
        return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) has an unknown state or move type",
                                             row.nodeName.c_str(), row.instance));
      }
      // A context no container made (the root's, or one a host added) stands on instance 0.
      if (row.containerName.isEmpty() && row.instance != 0) {
        return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) names no container, but an instance "
                                             "other than 0",
                                             row.nodeName.c_str(), row.instance));
      }
      WEExecNodeImpl* execNode = instanceOf(row.nodeName, row.instance);
      if (!execNode) return false;
      WEExecNodeImpl* container = nullptr;
      ExecContext* parent = nullptr;
      if (!row.containerName.isEmpty()) {
        container = instanceOf(row.containerName, row.containerInstance);
        if (!container) return false;
        if (!container->jobNode->isContainerType()) {
          return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) names %s, which is no container",
                                               row.nodeName.c_str(), row.instance, row.containerName.c_str()));
        }
        if (!insideContainer(container->jobNode, execNode->jobNode)) {
          return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) names %s(%d) as its container, but "
                                               "no branch of it leads there",
                                               row.nodeName.c_str(), row.instance, row.containerName.c_str(),
                                               row.containerInstance));
        }
        // A FORK's branches, and the flow moving on from them, keep the fork's instance.
        if (!container->jobNode->isForkLoop() && row.instance != row.containerInstance) {
          return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) stands on another instance than "
                                               "its container %s(%d)",
                                               row.nodeName.c_str(), row.instance, row.containerName.c_str(),
                                               row.containerInstance));
        }
        parent = container->context;
      }
      ExecContext* context = exec_.newContext(parent, container, row.moveType, row.childMoveType);
      if (!context) return execFail(ctx_, WEExecImpl::kMsgNoMemory, kLineNoContext, {"execution context"});
      // Its row is in the file already: the move is made without one.
      KobString error;
      if (!context->moveToNode(nullptr, execNode, error)) {
        exec_.removeContext(context);
        return corrupt(ctx_, error);
      }
      context->stateFile = &file_;
      // The state as stored; setting it would reset the node the context stands on.
      context->state = static_cast<WEContextState>(row.state);
      context->onRestoredEnd = hasEnded(execNode->getState());
    }
    return true;
  }

  // A context no container made stands only where a host could have added it: no other
  // flow holds a node that leads to its node or follows from it. Otherwise a container
  // that flow reaches would start a branch on an instance this context already holds. Of
  // two such, the later is named, as a host's second add would have been refused.
  bool checkFreeFlows() {
    for (auto it = exec_.contexts.rbegin(); it != exec_.contexts.rend(); ++it) {
      ExecContext* context = *it;
      if (context->parent || context->containerNode || !context->execNode) continue;
      job_->clearReachMarks();
      if (exec_.isNodeActive(context->execNode->jobNode, true, true, context)) {
        return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) names no container, but another "
                                             "execution pointer stands on a node that leads to it or follows it",
                                             context->execNode->jobNode->name.c_str(), context->execNode->instance));
      }
    }
    return true;
  }

  // Branches of one container each have a flow of their own: none stands ahead of another
  // on the same instance, where the one behind would move onto the node the other holds.
  bool checkBranchFlows() {
    // The branches of each container instance, by the instance they stand on.
    std::map<std::pair<const WEExecNodeImpl*, int>, std::vector<const WEExecNodeImpl*>> standing;
    for (const ExecContext* context : exec_.contexts) {
      if (!context->containerNode || !context->execNode) continue;
      standing[{context->containerNode, context->execNode->instance}].push_back(context->execNode);
    }
    for (const auto& [key, nodes] : standing) {
      if (nodes.size() < 2) continue;
      for (const WEExecNodeImpl* from : nodes) {
        std::vector<const WEJobNodeImpl*> next;
        for (const auto& link : from->jobNode->subnodes) next.push_back(link.node);
        const std::set<const WEJobNodeImpl*> ahead = followers(next);
        for (const WEExecNodeImpl* at : nodes) {
          if (at == from || ahead.count(at->jobNode) == 0) continue;
          return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) stands ahead of %s(%d) on the flow "
                                               "of one branch of %s(%d)",
                                               at->jobNode->name.c_str(), at->instance, from->jobNode->name.c_str(),
                                               from->instance, key.first->jobNode->name.c_str(), key.first->instance));
        }
      }
    }
    return true;
  }

  // No flow leads on its instance to a node left running with no context on it: nothing
  // would end that run, and the flow arriving there would wait for ever. (A container the
  // flow starts resets its branches first; only links lead there unreset.)
  bool checkFlowsAhead() {
    for (const ExecContext* context : exec_.contexts) {
      const WEExecNodeImpl* from = context->execNode;
      if (!from) continue;
      std::vector<const WEJobNodeImpl*> next;
      for (const auto& link : from->jobNode->subnodes) next.push_back(link.node);
      for (const WEJobNodeImpl* node : followers(next)) {
        const size_t k = static_cast<size_t>(from->instance);
        const WEExecNodeImpl* at = k < node->execNodes.size() ? node->execNodes[k] : nullptr;
        if (!at || at->context || at->getState() != WE_NODE_RUNNING) continue;
        return corrupt(
            ctx_, kobStringFormat("the execution pointer of %s(%d) leads to %s(%d), which is running "
                                  "with no execution pointer on it",
                                  from->jobNode->name.c_str(), from->instance, node->name.c_str(), from->instance));
      }
    }
    return true;
  }

  // A run that is not going on has no node task: a context on a node that needs one to end
  // (any but a container or an event sink, which the run itself ends) would wait for ever
  // when the run is started again, as nothing cancels it first.
  bool checkTasksOfAnEndedRun() {
    const int state = exec_.getExecStateValue();
    if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) return true;
    for (const ExecContext* context : exec_.contexts) {
      const WEExecNodeImpl* node = context->execNode;
      if (!node || node->getState() != WE_NODE_RUNNING || node->jobNode->isContainerType() ||
          node->jobNode->type.compare(WEExecNodeImpl::kTypeEventSink, true) == 0) {
        continue;
      }
      return corrupt(ctx_, kobStringFormat("the execution pointer of %s(%d) stands on a running node, but the run "
                                           "is not going on (execution state %d)",
                                           node->jobNode->name.c_str(), node->instance, state));
    }
    return true;
  }

  // Every container counts exactly the branches that name it: a running one as many as its
  // CONTEXT_COUNT (at least one), any other none. A count that the branches can never bring
  // to zero would hold the resumed run for ever.
  bool checkContainerCounts() {
    std::map<WEExecNodeImpl*, int> branches;
    for (const ExecContext* context : exec_.contexts) {
      if (context->containerNode) ++branches[context->containerNode];
    }
    for (WEJobNodeImpl* node : nodesInOrder()) {
      if (!node->isContainerType()) continue;
      for (WEExecNodeImpl* container : node->execNodes) {
        const auto found = branches.find(container);
        const int named = found == branches.end() ? 0 : found->second;
        int type = 0;
        bool isPublic = false;
        const KobString countText = container->getVariable(KobString(kVarContextCount), &type, &isPublic);
        bool ok = false;
        const int count = countText.toInt(&ok);
        const bool running = container->getState() == WE_NODE_RUNNING;
        // A container with a count above 0 waits for that many branches when a run comes to
        // it again, whatever its state says.
        const bool waits = running || (ok && count > 0);
        if (!waits && named == 0) continue;
        if (!running && named > 0) {
          return corrupt(ctx_, kobStringFormat("%d execution pointers name %s(%d) as their container, which is not "
                                               "running",
                                               named, node->name.c_str(), container->instance));
        }
        if (!ok || count < 1 || count != named) {
          return corrupt(ctx_, kobStringFormat("container %s(%d) counts '%s' branches (CONTEXT_COUNT) but %d "
                                               "execution pointers name it",
                                               node->name.c_str(), container->instance, countText.c_str(), named));
        }
      }
    }
    return true;
  }

  // ---- Helpers

  // The nodes the links lead to from starts, starts included: where a flow standing on one
  // of them can go on the same instance.
  static std::set<const WEJobNodeImpl*> followers(std::vector<const WEJobNodeImpl*> pending) {
    std::set<const WEJobNodeImpl*> seen;
    while (!pending.empty()) {
      const WEJobNodeImpl* next = pending.back();
      pending.pop_back();
      if (!next || !seen.insert(next).second) continue;
      for (const auto& link : next->subnodes) pending.push_back(link.node);
    }
    return seen;
  }

  // Whether node is one of the container's children or follows one: where the contexts the
  // container made can stand. Anywhere else a branch would move on into the flow outside,
  // onto instances other contexts hold.
  static bool insideContainer(const WEJobNodeImpl* container, const WEJobNodeImpl* node) {
    return followers({container->children.begin(), container->children.end()}).count(node) != 0;
  }

  // The root first, then the job's nodes in order.
  std::vector<WEJobNodeImpl*> nodesInOrder() const {
    std::vector<WEJobNodeImpl*> nodes;
    if (job_->rootNode) nodes.push_back(job_->rootNode);
    nodes.insert(nodes.end(), job_->nodes.begin(), job_->nodes.end());
    return nodes;
  }

  // The named node (the root for "__TLF"); null with the reason in ctx.
  WEJobNodeImpl* nodeNamed(WECallCtx* ctx, const KobString& name) const {
    WEJobNodeImpl* node = isRootName(name) ? job_->rootNode : job_->findNode(ctx, name);
    if (!node && ctx && !ctx->errorFlag) ctx->setError(KobString("the job has no node '") + name + "'");
    return node;
  }

  // An instance made by step 4a; null with the reason in ctx.
  WEExecNodeImpl* instanceOf(const KobString& name, int instance) const {
    WEJobNodeImpl* node = nodeNamed(ctx_, name);
    if (!node) return nullptr;
    if (instance < 0 || static_cast<size_t>(instance) >= node->execNodes.size()) {
      corrupt(ctx_, kobStringFormat("instance %d of node '%s' is out of range", instance, name.c_str()));
      return nullptr;
    }
    return node->execNodes[static_cast<size_t>(instance)];
  }

  bool fail(const KobString& text) { return ctx_ ? ctx_->fail(text) : false; }

  // A failed read: the state's own text, or a plain one when the state gave none.
  bool readFailed(const KobString& what) {
    KobString text = file_.getErrorText();
    if (text.isEmpty()) text = KobString("the state file could not be read: ") + what;
    return fail(text);
  }

  WEExecImpl& exec_;
  WorkflowState& file_;
  const KobString runName_;
  const int flags_;
  WECallCtx* ctx_;
  WEJobImpl* job_;
  std::vector<StateExecPtrRow> pointers_;
  std::vector<StateInstanceRow> valued_;
  std::map<WEJobNodeImpl*, std::vector<int>> valuedInstances_;  // sorted by 4a
};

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

bool WEExecImpl::restoreFromStateFile(WECallCtx* ctx, const KobString& runName, int flags) {
  if (!stateFile) return ctx ? ctx->fail(KobString("State file not loaded")) : false;
  return RunRestore(*this, *stateFile, runName, flags, ctx).run();
}
