// The remote node: a node type's object run in a node-host child, its reports passed on
// to the execution node, its status polled, its cancel forwarded and, when the child
// does not stop in time, the child killed.
#include "plugin_remote.h"

#include <chrono>
#include <vector>

#include <flowcommon/we_cursor.h>
#include <kocore/kob_assert.h>
#include <kocore/kob_config.h>
#include <kocore/kob_message.h>
#include <kotables.h>
#include <kowf/log.h>

#include "catalog.h"
#include "engine_exec.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

// Positions reported with the messages, passed beside kSource to the log, catalog and assertion
// calls. They are fixed numbers, so they do not follow the code when lines move.
constexpr int kLineErrorMsg = 75;
constexpr int kLineSkipTiming = 90;
constexpr int kLineSetVariable = 106;
constexpr int kLineSetFileData = 111;
constexpr int kLineRemoteLog = 125;
constexpr int kLineEventRow = 143;
constexpr int kLineEventRaised = 148;
constexpr int kLineCheckPoint = 158;
constexpr int kLineRunEvent = 199;
constexpr int kLineRunEventLog = 200;
constexpr int kLineWakeEvent = 207;
constexpr int kLineWakeEventLog = 208;
constexpr int kLineStatusEvent = 215;
constexpr int kLineStatusEventLog = 216;
constexpr int kLineNoSupport = 225;
constexpr int kLineNoSupportLog = 226;
constexpr int kLineStartFailed = 233;
constexpr int kLineLoading = 248;
constexpr int kLineReinit = 262;
constexpr int kLineInputsCursor = 308;
constexpr int kLineVariablesCursor = 321;
constexpr int kLineLoadNode = 333;
constexpr int kLineInChild = 395;
constexpr int kLineFrequency = 407;
constexpr int kLineCancelTimeout = 422;
constexpr int kLineCallingRun = 427;
constexpr int kLineWakeUp = 447;
constexpr int kLineSecondCancel = 457;
constexpr int kLineCancel = 460;
constexpr int kLineCancelExpired = 509;
constexpr int kLineStatusError = 534;
constexpr int kLinePendingTwice = 557;
constexpr int kLineKilling = 600;
constexpr int kLineDeath = 610;

constexpr const char* kConversionWarning =
    "REMOTE NODE: Failed to convert '%s' option value '%s' to an integer.  Using the default value '%s'.";
constexpr const char* kVarErrorMsg = "__ERRORMSG";
constexpr const char* kVarFileData = "__FILE_DATA";
// onChildVariable logs and drops these when the child sends them, so the child's timing never
// reaches the execution node's variables.
constexpr const char* kTimingVariables[] = {"__ELAPSED", "__START_TIME", "__START_TIX", "__END_TIME"};

// How long a status request waits for execute's poll: longer than the runner's own
// status time-out, so that only a wedged execute makes it give up.
constexpr int64_t kStatusHandoverMs = 15000;

KobString catalogText(int number, int line, std::initializer_list<KobMsgArg> args) {
  return catalogMessage(ExecNodeRemote::kSource, number, line, args);
}

// The context is the object init gave to setCallbackContext; each callback gets back to its node
// through this cast.
ExecNodeRemote* self(void* context) { return static_cast<ExecNodeRemote*>(context); }

}  // namespace

ExecNodeRemote::ExecNodeRemote(EngineExec* owner) : logger(kologGetLogger(kLoggerName)), launcher(owner) {
  // Zero means no run and no status request. getStatus starts only from exactly kRunning, so it
  // gives null until execute has set that bit.
  koAtomInit(&stateWord, 0);
}

