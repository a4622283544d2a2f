// The node launcher: where a plugin node runs, its node object made or made ready again,
// the node task on the node thread pool, and the running-node count the end of a run
// waits for.
#include "engine_exec.h"

#include <cstdlib>
#include <new>

#include <kocore/kob_message.h>
#include <kowf/log.h>
#include <kowf/we_exec.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "plugin_remote.h"
#include "pluginregister.h"

namespace {

constexpr const char* kTextNoObject = "The node type '%s' gave no node object";

constexpr int kLineStarted = 30;
constexpr int kLineThreadPool = 86;
constexpr int kLineUnknownType = 122;
constexpr int kLineBadWorkType = 165;
constexpr int kLineNoTask = 178;
constexpr int kLineQueueRefused = 197;
constexpr int kLineQueued = 211;
constexpr int kLineNoRemoteHost = 306;
constexpr int kLineInfo = 329;

const ThreadPoolTaskDescriptor kNodeTaskDescriptor = {0, &EngineExec::nodeTask};

KobString catalogText(int number, int line, std::initializer_list<KobMsgArg> args = {}) {
  return catalogMessage(EngineExec::kSource, number, line, args);
}

// The reason of the exception being handled, as a text. Call only inside a catch block.
KobString currentExceptionText() {
  WECallCtx reason;
  reportCurrentException(&reason);
  return reason.getErrorText();
}

// One task fewer; the last one after the run ended wakes the run thread. Nothing of the
// execution may be touched by the caller afterwards: the run thread may destroy it.
void countTaskEnded(WEExecImpl* exec) {
  if (koAtomSub(&exec->runningNodeTasks) == WEExecImpl::kRunFinishedBit) koEventPost(exec->completeEvent, 0);
}

}  // namespace

EngineExec::EngineExec(WEExecImpl* owner) : logger(kologGetLogger("KO.WorkFlow.Exec")), exec(owner) {}

EngineExec::~EngineExec() { shutdown(); }

bool EngineExec::start(WECallCtx* ctx, int limit, PluginRegistrar* plugins) {
  if (started) return true;
  registrar = plugins;
  WEEngineImpl* engine = exec && exec->job ? exec->job->engine : nullptr;
  if (engine) {
    processPool = engine->getProcessPool();
    if (!processPool) {
      if (ctx) ctx->setError(engine->getErrorText());
      return false;
    }
  }
  const uint32_t params[5] = {1, static_cast<uint32_t>(limit < 0 ? 0 : limit), 0, 5000000, 0x40000000};
  threadPool = koTPCreate(params);
  if (!threadPool) {
    if (ctx) ctx->setError(catalogText(kMsgNoMemory, kLineThreadPool, {"engine exec thread pool"}));
    return false;
  }
  threadLimit = limit;
  started = true;
  return true;
}

void EngineExec::shutdown() {
  if (threadPool) koTPDestroy(threadPool);
  threadPool = nullptr;
  started = false;
}

void EngineExec::logInfo(const KobString& text) {
  if (!logEnabled(logger, 2)) return;
  KOWF_LOG(logger, 2, kSource, kLineInfo, "%s%s", exec->logPrefix().c_str(), text.c_str());
}

void EngineExec::failNode(WEExecNodeImpl* node, const KobString* text) {
  if (text) node->setErrorMessage(*text);
  node->completeNode(false, 0);
}

int EngineExec::chooseWorkType(WEExecNodeImpl* node, int typeFlags) const {
  if (typeFlags & kWPFlagInProcess) return kRunInThreadPool;
  if (typeFlags & kWPFlagInProcessOnRunFlag) {
    return (exec->runFlags & WE_RUN_PREFER_IN_PROCESS) ? kRunInThreadPool : kRunOutOfProcess;
  }
  if (const int nodeWorkType = node->workType.load(); nodeWorkType != 0) return nodeWorkType;
  WEEngineImpl* engine = exec->job ? exec->job->engine : nullptr;
  if (const int engineWorkType = engine ? engine->getWorkType() : 0; engineWorkType != 0) return engineWorkType;
  return (typeFlags & kWPFlagInProcessByDefault) ? kRunInThreadPool : kRunOutOfProcess;
}

bool EngineExec::launchNode(WECallCtx* ctx, WEExecNodeImpl* node) {
  try {
    // Registration is over before jobs run, so the record is read without the
    // registrar's mutex; making the object takes it.
    NodeTypeInfo* info = registrar ? registrar->findNodeType(node->getType()) : nullptr;
    if (!info) {
      const KobString text = catalogText(kMsgUnknownType, kLineUnknownType);
      failNode(node, &text);
      return true;
    }
    switch (chooseWorkType(node, info->flags)) {
      case kRunInThreadPool:
        return runInThreadPool(ctx, node);
      case kRunOutOfProcess:
        return runOutOfProcess(ctx, node);
      default:
        if (ctx) ctx->setError(catalogText(kMsgBadWorkType, kLineBadWorkType));
        return false;
    }
  } catch (...) {
    // Nothing throws once the task is queued, so the node has not started: it fails.
    const KobString text = currentExceptionText();
    failNode(node, &text);
    return true;
  }
}

