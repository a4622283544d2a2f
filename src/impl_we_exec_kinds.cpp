// The node kinds the engine runs itself on the run thread (containers, event sinks,
// job-variable nodes, terminate), the event-sink service after every pass, and the reset
// of a node subtree's instances.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include <kocore/kob_assert.h>
#include <kocore/kob_message.h>
#include <kowf/log.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_we_event.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"

namespace {

// Each kind named here is tested in two places: isEngineKind, which tells the scheduler that the
// engine runs it, and the chain in startEngineKind, which picks the method. A new kind has to go
// into both.
constexpr const char* kTypeFork = "FORK";
constexpr const char* kTypeForkLoop = "FORKLOOP";
constexpr const char* kTypeEventSink = "EVENTSINK";
constexpr const char* kTypeJobVariable = "JOBVARIABLE";
constexpr const char* kTypeJobVariableMulti = "JOBVARIABLEMULTI";
constexpr const char* kTypeTerminate = "TERMINATE";

constexpr const char* kLoggerFork = "KO.WorkFlow.Exec.Fork";
constexpr const char* kLoggerForkLoop = "KO.WorkFlow.Exec.Forkloop";

// Names of inputs and variables.
constexpr const char* kContextCount = "CONTEXT_COUNT";
constexpr const char* kBranchCount = "BRANCH_COUNT";
constexpr const char* kName = "NAME";
constexpr const char* kInputSource = "SOURCE";
constexpr const char* kSourceType = "SOURCETYPE";
constexpr const char* kOperation = "OPERATION";
constexpr const char* kParameter = "PARAMETER";
constexpr const char* kValue = "VALUE";
// VARIABLES is the input that names the source table of a JOBVARIABLEMULTI node; VALUES is the
// node's output and names the table of results.
constexpr const char* kVariables = "VARIABLES";
constexpr const char* kValues = "VALUES";
constexpr const char* kType = "TYPE";
// The sink's place in the event stream, kept as decimal text in a variable of the node, so that a
// restarted sink finds it again.
constexpr const char* kLastSeen = "_LAST_SEEN";
// The underscore keeps what was received apart from the sink's own inputs: NAME is the event asked
// for, _NAME the event that came.
constexpr const char* kSinkName = "_NAME";
constexpr const char* kSinkSource = "_SOURCE";
constexpr const char* kSinkSourceType = "_SOURCETYPE";

constexpr int kMsgNoName = 1586;
// Used for a name without a definition as well as for a definition of a type other than string.
constexpr int kMsgNotTextVariable = 1602;
constexpr int kMsgBadOperation = 1603;
constexpr int kMsgNotInteger = 1604;
constexpr int kMsgBadTerminate = 1605;
constexpr int kMsgNoParentContext = 1611;
constexpr int kMsgNoParentNode = 1612;

constexpr int kLineReset = 1464;
constexpr int kLineNoName = 1195;
constexpr int kLineUndefined = 1202;
constexpr int kLineMultiNoName = 1246;
constexpr int kLineRowNoName = 1313;
constexpr int kLineRowUndefined = 1319;
constexpr int kLineBadOperation = 1397;
constexpr int kLineBadCurrent = 1409;
constexpr int kLineBadParameter = 1417;
constexpr int kLineForkMove = 1620;
constexpr int kLineForkLoopMove = 1718;
constexpr int kLineBadTerminate = 1755;
constexpr int kLineNoParentContext = 2386;
constexpr int kLineNoParentContextAssert = 2387;
constexpr int kLineNoParentNode = 2395;
constexpr int kLineNoParentNodeAssert = 2396;
constexpr int kLineFoundEvent = 2419;
constexpr int kLineCountMismatch = 2459;
constexpr int kLineCountMismatchAssert = 2461;
constexpr int kLineMissingChild = 2488;

constexpr const char* kTextColumns = "Source worktable columns do not match the required number of columns";
constexpr const char* kTextCountMismatch = "Context Count mismatch";
constexpr const char* kTextNoManager = "no work-table manager";
constexpr const char* kTextNotEngineKind = "the node type is not run by the engine";
constexpr const char* kTextNoNode = "the context stands on no node";
constexpr int kTextColumnType = 4;
// The three columns of the source table, copied through, and VALUE.
constexpr int kResultColumns = 4;

// A node failure: the text becomes its error message and it completes (false, 0).
bool failNode(WEExecNodeImpl* node, const KobString& text) {
  // The return value is true because a failed node is still a start that was dealt with: callers
  // return this result directly, and false is left for the cases where the engine could not carry
  // out the start itself.
  node->setErrorMessage(text);
  node->completeNode(false, 0);
  return true;
}

// The input's value, or null when the input is not set.
KobString inputOrNull(WEExecNodeImpl* node, const char* name) {
  int type = 0;
  KobString value;
  if (!node->lookupInputValue(KobString(name), &type, value)) return KobString();
  return value;
}

// The outcome of setVariable is not passed on. Setting a variable can reach a host callback that
// cancels the node, so a caller that depends on the node's state afterwards has to look again, as
// processEventSinks does with stillWaiting.
void setText(WEExecNodeImpl* node, const char* name, const KobString& value) {
  node->setVariable(KobString(name), value, WE_VAR_STRING, true, false);
}

KobString decimal(int64_t value) {
  KobString text;
  text.assign(value);
  return text;
}

// Looks at the definition, not at a current value: a variable that was defined but never set
// passes, and ADD then counts from 0.
bool isDefinedTextVariable(WEJobImpl* job, const KobString& name) {
  const WEJobVariableDefinitionImpl* definition = job->variableDefinitions.find(name);
  return definition && definition->type == WE_VAR_STRING;
}

// Closes and frees a work table on every way out.
class TableHandle {
 public:
  TableHandle() = default;
  TableHandle(const TableHandle&) = delete;
  TableHandle& operator=(const TableHandle&) = delete;
  ~TableHandle() { close(); }
  // The table held so far is closed first, and the result of that close is dropped; call close()
  // beforehand where it matters.
  void reset(WorkTable* table) {
    close();
    table_ = table;
  }
  // May be called repeatedly: the pointer is cleared, so a later call, or the destructor, finds
  // nothing and returns true. The table is released even when closing it failed.
  bool close() {
    if (!table_) return true;
    const bool ok = table_->close();
    table_->release();
    table_ = nullptr;
    return ok;
  }
  WorkTable* operator->() const { return table_; }
  // Needs an open table: after close() the pointer is null. Callers therefore fetch the text
  // before they let the handle go.
  KobString lastError() const {
    KobString text;
    table_->getLastError(text);
    return text;
  }