// Prepares everything execute needs: the three events, the execution node, the runner process with
// its callbacks, then the started child with its node loaded. A failure returns false at once and
// frees nothing here; release skips the parts that are null.
bool ExecNodeRemote::init(WPExecNode* node) {
  struct EventSlot {
    KoEvent** event;
    const char* what;
    int line;
    int logLine;
  };
  const EventSlot slots[] = {{&runDoneEvent, "run wait event", kLineRunEvent, kLineRunEventLog},
                             {&wakeUpEvent, "wake up wait event", kLineWakeEvent, kLineWakeEventLog},
                             {&statusEvent, "status wait event", kLineStatusEvent, kLineStatusEventLog}};
  for (const EventSlot& slot : slots) {
    *slot.event = koEventCreate(0);
    if (!*slot.event) {
      const KobString text = catalogText(kMsgNoMemory, slot.line, {slot.what});
      logPrintf(logger, 5, kSource, slot.logLine, "%s", text.c_str());
      // execNode is not set yet, and setNodeError does nothing without it, so the text goes
      // straight to the node that was passed in.
      node->setErrorMessage(text);
      return false;
    }
  }
  execNode = dynamic_cast<WEExecNodeImpl*>(node);
  if (!execNode) {
    node->setErrorMessage(KobString("a remote node runs only for an execution node of this engine"));
    return false;
  }
  process = createNodeExecProc(0);
  if (!process) {
    const KobString text = catalogText(kMsgNoMemory, kLineNoSupport, {"remote node support"});
    logPrintf(logger, 5, kSource, kLineNoSupportLog, "%s", text.c_str());
    setNodeError(text);
    return false;
  }
  // The context and all callbacks are in place before start, so that even the child's first report
  // finds its handler.
  process->setCallbackContext(this);
  process->setDeathCallback(&onChildDeath);
  process->setStatusCallback(&onChildStatus);
  process->setCompletionCallback(&onChildCompletion);
  process->setVariableCallback(&onChildVariable);
  process->setLogCallback(&onChildLog);
  process->setCheckPointCallback(&onChildCheckPoint);
  process->setEventCallback(&onChildEvent);
  if (!process->start(0)) {
    const KobString text = lastRunnerError();
    logPrintf(logger, 5, kSource, kLineStartFailed, "%s", text.c_str());
    setNodeError(text);
    return false;
  }
  logPrintf(logger, 2, kSource, kLineLoading, "REMOTE NODE: Loading Node");
  return loadNode(false);
}

// Sends the child what the node needs before asking it to load: job inputs, work-table settings,
// input values, then variables. Both init and reinit come through here, so a kept node gets
// current values for each run. The first step that fails sets the node's error and ends the load.
bool ExecNodeRemote::loadNode(bool reinit) {
  WEExecImpl* exec = execNode->exec;
  WEJobImpl* job = execNode->jobNode ? execNode->jobNode->job : nullptr;
  if (job) {
    int count = 0;
    WECallCtx ctx;
    if (!job->getJobInputCount(&ctx, &count)) {
      // setErrorTextIfEmpty gives back the text that is held, so the node shows the first error
      // and not a later one.
      setNodeError(setErrorTextIfEmpty(ctx.getErrorText()));
      return false;
    }
    for (int i = 0; i < count; ++i) {
      KobString name;
      KobString value;
      if (!job->getJobInputAt(&ctx, i, name, value)) {
        setNodeError(setErrorTextIfEmpty(ctx.getErrorText()));
        return false;
      }
      process->setJobInput(name, value);
    }
  }
  // The work-table folder and key travel as two more job inputs; without a manager neither is
  // sent.
  if (KoWorkTableManager* manager = exec ? exec->workTableManager : nullptr) {
    KobString folder;
    KobString key;
    manager->getDirectories(folder);
    manager->getKey(key);
    process->setJobInput(KobString("WTMGR_DIRS"), folder);
    process->setJobInput(KobString("WTMGR_KEY"), key);
  }
  WECursor* inputs = execNode->getInputSourcesCursor();
  if (!inputs) {
    setNodeError(setErrorTextIfEmpty(catalogText(kMsgNoMemory, kLineInputsCursor, {"input values cursor"})));
    return false;
  }
  const bool inputsSent = process->setInputs(inputs);
  // Released before the result is tested, so the failure path frees the cursor too. The variables
  // cursor below follows the same pattern.
  inputs->release();
  if (!inputsSent) {
    setNodeError(setErrorTextIfEmpty(lastRunnerError()));
    return false;
  }
  WECallCtx ctx;
  WECursor* variables = execNode->collectOutputValues(&ctx);
  if (!variables) {
    setNodeError(setErrorTextIfEmpty(catalogText(kMsgNoMemory, kLineVariablesCursor, {"variables cursor"})));
    return false;
  }
  const bool variablesSent = process->setVariables(variables);
  variables->release();
  if (!variablesSent) {
    setNodeError(setErrorTextIfEmpty(lastRunnerError()));
    return false;
  }
  logPrintf(logger, 2, kSource, kLineLoadNode, "REMOTE NODE: Loading Node");
  if (!process->loadNode(execNode->getName(), execNode->getType(), reinit)) {
    setNodeError(lastRunnerError());
    return false;
  }
  return true;
}

