// The execution node's life cycle, host slots, states, cancel, variables, status values,
// inputs and checkpoints.
#include "impl_we_execnode.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include <kocore/kob_message.h>
#include <kowf/log.h>
#include <kowf/we_exec.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_wt_cursor.h"
#include "wf_state.h"

namespace {

constexpr const char* kLoggerName = "KO.WorkFlow.Exec";

constexpr int kLineEraseTable = 273;
constexpr int kLineMutex = 308;
constexpr int kLineClearRunInfo = 339;
constexpr int kLineStateRecord = 402;
constexpr int kLineStateAssert = 403;
constexpr int kLineNotStopped = 755;
constexpr int kLineInputMemory = 779;
constexpr int kLineStatusCursor = 838;
constexpr int kLineOutputCursor = 968;
constexpr int kLineRestoreMemory = 1043;
constexpr int kLineSetMoveType = 1073;
constexpr int kLineGetMoveType = 1085;
constexpr int kLineSetChildMoveType = 1097;
constexpr int kLineGetChildMoveType = 1109;
constexpr int kLineCursorMemory = 1231;
constexpr int kLineEraseGenerated = 1345;
constexpr int kLineVariableMemory = 1431;
constexpr int kLineVariableRecord = 1461;
constexpr int kLineCheckPointRecord = 1571;
constexpr int kLineStatusValue = 1747;
constexpr int kLineStatusKey = 1750;
constexpr int kLineNoRunName = 1790;
constexpr int kLineCallbackThrew = 1800;

// Use types of a state-file key.
constexpr int kUsePrivate = 0;
constexpr int kUsePublic = 1;
// Marks the rows that hold an instance's state and child slot, apart from the rows of its
// variables, which carry one of the two use types above.
constexpr int kUseState = 3;

// The result is false in each case, so a caller can return it directly. A null ctx is allowed and
// just loses the text.
bool fail(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args = {}) {
  if (ctx) ctx->setError(catalogMessage(WEExecNodeImpl::kSource, number, line, args));
  return false;
}

const char* boolText(bool value) { return value ? "TRUE" : "FALSE"; }

// Runs a slot body that may meet an allocation failure; none leaves the interface.
template <typename Result, typename Body>
Result guarded(WECallCtx* ctx, Result failure, Body&& body) noexcept {
  return jobSlot(ctx, failure, std::forward<Body>(body));
}

}  // namespace

// ---- Life cycle

KobString WEExecNodeImpl::stampText(const NpStamp& stamp) {
  char text[48];
  // The digit arithmetic below gives three digits for 0 to 999 and nothing sensible outside that,
  // so other values take the formatted print. The buffer holds the longest result: three int texts
  // of up to 11 characters, the point and the end mark.
  if (stamp.ms < 0 || stamp.ms > 999 || stamp.us < 0 || stamp.us > 999) {
    std::snprintf(text, sizeof text, "%d.%03d%03d", static_cast<int>(stamp.sec), stamp.ms, stamp.us);
    return KobString(text);
  }
  // Twice per node run: by hand, as a formatted print costs more than the rest of it.
  char* end = std::to_chars(text, text + 16, static_cast<int>(stamp.sec)).ptr;
  *end++ = '.';
  // Each part is padded to three digits, so that the six after the point read as microseconds.
  // With sec 12, ms 7 and us 45 the text is 12.007045: 45 gives 45/100 = 0, 45/10%10 = 4 and 45%10
  // = 5.
  for (const int32_t part : {stamp.ms, stamp.us}) {
    *end++ = static_cast<char>('0' + part / 100);
    *end++ = static_cast<char>('0' + part / 10 % 10);
    *end++ = static_cast<char>('0' + part % 10);
  }
  return KobString(std::string_view(text, static_cast<size_t>(end - text)));
}

// Stores the owner and no more. init has to succeed before other use, as it makes nodeLock and
// sets the logger and the job node that the other methods work with.
WEExecNodeImpl::WEExecNodeImpl(WEExecImpl* owner) : exec(owner) {}

// Generated tables and variables go first, while the execution and its work-table manager can
// still be reached through exec; the node objects follow, and the lock is destroyed last because
// the steps before it take it.
WEExecNodeImpl::~WEExecNodeImpl() {
  clearNodeData();
  clearVariables(false);
  std::vector<WPNode*> toRelease;
  {
    KoLockGuard lock(nodeLock);
    if (host) {
      giveBackRemoteSlot();
      toRelease.push_back(host);
      host = nullptr;
    }
    // Nothing can still ask for status: the job is being destroyed.
    toRelease.insert(toRelease.end(), retiredHosts.begin(), retiredHosts.end());
    retiredHosts.clear();
  }
  // Outside nodeLock, as releaseHost does.
  for (WPNode* object : toRelease) object->release();
  // The context may outlive this instance. Code that walks the contexts, such as rebuildRunLists,
  // tests execNode for null and passes over such a context.
  if (context) context->execNode = nullptr;
  if (nodeLock) koLockDestroy(nodeLock);
  nodeLock = nullptr;
}

bool WEExecNodeImpl::init(WEJobNodeImpl* node, WECallCtx* ctx) {
  if (!exec) return false;
  logger = kologGetLogger(kLoggerName);
  jobNode = node;
  // The number is the count of instances the job node has now, so init must run before this one is
  // added to execNodes: with instances 0 and 1 there already, this one becomes 2.
  instance = static_cast<int>(node->execNodes.size());
  host = nullptr;
  hostRunCount = 0;
  cancelRequested = 0;
  stateCallback = nullptr;
  logCallback = nullptr;
  statusCallback = nullptr;
  variableCallback = nullptr;
  checkPointCallback = nullptr;
  context = nullptr;
  hostOutOfProcess = false;
  holdsRemoteCacheSlot = false;
  nodeLock = koLockCreate(0, 0);
  if (!nodeLock) return fail(ctx, kMsgNoMemory, kLineMutex, {"mutex"});
  return true;
}

KobString WEExecNodeImpl::getRunName() const {
  if (!jobNode || !jobNode->job) {
    kobAssertFailure("execution node without a job", kSource, kLineNoRunName);
    return KobString("");
  }
  return jobNode->job->getRunName();
}