 private:
  WorkTable* table_ = nullptr;
};

// The run information goes, the link to a context standing there stays: the context
// still points at the instance, and a one-sided link would be moved on from nowhere.
void clearKeepingContext(WEExecNodeImpl* node) {
  ExecContext* standing = node->context;
  node->clearRunInfo();
  node->context = standing;
}

}  // namespace

// ---- The scheduler's entry

bool WEExecImpl::isEngineKind(const KobString& type) {
  // A kind accepted here without a branch in startEngineKind would end there with the "not run by
  // the engine" error.
  for (const char* kind :
       {kTypeFork, kTypeForkLoop, kTypeEventSink, kTypeJobVariable, kTypeJobVariableMulti, kTypeTerminate}) {
    if (type.compare(kind, true) == 0) return true;
  }
  return false;
}

// The two container kinds take their node from the context, because they need the context as
// parent of the branches they make; the other kinds work on the node alone. False means the start
// itself failed, with the reason in ctx if there is one. A node that merely fails is completed as
// failed and still gives true.
bool WEExecImpl::startEngineKind(WECallCtx* ctx, WEExecNodeImpl* node, ExecContext* context) {
  if (!node) return ctx ? ctx->fail(KobString(kTextNoNode)) : false;
  const KobString& type = node->jobNode->type;
  if (type.compare(kTypeFork, true) == 0) return runForkNode(ctx, context);
  if (type.compare(kTypeForkLoop, true) == 0) return runForkLoopNode(ctx, context);
  if (type.compare(kTypeEventSink, true) == 0) return startEventSink(node);
  if (type.compare(kTypeJobVariable, true) == 0) return runJobVariableNode(node);
  if (type.compare(kTypeJobVariableMulti, true) == 0) return runJobVariableMultiNode(node);
  if (type.compare(kTypeTerminate, true) == 0) return runTerminateNode(ctx, node);
  return ctx ? ctx->fail(KobString(kTextNotEngineKind)) : false;
}

// ---- Containers

namespace {

// A count left by an earlier start: the container still waits for those children.
bool stillCounting(WEExecNodeImpl* node) {
  // A missing value, text that is no number and "0" all mean a fresh start. A fork that started
  // three branches has left "3" here, so another start while that count stands makes no second set
  // of contexts.
  int type = 0;
  bool isPublic = false;
  bool ok = false;
  const int count = node->getVariable(KobString(kContextCount), &type, &isPublic).toInt(&ok);
  return ok && count > 0;
}

}  // namespace