int ExecNodeRemote::reinit() {
  // A kept node's next run starts like a fresh one: no cancel, error or wake-up of the
  // last run carries over.
  cancelRequested = false;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = KobString("");
  }
  if (wakeUpEvent) koEventClear(wakeUpEvent);
  logPrintf(logger, 2, kSource, kLineReinit, "REMOTE NODE: Loading Node");
  // loadNode uses process without a check, so the null test has to come first. loadNode reports
  // its own failures, which leaves only the missing process to report here. The result is 0 for
  // success and 1 for failure.
  if (!process || !loadNode(true)) {
    if (!process) setNodeError(KobString("the remote node has no node host"));
    return 1;
  }
  return 0;
}

// Gives the fallback when the option is missing or is not a number; the second case is also
// logged. Every negative value becomes -1, so "-250" gives -1: getStatus compares with exactly
// that value, and the waits take it as no time limit.
int64_t ExecNodeRemote::readMilliseconds(const char* key, int64_t fallback, int line) {
  KobString text;
  KobConfigOptions* options = kobGetConfigOptions("");
  if (!options || !options->get(key, text)) return fallback;
  bool ok = false;
  int64_t value = text.toInt64(&ok);
  if (!ok) {
    const std::string fallbackText = std::to_string(fallback);
    logPrintf(logger, 4, kSource, line, kConversionWarning, key, text.c_str(), fallbackText.c_str());
    value = fallback;
  }
  return value < 0 ? -1 : value;
}

// Runs the node to its end on the calling thread. After the start, this loop does the polling,
// cancelling and killing; cancel and getStatus only leave a request in shared state and wake it
// through wakeUpEvent.
void ExecNodeRemote::execute() {
  KobString description;
  process->describe(description);
  if (logEnabled(logger, 3)) {
    logPrintf(logger, 3, kSource, kLineInChild, "%s",
              catalogText(kMsgInChild, kLineInChild, {execNode->getName(), description}).c_str());
  }
  int64_t frequency = readMilliseconds(kKeyStatusFrequency, kDefaultStatusFrequency, kLineFrequency);
  // 0 would poll without pause: a busy loop on a pool thread.
  if (frequency == 0) frequency = 1;
  // Published for getStatus, which hands out a cursor only when this is -1.
  statusFrequency = frequency;
  const int64_t cancelTimeout = readMilliseconds(kKeyCancelTimeout, kDefaultCancelTimeout, kLineCancelTimeout);

  // A post left from an earlier run would end this one at once.
  koEventClear(runDoneEvent);
  logPrintf(logger, 2, kSource, kLineCallingRun, "REMOTE NODE: Calling run");
  if (!process->run(runDoneEvent)) {
    const KobString text = lastRunnerError();
    setErrorTextIfEmpty(text);
    setNodeError(text);
    execNode->setCompletion(false, 0);
    return;
  }
  // Set only after run has succeeded; from here on getStatus may place a request.
  koAtomOr(&stateWord, kRunning);

  using Clock = std::chrono::steady_clock;
  bool cancelSent = false;
  bool kill = false;
  Clock::time_point cancelDeadline{};
  for (;;) {
    // The cancel time-out runs beside the poll interval: whichever comes first ends the
    // wait, so a child that ignores its cancel is killed in time whatever the interval.
    int64_t waitTime = frequency;
    if (cancelSent && cancelTimeout >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cancelDeadline - Clock::now()).count();
      // A deadline that has passed must give 0, since a negative time would mean waiting without
      // limit.
      const int64_t cancelLeft = left < 0 ? 0 : left;
      // With a poll interval of 5000 and 1200 left until the deadline the wait is 1200; with
      // polling off (-1) it is 1200 as well.
      if (waitTime < 0 || cancelLeft < waitTime) waitTime = cancelLeft;
    }
    KoEvent* events[2] = {runDoneEvent, wakeUpEvent};
    int index = -1;
    const int rc = koEventWait(2, events, 0, waitTime, &index);
    int doneSet = 0;
    // Tested separately from the wait's index, so that a finished run is seen first even when a
    // wake-up was posted at the same time.
    koEventTest(runDoneEvent, &doneSet);
    if (doneSet) {
      process->finish(1);
      // One last poll collects values reported since the previous one. Being final, it neither
      // treats missing rows as an error nor hands them to a waiting request.
      pollStatus(true);
      break;
    }
    if (rc != 0) {
      // The deadline is checked before polling, so an expired cancel is not delayed by another
      // status request to the child.
      if (cancelSent && cancelTimeout >= 0 && Clock::now() >= cancelDeadline) {
        logPrintf(logger, 2, kSource, kLineCancelExpired, "REMOTE NODE: Cancel did not complete before timeout.");
        kill = true;
        break;
      }
      if (frequency >= 0) pollStatus(false);
      continue;
    }
    // Cleared before the flags are read. cancel and getStatus set their flag before they post, so
    // a request that arrives after this line posts again and is seen in the next round; clearing
    // later could lose it.
    koEventClear(wakeUpEvent);
    logPrintf(logger, 2, kSource, kLineWakeUp, "REMOTE NODE: WakeUp event posted");
    // With polling off a status request wakes execute for a poll of its own.
    if (koAtomGet(&stateWord) & kStatusWaiting) pollStatus(false);
    if (!cancelRequested.load()) continue;
    // A second wake-up with the cancel already sent kills the child without waiting for the
    // deadline. When the cancel time-out is -1 there is no deadline, and this is the only way to
    // the kill.
    if (cancelSent) {
      logPrintf(logger, 2, kSource, kLineSecondCancel, "REMOTE NODE: Subsequent cancel request.");
      kill = true;
      break;
    }
    logPrintf(logger, 2, kSource, kLineCancel, "REMOTE NODE: Cancel request.");
    process->cancel();
    cancelSent = true;
    if (cancelTimeout >= 0) cancelDeadline = Clock::now() + std::chrono::milliseconds(cancelTimeout);
  }

  // kRunning goes first, so that no new status request can begin. The loop then answers one that
  // is still waiting; it rereads the word after a failed exchange because getStatus may be
  // withdrawing that request at the same moment.
  clearStateBits(kRunning);
  for (int32_t word = koAtomGet(&stateWord); word & kStatusWaiting; word = koAtomGet(&stateWord)) {
    if (koAtomSet(&stateWord, word, word & ~kStatusWaiting) == 0) {
      // The waiting request ends without a cursor.
      pendingStatus = nullptr;
      koEventPost(statusEvent, 0);
      break;
    }
  }
  if (kill) {
    logPrintf(logger, 2, kSource, kLineKilling, "REMOTE NODE: Killing the child process");
    process->kill();
  }
  // This also holds when the run had finished before the cancel was handled, and when a failed
  // poll set the flag. An error text already held is kept; the user-cancel text is used only when
  // there is none.
  if (cancelRequested.load()) {
    const KobString text = setErrorTextIfEmpty(KobString(kTextUserCancel));
    setNodeError(text);
    execNode->setCompletion(false, 0);
  }
}