KobString WEExecNodeImpl::logPrefix() const {
  // For run name R, node A and instance 2 this gives R[A_2], so log lines of parallel instances of
  // one node can be told apart.
  return kobStringFormat("%s[%s_%d]", getRunName().c_str(), jobNode ? jobNode->name.c_str() : "", instance);
}

KobString WEExecNodeImpl::getErrorText() const {
  // The error texts have a mutex of their own, so they can be read or set without waiting for a
  // thread that holds nodeLock through a longer step, such as a checkpoint.
  std::lock_guard<std::mutex> lock(errorMutex);
  return nodeError.getErrorText();
}

// An instance without a context does not stop. With one, single-step mode stops it whatever its
// flags say; otherwise bit 0x1 decides. Bit 0x2, tested by the next method, is independent, so
// flags of 3 set both kinds.
bool WEExecNodeImpl::isBreakpoint() const {
  if (!context) return false;
  return exec->singleStep || (jobNode->breakpointFlags & 0x1) != 0;
}

bool WEExecNodeImpl::hasTerminateBreakpoint() const { return (jobNode->breakpointFlags & 0x2) != 0; }

// ---- States

void WEExecNodeImpl::onCallbackRefused() { cancel(); }

// Has to be called from inside a catch block, since it reads the exception being handled. It lets
// nothing out itself: a failure while the text is built or logged is dropped.
void WEExecNodeImpl::noteCallbackThrew() noexcept {
  WECallCtx reason;
  reportCurrentException(&reason);
  try {
    const KobString text = reason.getErrorText();
    KOWF_LOG(logger, 5, kSource, kLineCallbackThrew, "%sA node callback failed: %s", logPrefix().c_str(), text.c_str());
    std::lock_guard<std::mutex> lock(errorMutex);
    // The first failure is kept and later ones are just logged. The text stays until resetNode or
    // clearRunInfo empties it for the next run.
    if (callbackFailure.isNull()) callbackFailure = text;
  } catch (...) {
  }
}

KobString WEExecNodeImpl::callbackFailureText() const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return callbackFailure;
}

void WEExecNodeImpl::setExecState(int newState, const KobString& text) { setExecState(newState, text, nullptr); }

// Takes a state change through the host's callback, the state file, the state field and the run
// loop, in that order. A null completionStamp means an ordinary change. A pointer marks the end of
// the instance's run: the child slot then goes into the file with the state, and the flag is
// handed to putKeys in the same step.
void WEExecNodeImpl::setExecState(int newState, const KobString& text, const bool* completionStamp) {
  // A skip is told to the host and goes no further: the stored state stays as it was, no row is
  // written and the run loop is not notified.
  if (newState == WE_NODE_SKIPPED) {
    if (stateCallback &&
        !askHost([&] { return stateCallback->onStateChange(jobNode->name, instance, newState, text); })) {
      onCallbackRefused();
    }
    return;
  }
  // One thread changes the state at a time: the run loop while the instance is not
  // running, the thread that ends the run while it is.
  if (state.load() == newState) {
    // Repeating a state calls no callback and writes no state row, but the end of a run still has
    // its stamp to record.
    if (completionStamp) recordCompletionStamp(*completionStamp);
    return;
  }
  bool stamp = completionStamp ? *completionStamp : false;
  if (stateCallback &&
      !askHost([&] { return stateCallback->onStateChange(jobNode->name, instance, newState, text); })) {
    onCallbackRefused();
    // A callback that threw on a success could not be told it: the run of the instance
    // fails with the callback's text instead. Either way the state is published below.
    const KobString thrown = callbackFailureText();
    // Just a success is turned into a failure. A refusal with no thrown text on record cancels the
    // instance but leaves COMPLETED standing, and a run that was ending as failed keeps its own
    // error text.
    if (completionStamp && newState == WE_NODE_COMPLETED && !thrown.isNull()) {
      setErrorMessage(thrown);
      newState = WE_NODE_FAILED;
      stamp = false;
    }
  }
  if (WorkflowState* file = exec->stateFile) {
    // A run's end (slot, state, stamp) reaches the file in one step: a group commit never
    // lands inside it, so a restore finds an instance either still running or ended with
    // its slot.
    const KobString slotKey(kKeySlot);
    const KobString stateKey(kKeyState);
    KobString slot;
    KobString value;
    value.assign(newState);
    // At most two rows. A run ending with slot 2 writes the slot row and then the state row, so
    // count is 2; one ending with slot 0 writes the state row alone.
    StateKeyValue rows[2];
    size_t count = 0;
    if (completionStamp && childSlot.load() != 0) {
      slot.assign(childSlot.load());
      rows[count++] = StateKeyValue{&slotKey, &slot, 0, kUseState, false};
    }
    rows[count++] = StateKeyValue{&stateKey, &value, 0, kUseState, false};
    KobString error;
    // A failed write is logged and asserted, yet the method goes on and publishes the state, so
    // the run loop still learns that the instance has changed.
    if (file->putKeys(&error, getRunName(), jobNode->name, instance, rows, count, completionStamp ? &stamp : nullptr) !=
        0) {
      KOWF_LOG(logger, 5, kSource, kLineStateRecord, "%sputKey failed trying to save key/value: %s/%d. Error: %s",
               logPrefix().c_str(), kKeyState, newState, error.c_str());
      kobAssertFailure("state record failed", kSource, kLineStateAssert);
    }
  }
  // Published after its callback and record: once the run loop sees the new state the
  // instance may be reset and started again on another thread.
  state = newState;
  exec->nodeChanged(this);
}

// Prepares the instance for another run. One that is running is left alone, since its thread still
// uses these fields, and so is a node with skipExec set.
void WEExecNodeImpl::resetNode() {
  if (state.load() == WE_NODE_RUNNING || jobNode->skipExec != 0) return;
  {
    KoLockGuard lock(nodeLock);
    cancelRequested = 0;
    childSlot = -1;
    statusValues.clear();
    runCompleted = false;
  }
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    callbackFailure = KobString();
  }
  // Goes through setExecState, so the host's callback and the state file learn of the return to
  // IDLE. An instance that is idle already gets past without either.
  setExecState(WE_NODE_IDLE, KobString(""));
}