bool EngineExec::runInThreadPool(WECallCtx* ctx, WEExecNodeImpl* node) {
  const KobString name = node->getName();
  if (logEnabled(logger, 2)) {
    logInfo(kobStringFormat("Running Node: %s Type: %s in thread pool", name.c_str(), node->getType().c_str()));
  }
  KOWF_LOG(logger, 3, kSource, kLineQueued, "%s%s", exec->logPrefix().c_str(),
           catalogText(kMsgQueued, kLineQueued, {name}).c_str());
  return runOnObject(ctx, node, false);
}

bool EngineExec::runOutOfProcess(WECallCtx* ctx, WEExecNodeImpl* node) {
  if (logEnabled(logger, 2)) {
    logInfo(
        kobStringFormat("Running Node: %s Type: %s out of process", node->getName().c_str(), node->getType().c_str()));
  }
  return runOnObject(ctx, node, true);
}

bool EngineExec::runOnObject(WECallCtx* ctx, WEExecNodeImpl* node, bool outOfProcess) {
  node->setExecState(WE_NODE_RUNNING, KobString(""));
  // A kept object of the other kind (the node's work type changed) is not reused.
  if (node->getHost() && node->isHostOutOfProcess() != outOfProcess) node->releaseHost(true);
  if (WPNode* kept = node->getHost()) {
    switch (kept->reinit()) {
      case 1:
        failNode(node, nullptr);
        return true;
      case -1:
        node->releaseHost(true);
        return startNewObject(ctx, node, outOfProcess);
      default:
        // Ready: it keeps its binding and context objects from its first run.
        return enqueueNode(ctx, node);
    }
  }
  return startNewObject(ctx, node, outOfProcess);
}

bool EngineExec::startNewObject(WECallCtx* ctx, WEExecNodeImpl* node, bool outOfProcess) {
  const KobString type = node->getType();
  WPNode* object = nullptr;
  if (outOfProcess) {
    object = new (std::nothrow) ExecNodeRemote(this);
    if (!object) {
      const KobString text = catalogText(kMsgNoRemoteHost, kLineNoRemoteHost);
      failNode(node, &text);
      return true;
    }
  } else {
    // The failure's own text: the registrar's last error is shared by every job of the
    // engine and may tell another job's failure.
    KobString text;
    object = registrar->createNode(type, &text);
    if (!object) {
      // A creation function that gives null reports nothing.
      if (text.isEmpty()) text = kobStringFormat(kTextNoObject, type.c_str());
      failNode(node, &text);
      return true;
    }
  }
  node->attachHost(object, outOfProcess);
  if (!object->init(node)) {
    // The object has set the node's error text; it stays kept for the reuse rules.
    failNode(node, nullptr);
    return true;
  }
  WEJobImpl* job = exec->job;
  for (const auto& [objectName, value] : job->contextObjects) object->setObject(objectName, value);
  object->setObject(KobString("__WE_ENGINE__"), static_cast<WEEngine*>(job->engine));
  object->setObject(KobString("__WE_JOB__"), static_cast<WEJob*>(job));
  return enqueueNode(ctx, node);
}

bool EngineExec::enqueueNode(WECallCtx* ctx, WEExecNodeImpl* node) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  if (!task) {
    const KobString text = catalogText(kMsgNoTask, kLineNoTask);
    if (ctx) ctx->setError(text);
    failNode(node, &text);
    return false;
  }
  task->descriptor = &kNodeTaskDescriptor;
  task->data = node;
  // Counted before it is queued: the task may end before koTPEnqueue returns.
  koAtomAdd(&exec->runningNodeTasks);
  if (koTPEnqueue(threadPool, task, 0) != 0) {
    std::free(task);
    countTaskEnded(exec);
    const KobString text = catalogText(kMsgQueueRefused, kLineQueueRefused);
    failNode(node, &text);
    if (ctx) ctx->setError(text);
    return false;
  }
  return true;
}

void EngineExec::nodeTask(ThreadPoolTask* task, void* /*unused*/, ThreadPoolContext* context) {
  auto* node = static_cast<WEExecNodeImpl*>(task->data);
  WEExecImpl* exec = node->exec;
  KOWF_LOG(node->logger, 2, kSource, kLineStarted, "%sStarted Execution", node->logPrefix().c_str());

  bool loaded = true;
  try {
    node->runOnHost();
    if (node->mustReleaseHost()) {
      node->releaseHost(true);
      loaded = false;
    }
  } catch (...) {
    // A throwing object ends its run as failed, whatever it reported before.
    const KobString text = currentExceptionText();
    node->setErrorMessage(text);
    node->setCompletion(false, 0);
  }
  try {
    node->onComplete(loaded);
  } catch (...) {
    // The count below must fall whatever happens, or the end of the run waits forever.
    KOWF_LOG(node->logger, 5, kSource, kLineStarted, "%sCompletion failed: %s", node->logPrefix().c_str(),
             currentExceptionText().c_str());
  }

  countTaskEnded(exec);
  context->taskDone();
  std::free(task);
}