// Makes one context per child, each standing on the child's instance with the fork's own number,
// so that a fork inside a loop branch stays within that branch. The order matters: old run
// information is reset first, then instances are ensured, contexts placed and, last, the count
// written.
bool WEExecImpl::runForkNode(WECallCtx* ctx, ExecContext* context) {
  WEExecNodeImpl* node = context ? context->execNode : nullptr;
  if (!node) return ctx ? ctx->fail(KobString(kTextNoNode)) : false;
  Logger* log = kologGetLogger(kLoggerFork);
  KOWF_LOG(log, 1, kSource, kLineForkMove, "%sFork %s(%d) starts", logPrefix().c_str(), node->jobNode->name.c_str(),
           node->instance);
  // Checked before the reset below, which would otherwise wipe the run information of children
  // that are still being waited for.
  if (stillCounting(node)) {
    node->setExecState(WE_NODE_RUNNING, KobString(""));
    return true;
  }
  WEJobNodeImpl* forkNode = node->jobNode;
  const bool isRoot = forkNode->name.compare(WEJobImpl::kRootNodeName, true) == 0;
  // Comes after the check above, so a root that is still waiting for its children keeps the events
  // already dispatched.
  if (isRoot) eventDispatch.reset();

  // resetNodeTree passes over nodes that are marked as reached, so marks left by an earlier walk
  // would leave parts of the tree unreset. The marks and the done set are shared by all children:
  // a node reachable from two of them is reset once.
  job->clearReachMarks();
  std::set<WEExecNodeImpl*> done;
  for (WEJobNodeImpl* child : forkNode->children) resetNodeTree(ctx, done, child, node->instance, false, true);

  // The fork's own instance number must exist on every child.
  const int required = std::max(forkNode->requiredExecNodeCount, node->instance + 1);
  for (WEJobNodeImpl* child : forkNode->children) {
    // With the fork on instance 2 and a required count of 1, the number asked for is max(1, 3) =
    // 3, which makes index 2 below valid.
    if (!child->ensureExecNodes(this, ctx, required)) return false;
    // Branches of the root carry on with the context's own move type; branches of an inner fork
    // take the type meant for children. What they hand down to their own children is the same in
    // both cases.
    const int moveType = isRoot ? context->moveType : context->childMoveType;
    ExecContext* branch = newContext(context, node, moveType, context->childMoveType);
    if (!branch) return execFail(ctx, kMsgNoMemory, kLineForkMove, {"execution context"});
    KobString error;
    if (!branch->moveToNode(stateFile, child->execNodes[static_cast<size_t>(node->instance)], error)) {
      if (ctx) ctx->setError(error);
      kobAssertFailure("failed to set context node", kSource, kLineForkMove);
      // A context that could not be placed on a node is taken away again, so that it does not
      // linger among the fork's branches.
      removeContext(branch);
      return false;
    }
    if (!branch->stopAtBreakpoint()) branch->setState(WE_CONTEXT_ACTIVE);
  }

  // Without a branch nothing would ever report back, so the fork completes at once. The "0" also
  // keeps a later start from being taken for one that is still counting.
  if (forkNode->children.empty()) {
    setText(node, kContextCount, KobString("0"));
    node->completeNode(true, 0);
    return true;
  }
  // Written after every branch has been placed: a start that gave up half-way has not recorded a
  // count that stillCounting would wait on.
  setText(node, kContextCount, decimal(static_cast<int64_t>(forkNode->children.size())));
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  return true;
}