// Forgets the last run without telling anyone: the state is stored directly, with no callback and
// no row, unlike in resetNode. The context pointer is just dropped; the context itself is not
// touched.
void WEExecNodeImpl::clearRunInfo() {
  KOWF_LOG(logger, 2, kSource, kLineClearRunInfo, "%sClearing run info: %s(%d)", logPrefix().c_str(),
           jobNode->name.c_str(), instance);
  cancelRequested = 0;
  context = nullptr;
  state = WE_NODE_IDLE;
  runCompleted = false;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    callbackFailure = KobString();
  }
  // An instance that never ran (every one below the root when a job first runs) has
  // nothing more to clear.
  if (resolvedInputs.count() == 0 && inputSources.count() == 0 && generatedTables.empty()) {
    KoLockGuard lock(nodeLock);
    if (variables.count() == 0) return;
  }
  clearNodeData();
  clearVariables(false);
}

void WEExecNodeImpl::cancel() {
  int expected = 0;
  // The first caller wins and later calls return at once, until resetNode or clearRunInfo sets the
  // flag back to 0. This also ends the circle when a callback made during a cancel refuses again.
  if (!cancelRequested.compare_exchange_strong(expected, 1)) return;
  {
    // The test and the call share one hold of nodeLock, as the destructor clears host under the
    // same lock. With a node object there the cancel is just passed on; the state changes when the
    // object's run ends.
    KoLockGuard lock(nodeLock);
    if (host) {
      host->cancel();
      return;
    }
  }
  if (jobNode->type.compare(kTypeEventSink, true) != 0) return;
  // Only a sink still waiting is completed here: one that left the waiting list has been
  // (or is being) completed by the event-sink service, and completing it again would move
  // its context twice.
  auto& sinks = exec->waitingEventSinks;
  auto it = std::find(sinks.begin(), sinks.end(), this);
  if (it == sinks.end()) return;
  // Taken off the list before it is completed, so that neither a second cancel nor endRun, which
  // completes the sinks still listed, finds it again. A cancelled sink ends as a success with slot
  // 0, as endRun's do.
  sinks.erase(it);
  if (state.load() != WE_NODE_RUNNING) return;
  completeNode(true, 0);
}

// ---- WEExecNode slots

bool WEExecNodeImpl::setExecutionMode(WECallCtx* ctx, int mode) {
  JobTokenGuard token(jobNode->job, ctx);
  if (!token.ok()) return false;
  workType = mode;
  return true;
}

WEJobNode* WEExecNodeImpl::getJobNode(WECallCtx* /*ctx*/) {
  JobLockGuard lock(jobNode->job);
  return jobNode;
}

bool WEExecNodeImpl::getExecState(WECallCtx* /*ctx*/, int* out, KobString& text) {
  JobLockGuard lock(jobNode->job);
  const int current = state.load();
  if (out) *out = current;
  // The text is given for a failed instance alone. nodeError is not emptied by resetNode or
  // clearRunInfo, so in another state it could still hold the reason of an earlier run.
  if (current == WE_NODE_FAILED) {
    text = getErrorText();
  } else {
    text.setNull();
  }
  return true;
}

bool WEExecNodeImpl::resume(WECallCtx* ctx) {
  JobLockGuard lock(jobNode->job);
  // Needs a context that stands stopped, as startContexts leaves it at a breakpoint. An instance
  // with no context gets the same message as one that is not stopped.
  if (!context || context->state != ExecContext::kStateStopped) return fail(ctx, kMsgNotStopped, kLineNotStopped);
  // Resets this instance and records the context's new state.
  context->setState(ExecContext::kStateActive);
  return true;
}

bool WEExecNodeImpl::getChildSlot(WECallCtx* /*ctx*/, int* slot) {
  JobLockGuard lock(jobNode->job);
  // Reads -1 after resetNode.
  if (slot) *slot = childSlot.load();
  return true;
}

namespace {

// Shared by the five callback setters. The edit token comes first and refuses the change when it
// cannot be had; the job lock then covers the store itself. A null callback is stored like another
// and switches the calls off.
template <typename Callback>
bool storeCallback(WEJobImpl* job, WECallCtx* ctx, Callback*& field, Callback* callback) {
  JobTokenGuard token(job, ctx);
  if (!token.ok()) return false;
  JobLockGuard lock(job);
  field = callback;
  return true;
}

}  // namespace

bool WEExecNodeImpl::setStateCallback(WECallCtx* ctx, WEExecNodeStateCB* callback) {
  return storeCallback(jobNode->job, ctx, stateCallback, callback);
}

bool WEExecNodeImpl::setLogCallback(WECallCtx* ctx, WEExecNodeLogCB* callback) {
  return storeCallback(jobNode->job, ctx, logCallback, callback);
}

bool WEExecNodeImpl::setStatusCallback(WECallCtx* ctx, WEExecNodeStatusCB* callback) {
  return storeCallback(jobNode->job, ctx, statusCallback, callback);
}

bool WEExecNodeImpl::setVariableCallback(WECallCtx* ctx, WEExecNodeVariableCB* callback) {
  return storeCallback(jobNode->job, ctx, variableCallback, callback);
}

bool WEExecNodeImpl::setCheckPointCallback(WECallCtx* ctx, WEExecNodeCheckPointCB* callback) {
  return storeCallback(jobNode->job, ctx, checkPointCallback, callback);
}

// Succeeds for an unknown key as well; a null value is what tells the caller that no such status
// was set.
bool WEExecNodeImpl::getStatusValue(WECallCtx* /*ctx*/, const KobString& key, KobString& value) {
  lookupStatusValue(key, value);
  return true;
}

void WEExecNodeImpl::lookupStatusValue(const KobString& key, KobString& value) {
  KoLockGuard lock(nodeLock);
  const KobString* found = statusValues.find(key);
  if (found) {
    value = *found;
  } else {
    value.setNull();
  }
}

WECursor* WEExecNodeImpl::getStatusCursor(WECallCtx* ctx, bool clear) { return collectStatusCursor(ctx, clear); }

