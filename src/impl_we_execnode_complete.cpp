// The end of every run of an execution node (the completion processing) and the node
// object kept across runs with the rules of its reuse.
#include <kocore/kob_message.h>
#include <kowf/log.h>
#include <kowf/we_exec.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr int kLineCancelled = 595;
constexpr int kLineNoCompletion = 601;
constexpr int kLineLoadedAtInputLimit = 687;
constexpr int kLineLoadedAtLimit = 702;
constexpr int kLineSucceeded = 1662;
constexpr int kLineFailed = 1665;
constexpr int kLineOut = 1675;
constexpr int kLineChildSlot = 1681;
constexpr int kLineNodeError = 1699;
constexpr int kLineSetComplete = 1722;
constexpr int kLineSetCompleteAssert = 1723;
constexpr int kLineCompletedTwice = 1730;

// Takes one of the execution's slots for idle separate-process hosts, when one is free.
bool reserveRemoteCacheSlot(WEExecImpl* exec) {
  for (;;) {
    const int32_t kept = koAtomGet(&exec->keptRemoteHosts);
    if (kept >= exec->remoteCacheCount) return false;
    if (koAtomSet(&exec->keptRemoteHosts, kept, kept + 1) == 0) return true;
  }
}

}  // namespace

void WEExecNodeImpl::completeNode(bool success, int slot) {
  setCompletion(success, slot);
  onComplete(false);
}

void WEExecNodeImpl::onComplete(bool pluginLoaded) {
  if (runCompleted.exchange(true)) {
    // A run ends once: a second end would move the context on twice.
    KOWF_LOG(logger, 2, kSource, kLineCompletedTwice, "%sNode %s already completed in this run", logPrefix().c_str(),
             jobNode->name.c_str());
    return;
  }
  const bool success = completionSuccess.load();
  const int slot = reportedChildSlot.load();
  const KobString& name = jobNode->name;

  NpStamp now{};
  NpStamp elapsed{};
  np_stamp_current(&now);
  np_stamp_diff(&now, &startStamp, &elapsed);
  const KobString endTime = KobDate::now().asString(true);

  // The run's values go to the state file together below (a value the run recorded
  // already with the same text is not written again); the start texts were made when
  // the run started.
  const ReservedNames& names = reservedNames();
  const KobString empty("");
  // A run always starts through the scheduler, which made the tix text; a stamp set
  // without it is formatted here. The error, warning and summary the run set stay.
  assignReserved({{names.startTime, startTime, true},
                  {names.startTix, startTix.isEmpty() ? stampText(startStamp) : startTix, true},
                  {names.endTime, endTime, true},
                  {names.elapsed, stampText(elapsed), true},
                  {names.pluginLoaded, KobString(pluginLoaded ? "1" : "0"), false},
                  {names.errorMsg, empty, false, true},
                  {names.warning, empty, false, true},
                  {names.summary, empty, false, true}});
  purgeUnsetVariables();

  const int level = name.compare(WEJobImpl::kRootNodeName, true) == 0 ? 2 : 3;
  KOWF_LOG_MESSAGE(logger, level, kSource, success ? kLineSucceeded : kLineFailed, success ? kMsgSucceeded : kMsgFailed,
                   {name, instance});
  if (logEnabled(logger, 2)) {
    const KobString prefix = logPrefix();
    if (WECursor* rows = getVariablesCursor()) {
      while (rows->next() == 1) {
        KOWF_LOG(logger, 2, kSource, kLineOut, "%sOut: %s (%s): %s", prefix.c_str(), rows->getValue(0).c_str(),
                 rows->getValue(2).c_str(), rows->getValue(1).c_str());
      }
      rows->release();
    }
  }
  KOWF_LOG(logger, 2, kSource, kLineChildSlot, "%sChild slot: %d", logPrefix().c_str(), slot);
  childSlot = slot;
  setStatus(KobString(kStatusOverall), KobString(""));
  setStatus(KobString(kStatusPctComplete), KobString(""));

  KobString error;
  if (success) {
    // Refused or not, the run's values reach the state file.
    KoLockGuard lock(nodeLock);
    if (variables.count() > 0) {
      checkPointAgreed();
      recordAllVariables();
    }
  } else {
    recordAllVariables();
    error = getErrorText();
    KOWF_LOG(logger, 5, kSource, kLineNodeError, "%sNode %s error: %s", logPrefix().c_str(), name.c_str(),
             error.c_str());
    setVariable(KobString(kVarErrorMsg), error, WE_VAR_STRING, true, false);
    if (WEEventMake* event = createEvent(KobString(kEventError))) {
      event->setData(KobString(kEventMessage), error);
      event->post();
    }
  }

  // The stamp is written between the state's row and its publication: the run loop never
  // starts this instance again while its run is still being closed.
  if (success) {
    setExecState(WE_NODE_COMPLETED, KobString(""), &success);
  } else {
    setExecState(WE_NODE_FAILED, error, &success);
  }
}