// Makes the branches as instances of the same child: branch i stands on instance i. The branch
// count is settled, the instances are created and checked, and only then is anything reset or
// started.
bool WEExecImpl::runForkLoopNode(WECallCtx* ctx, ExecContext* context) {
  WEExecNodeImpl* node = context ? context->execNode : nullptr;
  if (!node) return ctx ? ctx->fail(KobString(kTextNoNode)) : false;
  Logger* log = kologGetLogger(kLoggerForkLoop);
  KOWF_LOG(log, 1, kSource, kLineForkLoopMove, "%sForkloop %s(%d) starts", logPrefix().c_str(),
           node->jobNode->name.c_str(), node->instance);
  if (stillCounting(node)) {
    node->setExecState(WE_NODE_RUNNING, KobString(""));
    return true;
  }
  WEJobNodeImpl* loopNode = node->jobNode;

  int branches = 0;
  // A missing or empty BRANCH_COUNT leaves the number at 0, and the loop then completes
  // successfully without a branch.
  const KobString countText = inputOrNull(node, kBranchCount);
  if (!countText.isEmpty()) {
    bool ok = false;
    branches = countText.toInt(&ok);
    // Text that is no number would otherwise run no branch and pass for success.
    if (!ok) {
      return failNode(node, kobStringFormat("%s \"%s\" is not an integer", kBranchCount, countText.c_str()));
    }
  }

  // A negative count runs no branch: -3 becomes 0, which also keeps it out of the instance numbers
  // below.
  const int count = std::max(branches, 0);
  for (WEJobNodeImpl* child : loopNode->children) {
    if (!child->ensureExecNodes(this, ctx, count)) return false;
  }
  // Every branch instance must be free before the first context is made: a branch on an
  // instance another flow holds would be refused half-way, leaving the others running.
  for (WEJobNodeImpl* child : loopNode->children) {
    for (int i = 0; i < count; ++i) {
      // This check stands before the reset, so a refused start has cleared no run information. The
      // links it reads can be relied on because a reset leaves them in place.
      if (child->execNodes[static_cast<size_t>(i)]->context) {
        if (ctx) {
          ctx->setError(
              kobStringFormat("FORKLOOP %s cannot start branch %d: instance %d of %s is already used by "
                              "another execution context",
                              loopNode->name.c_str(), i, i, child->name.c_str()));
        }
        return false;
      }
    }
  }

  job->clearReachMarks();
  std::set<WEExecNodeImpl*> done;
  // Instance -1 resets every instance of each node reached, since the branches spread over all of
  // them; a plain fork resets just its own number.
  for (WEJobNodeImpl* child : loopNode->children) resetNodeTree(ctx, done, child, -1, false, true);

  // Counts the contexts that were really placed, and becomes CONTEXT_COUNT.
  int made = 0;
  for (WEJobNodeImpl* child : loopNode->children) {
    for (int i = 0; i < child->requiredExecNodeCount; ++i) {
      ExecContext* branch = newContext(context, node, context->childMoveType, context->childMoveType);
      if (!branch) return execFail(ctx, kMsgNoMemory, kLineForkLoopMove, {"execution context"});
      KobString error;
      if (!branch->moveToNode(stateFile, child->execNodes[static_cast<size_t>(i)], error)) {
        if (ctx) ctx->setError(error);
        kobAssertFailure("failed to set context node", kSource, kLineForkLoopMove);
        removeContext(branch);
        return false;
      }
      if (!branch->stopAtBreakpoint()) branch->setState(WE_CONTEXT_ACTIVE);
      ++made;
    }
  }

  if (made == 0) {
    setText(node, kContextCount, KobString("0"));
    node->completeNode(true, 0);
    return true;
  }
  // The contexts made: with the one child the job model admits this is BRANCH_COUNT.
  setText(node, kContextCount, decimal(made));
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  return true;
}

// ---- Event sinks

bool WEExecImpl::startEventSink(WEExecNodeImpl* node) {
  KobString lastSeen;
  {
    // The lock covers the lookup and the copy of the value. It is released before setText, which
    // can reach host callbacks.
    KoLockGuard lock(node->nodeLock);
    if (const ExecNodeVariable* variable = node->variables.find(KobString(kLastSeen))) lastSeen = variable->value;
  }
  // A sink started again keeps its cursor: it never sees an event twice.
  if (lastSeen.isNull()) {
    lastSeen = KobString("0");
    setText(node, kLastSeen, lastSeen);
  }
  // A sink may stand in the list once only. A second entry would be counted twice in its
  // container's waitingSinkCount, which then could not match the number of branches.
  if (std::find(waitingEventSinks.begin(), waitingEventSinks.end(), node) == waitingEventSinks.end()) {
    waitingEventSinks.push_back(node);
  }
  // Done for a restarted sink too, so that the event store knows the position the sink will read
  // on from.
  eventDispatch.setSinkCursor(node, lastSeen.asInt64());
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  return true;
}

namespace {

// What a sink takes from an event, copied under the event-store lock: the event itself may
// be evicted as soon as the lock is released.
struct ReceivedEvent {
  KobString name;
  KobString source;
  KobString sourceType;
  // Each pair becomes a string variable of the sink once the lock has been released.
  EventData data;
};

}  // namespace