// Answers with the statuses gathered so far, merged with what the running node object reports now.
// With clear set, both the object and the map are asked to forget them once read, so a caller that
// polls gets each report once.
WECursor* WEExecNodeImpl::collectStatusCursor(WECallCtx* ctx, bool clear) {
  return guarded(ctx, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = makeCursor({"key", "value"});
    if (!cursor) {
      fail(ctx, kMsgNoMemory, kLineStatusCursor, {"status cursor"});
      return nullptr;
    }
    // The object is asked outside nodeLock; while it answers it cannot be released
    // (releaseHost retires it instead), so the rows are read and merged afterwards.
    WPNode* asked = nullptr;
    {
      KoLockGuard lock(nodeLock);
      if (host) {
        asked = host;
        // Counts the calls now inside a node object. While it is above zero, an object that is let
        // go waits in retiredHosts.
        ++hostStatusCalls;
      }
    }
    std::vector<std::pair<KobString, KobString>> rows;
    if (asked) {
      // No cursor from the object counts as no news: the answer then holds the values already in
      // the map.
      if (WECursor* status = asked->getStatus(clear)) {
        while (status->next() == 1) rows.emplace_back(status->getValue(0), status->getValue(1));
        status->release();
      }
    }
    std::vector<WPNode*> toRelease;
    {
      KoLockGuard lock(nodeLock);
      // Several threads may be asking at once. With two, the count falls from 2 to 1 to 0, and the
      // one that reaches 0 takes the retired objects, when no call counted here is still inside
      // one.
      if (asked && --hostStatusCalls == 0) toRelease.swap(retiredHosts);
      // Where both have a key, the object's answer replaces the value stored earlier by setStatus.
      for (auto& [key, value] : rows) statusValues.set(key, value);
      for (size_t i = 0; i < statusValues.count(); ++i) {
        KobString key;
        KobString value = statusValues.getAt(i, &key);
        const int row = cursor->addRow();
        cursor->setCell(0, row, key);
        cursor->setCell(1, row, value);
      }
      if (clear) statusValues.clear();
    }
    for (WPNode* retired : toRelease) retired->release();
    return cursor;
  });
}

WECursor* WEExecNodeImpl::getInputValuesCursor(WECallCtx* /*ctx*/) {
  JobLockGuard lock(jobNode->job);
  // getInputsCursor takes no lock of its own, so both are held here, the job lock first. The other
  // slots that need the two take them in the same order.
  KoLockGuard node(nodeLock);
  return getInputsCursor();
}

bool WEExecNodeImpl::getInputValue(WECallCtx* /*ctx*/, const KobString& name, int* type, KobString& value) {
  JobLockGuard lock(jobNode->job);
  return lookupInputValue(name, type, value);
}

// Tells a missing input from an empty one: false leaves value and type untouched. restoreSubJob
// depends on this to report a FILENAME that the state file does not hold.
bool WEExecNodeImpl::lookupInputValue(const KobString& name, int* type, KobString& value) {
  KoLockGuard lock(nodeLock);
  ExecNodeInput* input = resolvedInputs.find(name);
  if (!input) return false;
  value = input->value;
  // The no-resolve kind matters while inputs are resolved; outside it is shown as a plain string.
  if (type) *type = input->type == WE_VAR_STRINGNORESOLVE ? WE_VAR_STRING : input->type;
  return true;
}

WECursor* WEExecNodeImpl::getOutputValuesCursor(WECallCtx* ctx) {
  JobLockGuard lock(jobNode->job);
  return collectOutputValues(ctx);
}

WECursor* WEExecNodeImpl::collectOutputValues(WECallCtx* ctx) {
  return guarded(ctx, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE", "METRIC"});
    if (!cursor) {
      fail(ctx, kMsgNoMemory, kLineOutputCursor, {"output values cursor"});
      return nullptr;
    }
    KoLockGuard lock(nodeLock);
    for (size_t i = 0; i < variables.count(); ++i) {
      KobString name;
      ExecNodeVariable* variable = variables.getAt(i, &name);
      // Private variables stay inside the node. getVariablesCursor lists them too, with a PUBLIC
      // column.
      if (!variable->isPublic) continue;
      const int row = cursor->addRow();
      cursor->setCell(0, row, name);
      cursor->setCell(1, row, variable->value);
      cursor->setCell(2, row, variableTypeToString(variable->type));
      cursor->setCell(3, row, KobString(boolText(variable->isMetric)));
    }
    return cursor;
  });
}

bool WEExecNodeImpl::getOutputValue(WECallCtx* /*ctx*/, const KobString& name, int* type, KobString& value,
                                    bool* metric) {
  JobLockGuard lock(jobNode->job);
  return lookupOutputValue(name, type, value, metric);
}

bool WEExecNodeImpl::lookupOutputValue(const KobString& name, int* type, KobString& value, bool* metric) {
  // The outputs are set to their defaults before the search, so they are defined on a false result
  // as well. A private variable gives the same answer as one that does not exist.
  if (type) *type = 0;
  value.setNull();
  if (metric) *metric = false;
  KoLockGuard lock(nodeLock);
  ExecNodeVariable* variable = variables.find(name);
  if (!variable || !variable->isPublic) return false;
  value = variable->value;
  if (type) *type = variable->type;
  if (metric) *metric = variable->isMetric;
  return true;
}

// Puts a value back without calling the variable callback and without writing a row. Running out
// of memory is logged and not returned, so the caller cannot tell that the variable is absent.
void WEExecNodeImpl::restoreVariable(const KobString& name, const KobString& value, int type, bool isPublic,
                                     bool metric) {
  try {
    KoLockGuard lock(nodeLock);
    // Counts as set in this run; a later record writes it again.
    putVariableLocked(name, value, type, isPublic, metric)->recorded = false;
  } catch (...) {
    KOWF_LOG(logger, 5, kSource, kLineRestoreMemory, "%s%s", logPrefix().c_str(),
             catalogMessage(WEExecNodeImpl::kSource, kMsgNoMemory, kLineRestoreMemory, {"variable"}).c_str());
  }
}

void WEExecNodeImpl::clearRunVariables(bool keepStart) { clearVariables(keepStart); }

KoWorkTableManager* WEExecNodeImpl::getWorkTableManager() { return exec->workTableManager; }

WECursor* WEExecNodeImpl::openWorkTableCursor(const KobString& table, int64_t id) { return openCursor(table, id); }