// Fetches the child's status rows and either hands them to a waiting getStatus call, which then
// owns them, or writes them to the execution node and releases them here.
void ExecNodeRemote::pollStatus(bool final) {
  NodeExecCursor* rows = process->getStatus();
  if (!rows) {
    // At the end of a run or after a cancel, missing rows are ignored, so they do not add an error
    // to an outcome that is already decided.
    if (final || cancelRequested.load()) return;
    logPrintf(logger, 2, kSource, kLineStatusError, "REMOTE NODE: Initiating cancel due to getStatus() error.");
    const KobString runnerError = lastRunnerError();
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (errorText.isEmpty()) {
        errorText = runnerError;
        wasEmpty = true;
      }
    }
    // Called after the lock has been given up, and only when this text was the one stored, so an
    // earlier error stays on the node.
    if (wasEmpty) setNodeError(runnerError);
    // The child is not asked to cancel; the node ends as failed.
    cancelRequested = true;
    return;
  }
  if (!final) {
    for (int32_t word = koAtomGet(&stateWord); word & kStatusWaiting; word = koAtomGet(&stateWord)) {
      // Clearing the waiting bit claims the request. getStatus withdraws by clearing the same bit,
      // so just one side succeeds; when the exchange fails, the word is read again and may show
      // that nobody waits any more.
      if (koAtomSet(&stateWord, word, word & ~kStatusWaiting) != 0) continue;
      if (pendingStatus) kobAssertFailure("a status cursor is already waiting", kSource, kLinePendingTwice);
      // Stored before the post, because getStatus reads it as soon as its wait ends.
      pendingStatus = rows;
      koEventPost(statusEvent, 0);
      return;
    }
  }
  // Column 0 holds the key and column 1 the value. Any result other than 1 ends the loop, and
  // values already passed on stay set.
  while (rows->next() == 1) {
    KobString key;
    KobString value;
    rows->getString(key, 0);
    rows->getString(value, 1);
    execNode->setStatus(key, value);
  }
  rows->release();
}