// One pass serves each waiting sink at most once: it looks for the next matching event, and either
// completes the sink with the event's data or stores how far it has looked. Afterwards, containers
// whose branches are all unmatched sinks are brought to an end. The result is true if at least one
// sink received an event and none failed for want of a container; ending unmatched sinks does not
// make it true.
bool WEExecImpl::processEventSinks(WECallCtx* ctx) {
  for (auto& [container, context] : runningContainers) {
    (void)context;
    // Both counts describe this pass alone. They are built up again in the loop over the sinks and
    // compared with the number of branches at the end.
    container->waitingSinkCount = 0;
    container->unmatchedSinkCount = 0;
  }
  // Sinks that left the list by a cancel or the end of a run hold no block any more.
  eventDispatch.retainSinkCursors(std::vector<const void*>(waitingEventSinks.begin(), waitingEventSinks.end()));

  bool received = false;
  bool failed = false;
  // Variables set below reach host callbacks, whose refusal cancels the sink (which takes
  // it off the list and completes it) or anything else: the service walks a copy and
  // serves only sinks still waiting, and takes a sink off the list before its callbacks.
  const std::vector<WEExecNodeImpl*> pending = waitingEventSinks;
  size_t hint = 0;  // where the next pending sink stands in the list while nobody else changed it
  // Besides answering, this leaves hint on the sink's position. With A, B, C waiting, an unmatched
  // A moves hint to 1; B is received and erased, which shifts C to 1, and C is found without a
  // search. If a callback changed the list, the search sets hint right again.
  auto stillWaiting = [&](WEExecNodeImpl* sink) -> bool {
    if (hint < waitingEventSinks.size() && waitingEventSinks[hint] == sink) return true;
    auto it = std::find(waitingEventSinks.begin(), waitingEventSinks.end(), sink);
    if (it == waitingEventSinks.end()) return false;
    hint = static_cast<size_t>(it - waitingEventSinks.begin());
    return true;
  };
  // Relies on stillWaiting having just set hint to this sink; a sink that is already gone is left
  // alone.
  auto takeOff = [&](WEExecNodeImpl* sink) {
    if (stillWaiting(sink)) waitingEventSinks.erase(waitingEventSinks.begin() + static_cast<std::ptrdiff_t>(hint));
  };
  for (WEExecNodeImpl* sink : pending) {
    if (!stillWaiting(sink)) continue;
    // A sink on which no context stands has no container to count it for. It stays in the list for
    // a later pass.
    if (!sink->context) {
      ++hint;
      continue;
    }
    ExecContext* parent = sink->context->parent;
    if (!parent || !parent->execNode) {
      // A sink outside any container can never be served: it fails once and leaves the
      // list, and the other sinks are still served.
      const KobString text = parent ? catalogMessage(WEExecImpl::kSource, kMsgNoParentNode, kLineNoParentNode)
                                    : catalogMessage(WEExecImpl::kSource, kMsgNoParentContext, kLineNoParentContext);
      if (ctx) ctx->setError(text);
      kobAssertFailure(parent ? "parent execution context has null node" : "parent execution context is null", kSource,
                       parent ? kLineNoParentNodeAssert : kLineNoParentContextAssert);
      // Off the list before failNode, so that neither this pass nor a callback of the completion
      // finds it waiting.
      takeOff(sink);
      eventDispatch.dropSinkCursor(sink);
      failNode(sink, text);
      failed = true;
      continue;
    }
    WEExecNodeImpl* parentNode = parent->execNode;
    // A sink that receives an event stays in this count but is not added to unmatchedSinkCount.
    // With two sinks and one event, the counts end as 2 and 1, so the container is not ended in
    // this pass.
    ++parentNode->waitingSinkCount;
    const KobString name = inputOrNull(sink, kName);
    const KobString source = inputOrNull(sink, kInputSource);
    const KobString sourceType = inputOrNull(sink, kSourceType);
    int type = 0;
    bool isPublic = false;
    // nextEvent moves this cursor on. It is stored back whether or not an event matched, so events
    // already passed over are not examined again.
    int64_t cursor = sink->getVariable(KobString(kLastSeen), &type, &isPublic).asInt64();

    // Only the lookup and the cursor move are done under the store lock; variables,
    // callbacks, records and the completion come after it is released.
    ReceivedEvent event;
    bool found = false;
    {
      KoLockGuard lock(eventDispatch.lock);
      if (WEEventImpl* match = eventDispatch.nextEvent(cursor, name, source, sourceType)) {
        event.name = match->name;
        event.source = match->nid;
        event.sourceType = match->ntype;
        event.data = match->data;
        found = true;
        // The sink is about to complete and needs no further events, so its position no longer has
        // to be kept for the store.
        eventDispatch.dropSinkCursor(sink);
      } else {
        eventDispatch.setSinkCursor(sink, cursor);
      }
    }

    if (!found) {
      setText(sink, kLastSeen, decimal(cursor));
      // Counted only while it still waits: a refusal above has completed it already.
      if (stillWaiting(sink)) {
        ++parentNode->unmatchedSinkCount;
        ++hint;
      } else {
        // Takes back the count made above: the sink was completed during setText and is no longer
        // a waiting branch.
        --parentNode->waitingSinkCount;
      }
      continue;
    }
    // Received: off the list first, so that a refusal's cancel finds nothing to complete.
    takeOff(sink);
    setText(sink, kLastSeen, decimal(cursor));
    KOWF_LOG(logger, 1, kSource, kLineFoundEvent, "%sFound candidate event %s", sink->logPrefix().c_str(),
             name.c_str());
    for (size_t k = 0; k < event.data.count(); ++k) {
      KobString key;
      const KobString* value = event.data.valueAt(k, &key);
      sink->setVariable(key, value ? *value : KobString(), WE_VAR_STRING, true, false);
    }
    // Written after the event's own data, so that for these three names the engine's values are
    // the last ones set.
    setText(sink, kSinkName, event.name);
    setText(sink, kSinkSource, event.source);
    setText(sink, kSinkSourceType, event.sourceType);
    // Status 1 stands for a received event; a sink ended without one completes with status 0
    // further down.
    sink->completeNode(true, 1);
    received = true;
  }

  // Each running container is expected to have a context, so fewer contexts than containers means
  // the bookkeeping has gone wrong. The pass stops before it ends any container; sinks served
  // above stay completed.
  if (contexts.size() < runningContainers.size()) {
    KOWF_LOG(logger, 5, kSource, kLineCountMismatch, "%sContext Count mismatch: Contexts: %d, Running Containers: %d",
             logPrefix().c_str(), static_cast<int>(contexts.size()), static_cast<int>(runningContainers.size()));
    if (ctx) ctx->setError(KobString(kTextCountMismatch));
    kobAssertFailure("context count mismatch", kSource, kLineCountMismatchAssert);
    return false;
  }

  // Completing a branch may end its container: work on copies.
  const std::vector<std::pair<WEExecNodeImpl*, ExecContext*>> containers(runningContainers.begin(),
                                                                         runningContainers.end());
  for (const auto& [container, context] : containers) {
    if (!context || context->children.empty()) continue;
    const int branches = static_cast<int>(context->children.size());
    // Both counts must equal the number of branches. With three branches, two of them unmatched
    // sinks and one a running task, the counts are 2 and 2 against 3, and the container goes on
    // waiting. With three unmatched sinks no branch has work left, and all are completed.
    if (container->waitingSinkCount != branches || container->unmatchedSinkCount != branches) continue;
    // A copy, because completing a branch can change the context's list of children during the
    // walk.
    const std::vector<ExecContext*> children(context->children.begin(), context->children.end());
    for (ExecContext* child : children) {
      WEExecNodeImpl* branchNode = child->execNode;
      if (!branchNode) {
        kobAssertFailure("missing child node", kSource, kLineMissingChild);
        continue;
      }
      // Only a sink still waiting: a callback of an earlier branch may have ended this one.
      auto it = std::find(waitingEventSinks.begin(), waitingEventSinks.end(), branchNode);
      if (it == waitingEventSinks.end()) continue;
      waitingEventSinks.erase(it);
      eventDispatch.dropSinkCursor(branchNode);
      branchNode->completeNode(true, 0);
    }
  }
  return received && !failed;
}