// The caller owns the cursor it gets and must release it. On failure the result is null and the
// reason is in the node's error text.
WECursor* WEExecNodeImpl::openCursor(const KobString& table, int64_t id) {
  auto* cursor = new (std::nothrow) ImplWTCursor();
  if (!cursor) {
    setErrorMessage(catalogMessage(WEExecNodeImpl::kSource, kMsgNoCursorMemory, kLineCursorMemory));
    return nullptr;
  }
  if (!cursor->open(exec->workTableManager, table, id)) {
    // The text is copied out first, as the release may destroy the cursor that holds it.
    setErrorMessage(cursor->getErrorText());
    cursor->release();
    return nullptr;
  }
  return cursor;
}

bool WEExecNodeImpl::setMoveType(WECallCtx* ctx, int moveType) {
  JobLockGuard lock(jobNode->job);
  // Move types live in the context, so this slot and the three after it work just while the
  // instance has one.
  if (!context) return fail(ctx, kMsgNoContext, kLineSetMoveType);
  context->setMoveType(moveType);
  return true;
}

bool WEExecNodeImpl::getMoveType(WECallCtx* ctx, int* moveType) {
  JobLockGuard lock(jobNode->job);
  if (!context) return fail(ctx, kMsgNoContext, kLineGetMoveType);
  if (moveType) *moveType = context->moveType;
  return true;
}

bool WEExecNodeImpl::setChildMoveType(WECallCtx* ctx, int moveType) {
  JobLockGuard lock(jobNode->job);
  if (!context) return fail(ctx, kMsgNoContext, kLineSetChildMoveType);
  context->setChildMoveType(moveType);
  return true;
}

bool WEExecNodeImpl::getChildMoveType(WECallCtx* ctx, int* moveType) {
  JobLockGuard lock(jobNode->job);
  if (!context) return fail(ctx, kMsgNoContext, kLineGetChildMoveType);
  if (moveType) *moveType = context->childMoveType;
  return true;
}

bool WEExecNodeImpl::hasExecContext(WECallCtx* /*ctx*/, bool* has) {
  JobLockGuard lock(jobNode->job);
  if (has) *has = context != nullptr;
  return true;
}

// ---- WPExecNode slots

KobString WEExecNodeImpl::getName() { return jobNode->name; }

KobString WEExecNodeImpl::getType() { return jobNode->type; }

ResidentCursor* WEExecNodeImpl::makeCursor(std::initializer_list<const char*> columns) {
  ResidentCursor* cursor = createResidentCursor();
  if (!cursor) return nullptr;
  // The columns get their indexes in list order, and the callers fill cells by those numbers: a
  // column moved in a caller's list needs its setCell index moved too.
  for (const char* column : columns) cursor->addColumn(KobString(column));
  return cursor;
}

// The caller must keep the inputs from changing meanwhile, as getInputValuesCursor does with
// nodeLock. There is no ctx to report into, so a failure shows as a null cursor.
WECursor* WEExecNodeImpl::getInputsCursor() {
  return guarded(nullptr, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE"});
    if (!cursor) return nullptr;
    for (size_t i = 0; i < resolvedInputs.count(); ++i) {
      KobString name;
      ExecNodeInput* input = resolvedInputs.getAt(i, &name);
      const int row = cursor->addRow();
      cursor->setCell(0, row, name);
      cursor->setCell(1, row, input->value);
      cursor->setCell(2, row, variableTypeToString(input->type));
    }
    return cursor;
  });
}

// A missing input gives an empty string and leaves type as it was, so it looks like an empty one;
// lookupInputValue can tell them apart. No lock is taken here.
KobString WEExecNodeImpl::getInput(const KobString& name, int* type) {
  ExecNodeInput* input = resolvedInputs.find(name);
  if (!input) return KobString("");
  if (type) *type = input->type == WE_VAR_STRINGNORESOLVE ? WE_VAR_STRING : input->type;
  return input->value;
}

WECursor* WEExecNodeImpl::getVariablesCursor() {
  return guarded(nullptr, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE", "METRIC", "PUBLIC"});
    if (!cursor) return nullptr;
    KoLockGuard lock(nodeLock);
    for (size_t i = 0; i < variables.count(); ++i) {
      KobString name;
      ExecNodeVariable* variable = variables.getAt(i, &name);
      const int row = cursor->addRow();
      cursor->setCell(0, row, name);
      cursor->setCell(1, row, variable->value);
      cursor->setCell(2, row, variableTypeToString(variable->type));
      cursor->setCell(3, row, KobString(boolText(variable->isMetric)));
      cursor->setCell(4, row, KobString(boolText(variable->isPublic)));
    }
    return cursor;
  });
}

// Gives private variables as well, unlike lookupOutputValue. For an unknown name the text is
// empty, and type and isPublic keep what the caller put there.
KobString WEExecNodeImpl::getVariable(const KobString& name, int* type, bool* isPublic) {
  KoLockGuard lock(nodeLock);
  ExecNodeVariable* variable = variables.find(name);
  if (!variable) return KobString("");
  if (type) *type = variable->type;
  if (isPublic) *isPublic = variable->isPublic;
  return variable->value;
}

// Having no state file counts as success. The caller holds nodeLock, so the variable cannot be
// changed or retired while its row is written.
bool WEExecNodeImpl::recordVariable(const KobString& name, const ExecNodeVariable& variable, KobString& error) {
  WorkflowState* file = exec->stateFile;
  if (!file) return true;
  return file->putKey(&error, getRunName(), jobNode->name, instance, name, variable.value, variable.type,
                      variable.isPublic ? kUsePublic : kUsePrivate, variable.isMetric) == 0;
}

void WEExecNodeImpl::setVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) {
  assignVariable(name, value, type, isPublic, metric, true);
}

namespace {

// Whether the state file's row of a variable still holds this value (the value type of a
// row stays as first written, so it does not count).
bool sameRecord(const ExecNodeVariable& variable, const KobString& value, bool isPublic, bool metric) {
  // Null and empty are different values here: a variable going from null to an empty string needs
  // a new row although both have no characters. A change of the public or metric flag needs one
  // too.
  return variable.isPublic == isPublic && variable.isMetric == metric && variable.value.isNull() == value.isNull() &&
         variable.value == value;
}

}  // namespace