WECursor* ExecNodeRemote::getStatus(bool /*clear*/) {
  // Polling on: the polls deliver the status values already.
  if (statusFrequency.load() != -1) return nullptr;
  // The exchange needs the word to be exactly kRunning. It therefore fails before or after a run
  // and while another request is being served, which keeps pendingStatus and statusEvent to one
  // caller at a time.
  if (koAtomSet(&stateWord, kRunning, kRunning | kStatusWaiting | kStatusServing) != 0) return nullptr;
  // execute waits without a time-out: it is woken for a poll of its own, which needs
  // nothing a callback may hold, and hands the rows over.
  koEventPost(wakeUpEvent, 1);
  // After 15000 ms the request is withdrawn by clearing its waiting bit; a later poll then
  // delivers its rows to the node as usual. If the bit is already gone, the second wait must take
  // the coming post, or it would be left over to end the next request too early.
  if (koEventWait(1, &statusEvent, 0, kStatusHandoverMs, nullptr) != 0) {
    bool withdrawn = false;
    for (int32_t word = koAtomGet(&stateWord); word & kStatusWaiting; word = koAtomGet(&stateWord)) {
      if (koAtomSet(&stateWord, word, word & ~kStatusWaiting) == 0) {
        withdrawn = true;
        break;
      }
    }
    // Not withdrawn: execute has taken the request and posts in a moment.
    if (!withdrawn) koEventWait(1, &statusEvent, 0, -1, nullptr);
  }
  koEventClear(statusEvent);
  WECursor* result = nullptr;
  // Still null when the request was withdrawn, when its poll failed or when the run ended first;
  // the caller then gets null.
  if (pendingStatus) {
    result = pendingStatus->toCursor(1);
    pendingStatus->release();
    // Reset so that the next hand-over finds the place empty, as the check in pollStatus demands.
    pendingStatus = nullptr;
  }
  // Comes last: once this bit is gone another caller may enter and use the same event and pointer.
  clearStateBits(kStatusServing);
  return result;
}

// Only leaves the request; execute talks to the child. The flag is set before the post so that the
// woken loop is sure to see it. Calling this again while the cancel is under way makes execute
// kill the child.
void ExecNodeRemote::cancel() {
  cancelRequested = true;
  if (wakeUpEvent) koEventPost(wakeUpEvent, 1);
}

// Ends the object, so execute and getStatus must have returned by now: both use the events and the
// state word destroyed here. The released flag turns callbacks away at once, and the process goes
// before the events because run was given runDoneEvent to signal.
void ExecNodeRemote::release() {
  released = true;
  // Stops and joins callback delivery: no callback runs on this object afterwards.
  if (process) process->release();
  process = nullptr;
  if (pendingStatus) pendingStatus->release();
  for (KoEvent* event : {runDoneEvent, wakeUpEvent, statusEvent}) {
    if (event) koEventDestroy(event);
  }
  koAtomDestroy(&stateWord);
  delete this;
}

// Retries until no other thread has changed the word between the read and the exchange, so their
// bits survive: clearing kStatusServing from kRunning | kStatusServing leaves kRunning.
void ExecNodeRemote::clearStateBits(int32_t bits) {
  for (;;) {
    const int32_t word = koAtomGet(&stateWord);
    if (koAtomSet(&stateWord, word, word & ~bits) == 0) return;
  }
}

void ExecNodeRemote::setNodeError(const KobString& text) {
  if (execNode) execNode->setErrorMessage(text);
}

// Empty when there is no process or when the runner reports no error.
KobString ExecNodeRemote::lastRunnerError() {
  KobString text;
  if (process) process->getLastError(text);
  return text;
}

// Stores the text only if none is held and returns the one held afterwards: with "A" stored, a
// call with "B" returns "A". The lock is needed because callbacks and execute may both report
// errors.
KobString ExecNodeRemote::setErrorTextIfEmpty(const KobString& text) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (errorText.isEmpty()) errorText = text;
  return errorText;
}

// ---- Callbacks

void ExecNodeRemote::onChildDeath(void* context) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  logPrintf(node->logger, 3, kSource, kLineDeath, "REMOTE NODE: the node host process ended");
  // The status and error text are set before the completion, so the reason is in place when the
  // node is marked as failed.
  node->execNode->setStatus(KobString(kStatusDeath), KobString(kTextDeath));
  // The failure needs a text of its own when the child had no chance to give one: the
  // runner's says how the child ended.
  KobString reason = node->lastRunnerError();
  if (reason.isEmpty()) reason = KobString(kTextChildEnded);
  // An error the child sent earlier through __ERRORMSG is still held and wins over the runner's
  // reason.
  node->setNodeError(node->setErrorTextIfEmpty(reason));
  node->execNode->setCompletion(false, 0);
}