// ---- Job-level variables

bool WEExecImpl::applyVariableOperation(const KobString& name, const KobString& operation, KobString& parameter,
                                        KobString& error) {
  // Held from reading the old value to storing the new one, so that two ADDs cannot both start
  // from the same number. That is why the bodies called below are told not to take the mutex. The
  // parameter goes in as the operand and comes back as the variable's new value.
  KoLockGuard lock(execMutex);
  KobString current;
  int type = 0;
  // A variable that has no value yet reads as null: ADD and SUB take it as 0, and NOOP hands the
  // null on.
  if (!getJobVariableImpl(nullptr, name, current, &type, false)) current = KobString();

  KobString result;
  if (operation.compare("NOOP", true) == 0) {
    result = current;
  } else if (operation.compare("ASSIGN", true) == 0) {
    result = parameter;
  } else if (operation.compare("ADD", true) == 0 || operation.compare("SUB", true) == 0) {
    uint64_t base = 0;
    if (!current.isNull()) {
      bool ok = false;
      base = static_cast<uint64_t>(current.toInt64(&ok));
      // Failing here, before anything is stored, leaves the variable with its old value.
      if (!ok) {
        error = catalogMessage(WEExecImpl::kSource, kMsgNotInteger, kLineBadCurrent, {operation});
        return false;
      }
    }
    bool ok = false;
    const auto step = static_cast<uint64_t>(parameter.toInt64(&ok));
    if (!ok) {
      error = catalogMessage(WEExecImpl::kSource, kMsgNotInteger, kLineBadParameter, {operation});
      return false;
    }
    // Unsigned arithmetic wraps around as two's complement does.
    const uint64_t sum = operation.compare("ADD", true) == 0 ? base + step : base - step;
    // For example, "5" SUB "7" gives "-2", and 9223372036854775807 ADD 1 wraps to
    // -9223372036854775808 rather than being reported as an error.
    result = decimal(static_cast<int64_t>(sum));
  } else {
    error = catalogMessage(WEExecImpl::kSource, kMsgBadOperation, kLineBadOperation, {operation});
    return false;
  }

  // This is how the caller learns the result: an ADD of "3" to "4" returns "7" here, and NOOP
  // returns the current value.
  parameter = result;
  WECallCtx ignored;
  setJobVariableImpl(&ignored, name, result, WE_VAR_STRING, false, false);
  return true;
}