// The caller must hold nodeLock. The map keeps ownership of the result, which can be used until
// the lock is let go; after that another thread may retire the variable.
ExecNodeVariable* WEExecNodeImpl::putVariableLocked(const KobString& name, const KobString& value, int type,
                                                    bool isPublic, bool metric) {
  // In place: a variable set again (every run sets the reserved ones) keeps its record
  // while its value stays.
  if (ExecNodeVariable* variable = variables.find(name)) {
    // Compared before the fields are overwritten. The mark is just taken away here, and it is set
    // again once a row has been written.
    if (!sameRecord(*variable, value, isPublic, metric)) variable->recorded = false;
    variable->value = value;
    variable->type = type;
    variable->isPublic = isPublic;
    variable->isMetric = metric;
    variable->setThisRun = true;
    return variable;
  }
  std::unique_ptr<ExecNodeVariable> made;
  if (spareVariables.empty()) {
    made.reset(new ExecNodeVariable{value, type, isPublic, metric, true});
  } else {
    // A spare still holds its last variable's fields, so each one is set again, recorded included;
    // left at true, it would keep the new value out of the state file.
    made = std::move(spareVariables.back());
    spareVariables.pop_back();
    made->value = value;
    made->type = type;
    made->isPublic = isPublic;
    made->isMetric = metric;
    made->setThisRun = true;
    made->recorded = false;
  }
  try {
    variables.set(name, made.get());
  } catch (...) {
    // The map did not take the pointer, so the object is still owned here and goes back to the
    // spares.
    retireVariable(made.release());
    throw;
  }
  return made.release();
}

void WEExecNodeImpl::retireVariable(ExecNodeVariable* variable) noexcept {
  // Owned from the first line, so that each way out that does not keep the object deletes it: with
  // 32 spares held, the next one retired is freed on return.
  std::unique_ptr<ExecNodeVariable> owned(variable);
  // Enough for the reserved variables and a few of the node's own; the rest go.
  constexpr size_t kMostKept = 32;
  if (spareVariables.size() >= kMostKept) return;
  try {
    spareVariables.push_back(std::move(owned));
  } catch (...) {
    // No room to keep it: it goes.
  }
}

// Works in three steps: store under nodeLock, tell the host without the lock, then take the lock
// again and write the row. The host may therefore call back or take its time, but the variable can
// change in between and has to be checked again before it is written.
void WEExecNodeImpl::assignVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric,
                                    bool record) {
  bool recorded = false;
  try {
    KoLockGuard lock(nodeLock);
    recorded = putVariableLocked(name, value, type, isPublic, metric)->recorded;
  } catch (...) {
    KOWF_LOG(logger, 5, kSource, kLineVariableMemory, "%s%s", logPrefix().c_str(),
             catalogMessage(WEExecNodeImpl::kSource, kMsgNoMemory, kLineVariableMemory, {"variable"}).c_str());
    return;
  }
  // A refusal cancels the instance, but the value stays set and is still recorded below.
  if (variableCallback && !askHost([&] {
        return variableCallback->onVariable(jobNode->name, instance, name, value, type, isPublic, metric);
      })) {
    onCallbackRefused();
  }
  // Each value reaches the state file once per run: the same value again writes nothing.
  if (!record || recorded || !exec->stateFile) return;
  KobString error;
  bool written = false;
  {
    KoLockGuard lock(nodeLock);
    ExecNodeVariable* variable = variables.find(name);
    // Changed again meanwhile on another thread: that change records itself.
    if (!variable || !sameRecord(*variable, value, isPublic, metric)) return;
    // Another thread may have written this same value meanwhile, for example through a checkpoint.
    if (variable->recorded) return;
    written = recordVariable(name, *variable, error);
    // A failed write leaves the mark off, so the next checkpoint tries the value again.
    variable->recorded = written;
  }
  if (!written) {
    KOWF_LOG(logger, 5, kSource, kLineVariableRecord, "%sputKey failed trying to save key/value: %s/%s. Error: %s",
             logPrefix().c_str(), name.c_str(), value.c_str(), error.c_str());
  }
}

const WEExecNodeImpl::ReservedNames& WEExecNodeImpl::reservedNames() {
  // Built once, on first use, and then shared by all instances; the language makes that first use
  // sound with several threads.
  static const ReservedNames names;
  return names;
}

// Sets a group of public string variables under one hold of the lock and then tells the host of
// each. It writes no rows: the caller records them together afterwards, as startVariables does.
void WEExecNodeImpl::assignReserved(std::initializer_list<ReservedValue> values) {
  // The pointers lead into the caller's list, which lives until this call returns, so the values
  // need no copy for the callbacks.
  const ReservedValue* set[16];
  size_t count = 0;
  try {
    KoLockGuard lock(nodeLock);
    for (const ReservedValue& value : values) {
      if (value.keepWhenSet) {
        if (ExecNodeVariable* variable = variables.find(value.name)) {
          // The old value stays and the host is not told again, but the mark keeps
          // purgeUnsetVariables from removing it.
          variable->setThisRun = true;
          continue;
        }
      }
      putVariableLocked(value.name, value.value, WE_VAR_STRING, true, value.metric);
      if (count < std::size(set)) set[count++] = &value;
    }
  } catch (...) {
    KOWF_LOG(logger, 5, kSource, kLineVariableMemory, "%s%s", logPrefix().c_str(),
             catalogMessage(WEExecNodeImpl::kSource, kMsgNoMemory, kLineVariableMemory, {"variable"}).c_str());
  }
  if (!variableCallback) return;
  for (size_t i = 0; i < count; ++i) {
    const ReservedValue& value = *set[i];
    if (!askHost([&] {
          return variableCallback->onVariable(jobNode->name, instance, value.name, value.value, WE_VAR_STRING, true,
                                              value.metric);
        })) {
      onCallbackRefused();
    }
  }
}

void WEExecNodeImpl::clearVariables(bool keepStart) {
  KoLockGuard lock(nodeLock);
  // Tables go before the variables, whose values are the table names. With a state file they stay,
  // because its rows still name them and a restored run needs them; keepWorkTables spares them
  // too.
  if (!exec->stateFile && !exec->keepWorkTables) eraseVariableWorkTables();
  variables.eraseIf([&](const KobString& name, ExecNodeVariable* variable) {
    if (keepStart && (name.compare(kVarStartTime, true) == 0 || name.compare(kVarStartTix, true) == 0)) return false;
    retireVariable(variable);
    return true;
  });
}