void ExecNodeRemote::onChildStatus(void* context, const KobString& key, const KobString& value) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  node->execNode->setStatus(key, value);
}

void ExecNodeRemote::onChildCompletion(void* context, int state, int childSlot) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  // Only state 4 counts as success; every other state completes the node as failed, with the child
  // slot passed on either way.
  node->execNode->setCompletion(state == 4, childSlot);
}

void ExecNodeRemote::onChildVariable(void* context, const KobString& name, const KobString& value, int type,
                                     int isPublic, int isMetric) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  const KobString nodeName = node->execNode->getName();
  if (name.compare(kVarErrorMsg, true) == 0) {
    {
      std::lock_guard<std::mutex> lock(node->errorMutex);
      // Replaces any text held so far, unlike setErrorTextIfEmpty: the child's own message takes
      // precedence, and later fallback texts leave it in place.
      node->errorText = value;
    }
    node->setNodeError(value);
    logPrintf(node->logger, 2, kSource, kLineErrorMsg, "REMOTE NODE(%s): Set __ERRORMSG=%s", nodeName.c_str(),
              value.c_str());
    // The error text does not become a variable of the execution node.
    return;
  }
  for (const char* timing : kTimingVariables) {
    if (name.compare(timing, true) != 0) continue;
    logPrintf(node->logger, 2, kSource, kLineSkipTiming,
              "REMOTE NODE(%s): Skipping remote timing variable (%s=%s (type=%d, public=%d, metric=%d)",
              nodeName.c_str(), name.c_str(), value.c_str(), type, isPublic, isMetric);
    return;
  }
  node->execNode->setVariable(name, value, type, isPublic != 0, isMetric != 0);
  // A file's contents are written to the log at trace level only.
  if (name.compare(kVarFileData, false) == 0 && node->logger->getLevel() >= 2) {
    logPrintf(node->logger, 2, kSource, kLineSetFileData,
              "REMOTE NODE(%s): Set a variable (%s (type=%d, public=%d, metric=%d)", nodeName.c_str(), name.c_str(),
              type, isPublic, isMetric);
    return;
  }
  logPrintf(node->logger, 2, kSource, kLineSetVariable,
            "REMOTE NODE(%s): Set a variable (%s=%s (type=%d, public=%d, metric=%d)", nodeName.c_str(), name.c_str(),
            value.c_str(), type, isPublic, isMetric);
}

void ExecNodeRemote::onChildLog(void* context, const KobString& text) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  logPrintf(node->logger, 2, kSource, kLineRemoteLog, "REMOTE LOG: NODE: %s, LOG: %s",
            node->execNode->getName().c_str(), text.c_str());
}

void ExecNodeRemote::onChildCheckPoint(void* context) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  // The execution node takes the checkpoint within this callback, and the log line follows once
  // that call has returned.
  node->execNode->checkPoint();
  logPrintf(node->logger, 2, kSource, kLineCheckPoint, "REMOTE NODE: called checkpoint");
}

void ExecNodeRemote::onChildEvent(void* context, const KobString& name, int /*unused1*/, int /*unused2*/,
                                  NodeExecCursor* rows) {
  ExecNodeRemote* node = self(context);
  if (node->released.load()) return;
  WEEventMake* event = node->execNode->createEvent(name);
  // Without an event object the child's event is dropped, its rows unread.
  if (!event) return;
  for (;;) {
    // Null rows count as no data, so the event is still posted, just without any pairs.
    const int rc = rows ? rows->next() : 0;
    if (rc == 0) break;
    if (rc != 1) {
      KobString error;
      rows->getErrorText(error);
      logPrintf(node->logger, 5, kSource, kLineEventRow, "Failed to access event data row (%s)", error.c_str());
      // A failed row ends the reading but not the event: if the third row fails, it is posted with
      // the first two pairs.
      break;
    }
    KobString key;
    KobString value;
    rows->getString(key, 0);
    rows->getString(value, 1);
    event->setData(key, value);
  }
  event->post();
  logPrintf(node->logger, 2, kSource, kLineEventRaised, "REMOTE NODE: raised an event");
}