// Applies one operation to one job variable and publishes the outcome as VALUE. The name must be
// defined in the job as a string variable. With NOOP, PARAMETER is not read and VALUE is simply
// the variable's current value.
bool WEExecImpl::runJobVariableNode(WEExecNodeImpl* node) {
  const KobString name = inputOrNull(node, kName);
  if (name.isEmpty()) return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgNoName, kLineNoName));
  if (!isDefinedTextVariable(job, name))
    return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgNotTextVariable, kLineUndefined, {name}));
  const KobString operation = inputOrNull(node, kOperation);
  KobString value;
  if (operation.compare("NOOP", true) != 0) value = inputOrNull(node, kParameter);
  KobString error;
  if (!applyVariableOperation(name, operation, value, error)) return failNode(node, error);
  setText(node, kValue, value);
  node->completeNode(true, 0);
  return true;
}

// Does the work of runJobVariableNode for each row of a table. Rows are applied in order and take
// effect at once: a later row sees what an earlier one stored, and when a row fails, the rows
// before it remain applied. The mutex is taken per row, not for the whole table. VALUES is set
// only after all rows have succeeded.
bool WEExecImpl::runJobVariableMultiNode(WEExecNodeImpl* node) {
  const KobString reference = inputOrNull(node, kVariables);
  if (reference.isEmpty()) return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgNoName, kLineMultiNoName));
  KoWorkTableManager* manager = node->getWorkTableManager();
  if (!manager) return failNode(node, KobString(kTextNoManager));

  KobString error;
  TableHandle source;
  source.reset(manager->openTable(reference, 0, error));
  if (!source.operator->()) return failNode(node, error);
  // The columns are read by position, as name, operation and parameter; their own names are not
  // checked.
  if (source->getColumnCount() != 3) return failNode(node, KobString(kTextColumns));

  TableHandle result;
  result.reset(manager->createTable(kResultColumns, 0, 0, error));
  if (!result.operator->()) return failNode(node, error);
  // The same order as the out values filled for every row below.
  static constexpr const char* kColumns[kResultColumns] = {kName, kOperation, kParameter, kValue};
  for (int i = 0; i < kResultColumns; ++i) {
    if (!result->defineColumn(i, KobString(kColumns[i]), kTextColumnType, 0)) return failNode(node, result.lastError());
  }
  KobString resultName;
  // Asked for while the table is open: the handle releases the table on closing, and the name is
  // still needed for the message and for VALUES.
  result->getName(resultName);

  KobDatavar row[3];
  KobDatavar out[kResultColumns];
  for (;;) {
    bool atEnd = false;
    // A false result means either the end of the table or a read error; atEnd tells the two apart.
    if (!source->fetchRow(row, &atEnd)) {
      if (atEnd) break;
      return failNode(node, source.lastError());
    }
    const KobString name = row[0].asString();
    if (name.isEmpty()) return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgNoName, kLineRowNoName));
    if (!isDefinedTextVariable(job, name)) {
      return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgNotTextVariable, kLineRowUndefined, {name}));
    }
    const KobString operation = row[1].asString();
    KobString parameter;
    if (operation.compare("NOOP", true) != 0) parameter = row[2].asString();
    // A second copy, because the operation overwrites its argument and the result row shows both:
    // for "4" ADD "3", PARAMETER is "3" and VALUE is "7".
    KobString value = parameter;
    if (!applyVariableOperation(name, operation, value, error)) return failNode(node, error);
    out[0].assign(name);
    out[1].assign(operation);
    out[2].assign(parameter);
    out[3].assign(value);
    if (!result->insertRowValues(out)) return failNode(node, result.lastError());
  }

  source.close();
  // Closed here rather than by the destructor, which would lose the result: a table that could not
  // be written must not be named in VALUES.
  if (!result.close()) {
    return failNode(node, kobStringFormat("the result table %s could not be written", resultName.c_str()));
  }
  node->setVariable(KobString(kValues), resultName, WE_VAR_TABLE, true, false);
  node->completeNode(true, 0);
  return true;
}