void WEExecNodeImpl::eraseVariableWorkTables() {
  KoWorkTableManager* manager = exec->workTableManager;
  if (!manager) return;
  // clearVariables holds this lock already when it calls; nodeLock is recursive, so taking it
  // again is allowed.
  KoLockGuard lock(nodeLock);
  for (size_t i = 0; i < variables.count(); ++i) {
    ExecNodeVariable* variable = variables.getAt(i);
    if (variable->type != WE_VAR_TABLE || variable->value.isEmpty()) continue;
    KOWF_LOG(logger, 2, kSource, kLineEraseTable, "%sErasing worktable %s", logPrefix().c_str(),
             variable->value.c_str());
    KobString error;
    manager->dropTable(variable->value, error);
  }
}

// Begins the marking of a new run while the old values stay readable. A variable X set in run 1
// but not in run 2 keeps its value until purgeUnsetVariables, which removes what still has
// setThisRun false.
void WEExecNodeImpl::clearSetMarks() {
  KoLockGuard lock(nodeLock);
  // A new run's values go into rows of their own, so none of them is recorded yet.
  for (size_t i = 0; i < variables.count(); ++i) {
    ExecNodeVariable* variable = variables.getAt(i);
    variable->setThisRun = false;
    variable->recorded = false;
  }
}

void WEExecNodeImpl::startVariables() {
  const ReservedNames& names = reservedNames();
  const KobString empty("");
  // The message texts and the end time are emptied so that those of an earlier run are not read as
  // this run's while it is under way.
  assignReserved({{names.startTime, startTime, true},
                  {names.startTix, startTix, true},
                  {names.errorMsg, empty, false},
                  {names.warning, empty, false},
                  {names.summary, empty, false},
                  {names.endTime, empty, true}});
  // Only these are set in this run so far (clearSetMarks came first); a failure is logged.
  recordAllVariables(true);
}

// Meant for the end of a run: before the node has set its variables, this would remove the earlier
// values that clearSetMarks left in place.
void WEExecNodeImpl::purgeUnsetVariables() {
  KoLockGuard lock(nodeLock);
  variables.eraseIf([this](const KobString&, ExecNodeVariable* variable) {
    if (variable->setThisRun) return false;
    retireVariable(variable);
    return true;
  });
}

bool WEExecNodeImpl::checkPoint() {
  KoLockGuard lock(nodeLock);
  // With no variables there is nothing to save, so the checkpoint succeeds and the host's callback
  // is not asked.
  if (variables.count() == 0) return true;
  // nodeLock is held from the question to the write, so the variables that reach the file are
  // those the node had when the host agreed. A refusal writes nothing and cancels the instance.
  if (!checkPointAgreed()) return false;
  return recordAllVariables();
}

bool WEExecNodeImpl::checkPointAgreed() {
  if (checkPointCallback && !askHost([&] { return checkPointCallback->onCheckPoint(jobNode->name, instance); })) {
    // nodeLock is recursive: the cancel may take it again on this thread.
    onCallbackRefused();
    return false;
  }
  return true;
}

// Writes the variables whose current value has no row in this run, all in one putKeys call.
// Nothing to write counts as success. With setThisRunOnly, values left from an earlier run are
// passed over.
bool WEExecNodeImpl::recordAllVariables(bool setThisRunOnly) {
  KoLockGuard lock(nodeLock);
  if (!exec->stateFile || variables.count() == 0) return true;
  // The variables go in together, in one step. It holds the state lock (the innermost),
  // so nothing in it may call out or take another lock: the failure is logged after it.
  WorkflowState* file = exec->stateFile;
  std::vector<KobString> names;
  std::vector<StateKeyValue> rows;
  std::vector<ExecNodeVariable*> written;
  names.reserve(variables.count());
  rows.reserve(variables.count());
  written.reserve(variables.count());
  for (size_t i = 0; i < variables.count(); ++i) {
    KobString name;
    ExecNodeVariable* variable = variables.getAt(i, &name);
    if (variable->recorded) continue;  // this run's row holds it already
    if (setThisRunOnly && !variable->setThisRun) continue;
    names.push_back(std::move(name));
    written.push_back(variable);
  }
  if (written.empty()) return true;
  // The rows hold pointers into names and into the variables, so they are built once names is
  // complete, and neither may change before putKeys returns; nodeLock sees to that for the
  // variables.
  for (size_t i = 0; i < written.size(); ++i) {
    const ExecNodeVariable* variable = written[i];
    rows.push_back(StateKeyValue{&names[i], &variable->value, variable->type,
                                 variable->isPublic ? kUsePublic : kUsePrivate, variable->isMetric});
  }
  KobString error;
  if (file->putKeys(&error, getRunName(), jobNode->name, instance, rows.data(), rows.size(), nullptr) == 0) {
    // Marked after the whole step succeeded. On a failure none is marked, so the next checkpoint
    // offers all of them again.
    for (ExecNodeVariable* variable : written) variable->recorded = true;
    return true;
  }
  KOWF_LOG(logger, 2, kSource, kLineCheckPointRecord, "%sCheckPoint failed trying to save key/value: %s/%s. Error: %s",
           logPrefix().c_str(), names.front().c_str(), written.front()->value.c_str(), error.c_str());
  return false;
}

// Just notes what the node object reports. The state does not change here; that is left to
// setExecState when the run of the instance ends.
void WEExecNodeImpl::setCompletion(bool success, int slot) {
  completionSuccess = success;
  reportedChildSlot = slot;
  completionReported = true;
}

void WEExecNodeImpl::setErrorMessage(const KobString& text) {
  std::lock_guard<std::mutex> lock(errorMutex);
  nodeError.setError(text);
}