void WEExecNodeImpl::recordCompletionStamp(bool success) {
  WorkflowState* file = exec->stateFile;
  if (!file) return;
  KobString fileError;
  if (file->setComplete(&fileError, getRunName(), jobNode->name, instance, success) != 0) {
    KOWF_LOG(logger, 2, kSource, kLineSetComplete, "%ssetComplete failed for val %d. Error: %s", logPrefix().c_str(),
             success ? 1 : 0, fileError.c_str());
    kobAssertFailure("setComplete failed", kSource, kLineSetCompleteAssert);
  }
}

// ---- The kept node object

void WEExecNodeImpl::giveBackRemoteSlot() {
  if (!holdsRemoteCacheSlot) return;
  koAtomSub(&exec->keptRemoteHosts);
  holdsRemoteCacheSlot = false;
}

WPNode* WEExecNodeImpl::takeHostLocked() {
  if (!host) return nullptr;
  giveBackRemoteSlot();
  WPNode* taken = host;
  if (hostStatusCalls > 0) {
    // A status request is using it outside nodeLock; the last one to end releases it.
    retiredHosts.push_back(host);
    taken = nullptr;
  }
  host = nullptr;
  hostRunCount = 0;
  return taken;
}

void WEExecNodeImpl::attachHost(WPNode* object, bool outOfProcess) {
  WPNode* replaced = nullptr;
  {
    KoLockGuard lock(nodeLock);
    if (host && host != object) replaced = takeHostLocked();
    host = object;
    hostOutOfProcess = outOfProcess;
  }
  // Released outside nodeLock: a separate-process host waits for its child's callbacks,
  // which report through this instance.
  if (replaced) replaced->release();
}

void WEExecNodeImpl::runOnHost() {
  WPNode* object = nullptr;
  {
    KoLockGuard lock(nodeLock);
    ++hostRunCount;
    // Only idle kept hosts are counted against the cache.
    if (hostOutOfProcess) giveBackRemoteSlot();
    object = host;
  }
  completionReported = false;
  completionSuccess = false;
  reportedChildSlot = -1;
  if (object) object->execute();
  if (cancelRequested.load() != 0) {
    // A callback that threw cancelled it: its text says why.
    const KobString thrown = callbackFailureText();
    setErrorMessage(!thrown.isNull() ? thrown : catalogMessage(kSource, kMsgCancelled, kLineCancelled, {}));
    setCompletion(false, 0);
  } else if (!completionReported.load()) {
    setErrorMessage(catalogMessage(kSource, kMsgNoCompletion, kLineNoCompletion, {}));
    setCompletion(false, 0);
  }
}

bool WEExecNodeImpl::maxReuseInput(int* limit) {
  ExecNodeInput* input = resolvedInputs.find(KobString(kInputMaxReuse));
  if (!input || input->value.isEmpty()) return false;
  bool ok = false;
  const int value = input->value.toInt(&ok);
  if (!ok) return false;
  *limit = value;
  return true;
}

bool WEExecNodeImpl::mustReleaseHost() {
  KoLockGuard lock(nodeLock);
  if (!host) return false;
  bool loaded = false;
  if (hostOutOfProcess) {
    // Only this run's report counts: the value an earlier run left says nothing about a
    // child that died or was killed in this one.
    ExecNodeVariable* variable = variables.find(KobString(kVarPluginLoaded));
    loaded = variable && variable->setThisRun && variable->value.compare("1", true) == 0;
  }
  if (!host->isReusable()) return true;
  int limit = 0;
  const bool fromInput = maxReuseInput(&limit);
  if (!fromInput) limit = exec->nodeReinitCount;
  if (limit >= 0 && hostRunCount >= limit) {
    if (hostOutOfProcess && loaded) {
      kobAssertFailure("separate-process host released with its plugin loaded", kSource,
                       fromInput ? kLineLoadedAtInputLimit : kLineLoadedAtLimit);
    }
    return true;
  }
  if (jobNode->hostReuseMark == 0) return true;
  if (hostOutOfProcess) {
    if (!loaded || !reserveRemoteCacheSlot(exec)) return true;
    holdsRemoteCacheSlot = true;
    return false;
  }
  return false;
}

void WEExecNodeImpl::releaseHost(bool takeLock) {
  WPNode* taken = nullptr;
  {
    KoLockGuard lock(takeLock ? nodeLock : nullptr);
    taken = takeHostLocked();
  }
  if (taken) taken->release();
}

WPNode* WEExecNodeImpl::getHost() {
  KoLockGuard lock(nodeLock);
  return host;
}

bool WEExecNodeImpl::isHostOutOfProcess() {
  KoLockGuard lock(nodeLock);
  return hostOutOfProcess;
}

int WEExecNodeImpl::getHostRunCount() {
  KoLockGuard lock(nodeLock);
  return hostRunCount;
}