// ---- Terminate

bool WEExecImpl::runTerminateNode(WECallCtx* ctx, WEExecNodeImpl* node) {
  // KILL asks for a hard cancel and NICE for one that is not hard. Any other text, or no TYPE at
  // all, fails the node and cancels nothing.
  const KobString type = inputOrNull(node, kType);
  bool hard = false;
  if (type.compare("KILL", false) == 0) {
    hard = true;
  } else if (type.compare("NICE", false) != 0) {
    return failNode(node, catalogMessage(WEExecImpl::kSource, kMsgBadTerminate, kLineBadTerminate));
  }
  // Gives the cancel somewhere to put its error text even when the caller passed no context.
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  if (cancelImpl(call, hard)) {
    node->completeNode(true, 0);
    return true;
  }
  node->setErrorMessage(call->getErrorText());
  // The error now belongs to the node. Left in the caller's context it would look like a failure
  // of the engine, although this method returns true.
  call->clear();
  node->completeNode(false, 0);
  return true;
}

// ---- Reset of a subtree

bool WEExecImpl::resetNodeTree(WECallCtx* /*ctx*/, std::set<WEExecNodeImpl*>& done, WEJobNodeImpl* node, int instance,
                               bool force, bool followLinks) {
  // Depth first, in the order of children then links, with a stack of its own: a chain of
  // nodes is as deep as it is long.
  struct Step {
    // One node still to visit, with the flags that hold for it alone. Only the first step can be
    // forced, since every step pushed later carries false.
    WEJobNodeImpl* node;
    bool force;
    bool followLinks;
  };
  std::vector<Step> stack{{node, force, followLinks}};
  while (!stack.empty()) {
    // Taken by value: the entry is popped at once, and the pushes below may move the stack's
    // storage.
    const Step step = stack.back();
    stack.pop_back();
    WEJobNodeImpl* at = step.node;
    // The mark ends cycles made by links and keeps shared nodes from being walked twice. Callers
    // clear the marks before the first call of a reset.
    if (!at || at->isReached()) continue;
    at->markReached();
    // A node with skipExec 2 keeps its run information unless the reset is forced on it, but the
    // walk still goes on to its children and links.
    if (step.force || at->skipExec != 2) {
      KOWF_LOG(logger, 2, kSource, kLineReset, "%sReset node %s(%d)", logPrefix().c_str(), at->name.c_str(), instance);
      if (instance < 0) {
        bool cleared = false;
        for (WEExecNodeImpl* execNode : at->execNodes) {
          if (!done.insert(execNode).second) continue;
          clearKeepingContext(execNode);
          cleared = true;
        }
        // Every instance had been reset earlier in the same operation, so what lies below is not
        // walked again. A node without any instances does go on to its children.
        if (!cleared && !at->execNodes.empty()) continue;
      } else {
        // A node that lacks this instance ends the walk on this path: neither its links nor its
        // children are visited from here.
        if (static_cast<size_t>(instance) >= at->execNodes.size()) continue;
        WEExecNodeImpl* execNode = at->execNodes[static_cast<size_t>(instance)];
        if (!done.insert(execNode).second) continue;
        clearKeepingContext(execNode);
      }
    }
    // Pushed in reverse, so that they are taken in order.
    if (step.followLinks) {
      for (auto link = at->subnodes.rbegin(); link != at->subnodes.rend(); ++link)
        stack.push_back({link->node, false, true});
    }
    // Pushed after the links and therefore taken before them. With children A and B and a link to
    // X, the stack receives X, B, A and gives back A with all below it, then B, then X.
    for (auto child = at->children.rbegin(); child != at->children.rend(); ++child)
      stack.push_back({*child, false, true});
  }
  return true;
}

// Resets all instances of the node, even one with skipExec 2, and the tree of its children. The
// node's own links are not followed, so the nodes that come after it keep their run information.
bool WEExecImpl::resetNode(WECallCtx* ctx, WEJobNodeImpl* node) {
  job->clearReachMarks();
  std::set<WEExecNodeImpl*> done;
  resetNodeTree(ctx, done, node, -1, true, false);
  return true;
}