void WEExecNodeImpl::setStatus(const KobString& key, const KobString& value) {
  try {
    KoLockGuard lock(nodeLock);
    statusValues.set(key, value);
  } catch (...) {
    // A status that cannot be stored is dropped without a word: it is neither logged nor told to
    // the host.
    return;
  }
  if (logEnabled(logger, 2)) {
    // A JOB value is written out at log level 1 alone. At level 2 its key is named and the value
    // left out; other keys show their value at both levels.
    if (!logEnabled(logger, 1) && key.compare("JOB", false) == 0) {
      KOWF_LOG(logger, 2, kSource, kLineStatusKey, "%sNODE: %s(%d), KEY: %s", logPrefix().c_str(),
               jobNode->name.c_str(), instance, key.c_str());
    } else {
      KOWF_LOG(logger, 2, kSource, kLineStatusValue, "%sNODE: %s(%d), KEY: %s, VALUE: %s", logPrefix().c_str(),
               jobNode->name.c_str(), instance, key.c_str(), value.c_str());
    }
  }
  // Called without nodeLock held by this method, so the host may ask for status values from inside
  // its callback on another thread without a deadlock.
  if (statusCallback && !askHost([&] { return statusCallback->onStatus(jobNode->name, instance, key, value); })) {
    onCallbackRefused();
  }
}

bool WEExecNodeImpl::isCancelled() { return cancelRequested.load() != 0; }

WEEventMake* WEExecNodeImpl::createEvent(const KobString& name) {
  return exec->createEventImpl(name, jobNode->name, instance, jobNode->type);
}

KobString WEExecNodeImpl::getJobInput(const KobString& name) {
  KoLockGuard lock(nodeLock);
  const KobString* value = jobNode->job->jobInputs.find(name);
  return value ? *value : KobString("");
}

// ---- WEExecNodePE slots

KobString WEExecNodeImpl::getNodeName() { return jobNode->name; }

PropertySet* WEExecNodeImpl::getNodePropertySet() { return jobNode->propertySet; }

void WEExecNodeImpl::setInputValue(const KobString& name, const KobString& value) {
  // Changes an input that is there and keeps its type; an unknown name is ignored and adds
  // nothing.
  if (ExecNodeInput* input = resolvedInputs.find(name)) input->value = value;
}

// ---- Inputs

void WEExecNodeImpl::addInput(const KobString& name, int type, const KobString& value) {
  ExecNodeInput input;
  input.value = value;
  input.type = type;
  addResolvedInput(name, input);
}

namespace {

void putInput(multi_container<KobString, ExecNodeInput*>& inputs, const KobString& name, const ExecNodeInput& input,
              Logger* logger, const KobString& prefix) {
  ExecNodeInput* copy = nullptr;
  try {
    copy = new ExecNodeInput(input);
    ExecNodeInput* old = inputs.find(name);
    // The map takes the copy before the old object is deleted, so it holds no pointer to freed
    // memory. If this throws, the old input stays in place and the copy is freed below.
    inputs.set(name, copy);
    delete old;
  } catch (...) {
    delete copy;
    KOWF_LOG(
        logger, 5, WEExecNodeImpl::kSource, kLineInputMemory, "%s%s", prefix.c_str(),
        catalogMessage(WEExecNodeImpl::kSource, WEExecNodeImpl::kMsgNoMemory, kLineInputMemory, {"variable"}).c_str());
  }
}

}  // namespace

void WEExecNodeImpl::addResolvedInput(const KobString& name, const ExecNodeInput& input) {
  putInput(resolvedInputs, name, input, logger, logPrefix());
}

void WEExecNodeImpl::addInputSource(const KobString& name, const ExecNodeInput& input) {
  putInput(inputSources, name, input, logger, logPrefix());
}

void WEExecNodeImpl::freeInputs(multi_container<KobString, ExecNodeInput*>& inputs) {
  // The map holds plain pointers and does not free them, so each object is deleted before the
  // entries are cleared.
  for (size_t i = 0; i < inputs.count(); ++i) delete inputs.getAt(i);
  inputs.clear();
}

// Frees the inputs and drops the tables generated for this instance. Those go even with a state
// file or keepWorkTables set, unlike the tables that variables name.
void WEExecNodeImpl::clearNodeData() {
  freeInputs(resolvedInputs);
  freeInputs(inputSources);
  // Without an execution or a manager the table names are just forgotten. A drop that fails is not
  // reported either, and the list is emptied in each case.
  KoWorkTableManager* manager = exec ? exec->workTableManager : nullptr;
  for (const KobString& table : generatedTables) {
    KOWF_LOG(logger, 2, kSource, kLineEraseGenerated, "%sErasing generated worktable '%s' on node %s",
             logPrefix().c_str(), table.c_str(), jobNode ? jobNode->name.c_str() : "");
    KobString error;
    if (manager) manager->dropTable(table, error);
  }
  generatedTables.clear();
}

WECursor* WEExecNodeImpl::getInputSourcesCursor() {
  return guarded(nullptr, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE", "NULLMACRO", "INPUTSOURCE"});
    if (!cursor) return nullptr;
    for (size_t i = 0; i < inputSources.count(); ++i) {
      KobString name;
      ExecNodeInput* input = inputSources.getAt(i, &name);
      // Whatever is neither of the two string kinds is listed as TABLE, and below, a source other
      // than 1 or 2 as a node mapping.
      const char* type = input->type == WE_VAR_STRING            ? "STRING"
                         : input->type == WE_VAR_STRINGNORESOLVE ? "STRINGNORESOLVE"
                                                                 : "TABLE";
      const char* source = input->source == 1   ? "SOURCEDEFAULTVALUE"
                           : input->source == 2 ? "SOURCEGLOBALMAPPING"
                                                : "SOURCENODEMAPPING";
      const int row = cursor->addRow();
      cursor->setCell(0, row, name);
      cursor->setCell(1, row, input->value);
      cursor->setCell(2, row, KobString(type));
      cursor->setCell(3, row, KobString(boolText(input->nullMacro)));
      cursor->setCell(4, row, KobString(source));
    }
    return cursor;
  });
}

void WEExecNodeImpl::copyCallbacksFromJobNode() {
  // Replaces what the setters of this instance stored, also with null where the job node has no
  // callback. startContexts calls this for each context's node at the start of a run, so a
  // callback meant to last belongs on the job node.
  stateCallback = jobNode->stateCallback;
  logCallback = jobNode->logCallback;
  statusCallback = jobNode->statusCallback;
  variableCallback = jobNode->variableCallback;
  checkPointCallback = jobNode->checkPointCallback;
}
