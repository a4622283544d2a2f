// What a restore adds for the tree of jobs a run held: the sub-job each JOB node instance
// ran, brought back from the state file (or bound after a snapshot read it) so that the
// resumed run goes on inside it; and the run lists of the contexts a restore made.
#include "exec_context.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "wf_state.h"

namespace {

constexpr int kMsgNoJobFile = 443;
constexpr int kLineNoJobFile = 4096;
constexpr const char* kVarJobDocument = "__WFS_JOB__";
constexpr const char* kInputFileName = "FILENAME";
constexpr const char* kTextNoEngine = "the job has no engine to load its sub-job with";

bool isType(const WEExecNodeImpl* node, const char* type) {
  return node && node->jobNode && node->jobNode->type.compare(type, true) == 0;
}

KobString jobInput(WEJobImpl* job, const char* name) {
  const KobString* value = job->jobInputs.find(KobString(name));
  return value ? *value : KobString("");
}

}  // namespace

bool WEExecImpl::bindRestoredSubJob(WECallCtx* ctx, WEJobNodeImpl* node, int instance, WEJobImpl* sub) {
  // Registered first, so that the reference is the registry's on every way out.
  job->registerSubJob(node->name, instance, sub, true);
  if (!workTableManager) return true;
  KobString key;
  KobString folders;
  workTableManager->getKey(key);
  workTableManager->getDirectories(folders);
  JobEditGuard edit(sub, ctx);
  if (!edit.ok()) return false;
  sub->assignJobInput(KobString("WTMGR_KEY"), key);
  sub->assignJobInput(KobString("WTMGR_DIRS"), folders);
  WEExecImpl* subExec = sub->ensureExec(ctx);
  // Its tables are the ones this run holds: the manager is made again from the inputs.
  return subExec && subExec->initWorkTableManagerImpl(ctx);
}

bool WEExecImpl::restoreSubJob(WECallCtx* ctx, const KobString& runName, WEJobNodeImpl* node, int instance, int flags) {
  WorkflowState* file = stateFile;
  if (!file) return true;
  const KobString subRunName =
      kobStringFormat("%s[%s_%s_%d]", runName.c_str(), job->id.c_str(), node->name.c_str(), instance);
  KobString document;
  int found = 0;
  {
    KoLockGuard lock(file->getLock());
    found = file->readJobVar(subRunName, KobString(kVarJobDocument), document, nullptr);
  }
  // Only an instance that ran a sub-job recorded its document.
  if (found != 0) return true;
  WEEngineImpl* engine = job->engine;
  if (!engine) return ctx ? ctx->fail(KobString(kTextNoEngine)) : false;

  WEJob* loaded = nullptr;
  if (flags & 1) {
    loaded = engine->loadJobXml(document, nullptr);
  } else {
    WEExecNodeImpl* execNode = node->execNodes[static_cast<size_t>(instance)];
    KobString reference;
    int type = 0;
    if (!execNode->lookupInputValue(KobString(kInputFileName), &type, reference)) {
      return ctx ? ctx->fail(kobStringFormat("the state file holds no FILENAME of %s(%d) to load its sub-job from",
                                             node->name.c_str(), instance))
                 : false;
    }
    KobString path;
    KobString error;
    // Resolved as the node resolves it when it runs.
    if (!resolveSubJobFile(reference, jobInput(job, "REPOSITORY"), jobInput(job, "JOBPATH"), path, error)) {
      return ctx ? ctx->fail(error) : false;
    }
    if (path.isNull()) return execFail(ctx, kMsgNoJobFile, kLineNoJobFile);
    loaded = engine->loadJobFile(path, nullptr);
  }
  if (!loaded) return ctx ? ctx->fail(engine->getErrorText()) : false;
  auto* sub = static_cast<WEJobImpl*>(loaded);
  if (!bindRestoredSubJob(ctx, node, instance, sub)) return false;

  JobEditGuard edit(sub, ctx);
  if (!edit.ok()) return false;
  WEExecImpl* subExec = sub->ensureExec(ctx);
  if (!subExec) return false;
  if (!subExec->attachParentStateFile(ctx, file)) return false;
  return subExec->restoreFromStateFile(ctx, sub->getRunName(), flags);
}

void WEExecImpl::rebuildRunLists() {
  runningContainers.clear();
  waitingEventSinks.clear();
  for (ExecContext* context : contexts) {
    WEExecNodeImpl* node = context->execNode;
    if (!node || node->getState() != WE_NODE_RUNNING) continue;
    if (isType(node, "FORK") || isType(node, "FORKLOOP")) {
      runningContainers[node] = context;
    } else if (isType(node, "EVENTSINK")) {
      waitingEventSinks.push_back(node);
    }
  }
}
