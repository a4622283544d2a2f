// What the execution does with state files: make one for a run, record into a parent's
// file as a sub-job, copy its file into a new one, tell its path. Snapshot documents are
// in impl_we_exec_snapshot.cpp.
#include <new>

#include <kowf/log.h>

#include "catalog.h"
#include "impl_shared.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "serialization.h"
#include "wf_state.h"

namespace {

constexpr int kMsgNoStateObject = 444;
constexpr int kMsgCreateFailed = 1618;  // followed by the state's own text
constexpr int kLineNoStateObject = 4286;
constexpr int kLineCreateFailed = 4299;
constexpr int kLineNewStateFile = 4305;
constexpr int kLineNoManager = 4321;

constexpr const char* kInputRepository = "REPOSITORY";
constexpr const char* kVarJobDocument = "__WFS_JOB__";
constexpr const char* kTextNotLoaded = "State file not loaded";

// A job without this input gives a default-made string, which is handed on to the state file's
// create and cloneState as it is.
KobString repositoryInput(WEJobImpl* job) {
  const KobString* value = job->jobInputs.find(KobString(kInputRepository));
  return value ? *value : KobString();
}

// A job id or a folder name that would lead out of the state folder (or name none) is
// refused before anything is made on disk.
bool checkPathComponent(WECallCtx* ctx, const KobString& text, const char* what) {
  if (isSafePathComponent(text)) return true;
  if (ctx) {
    ctx->setError(KobString("the ") + what + " '" + text +
                  "' cannot name a state file or folder: it must not be empty, \".\" or \"..\", "
                  "nor hold '/', '\\' or control characters");
  }
  return false;
}

}  // namespace

// ---- Slots

bool WEExecImpl::createStateFile(WECallCtx* ctx, const KobString& stateDir, const KobString& jobFileName,
                                 const KobString& description, int mode) {
  // Passes forRun as false, so the body resets the execution first and writes the job document
  // before it returns; a run skips the reset and leaves the document to its own thread.
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return createStateFileImpl(ctx, stateDir, jobFileName, description, mode, false);
  });
}

bool WEExecImpl::cloneStateFile(WECallCtx* ctx, const KobString& baseDir, const KobString& name,
                                const KobString& description, int mode, KobString& path) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return cloneStateFileImpl(ctx, baseDir, name, description, mode, path);
  });
}

bool WEExecImpl::getStateFilePath(WECallCtx* ctx, KobString& path) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    path = getStateFilePathImpl();
    return true;
  });
}

// ---- Bodies

bool WEExecImpl::createStateFileImpl(WECallCtx* ctx, const KobString& stateDir, const KobString& jobFileName,
                                     const KobString& description, int mode, bool forRun) {
  if (!forRun && !resetExecution(ctx)) return false;
  // The old file and work-table manager are let go before the names are checked, so a call refused
  // further down leaves the execution with neither of them.
  detachStateFile(false);
  if (workTableManager) workTableManager->release();
  workTableManager = nullptr;

  if (!checkPathComponent(ctx, job->id, "job id")) return false;
  // An empty folder name is let through and passed to create unchanged; the job id above has no
  // such exception.
  if (!jobFileName.isEmpty() && !checkPathComponent(ctx, jobFileName, "state folder name")) return false;

  auto* state = new (std::nothrow) WorkflowState();
  if (!state) return execFail(ctx, kMsgNoStateObject, kLineNoStateObject);
  const KobString repository = repositoryInput(job);
  KobString error;
  // Zero means success. Until then the new object hangs on no member, so a failure needs just this
  // delete, and the caller gets the catalogue message followed by the state's own text.
  if (state->create(job->id, description, stateDir, jobFileName, mode, repository, false, &error, forRun) != 0) {
    delete state;
    if (ctx) ctx->setError(catalogMessage(kSource, kMsgCreateFailed, kLineCreateFailed, {}) + error);
    return false;
  }
  // From here the execution owns the file. The cleared borrowed mark is what lets
  // prepareAndQueueRun open a commit group on it and runLoop flush that group before the first
  // pass.
  stateFile = state;
  stateFileBorrowed = false;
  const KobString runName = job->getRunName();
  const KobString filePath = state->getPath();
  KOWF_LOG(logger, 3, kSource, kLineNewStateFile, "%sNew state file:(%s)", runName.c_str(), filePath.c_str());

  // A run leaves the mark set: runLoop writes the document on the run thread, or abandonRun does
  // when no run thread takes over.
  jobDocumentPending = true;
  if (!forRun) writePendingJobDocument();
  // Kept apart from the file object, so that getStateFilePathImpl still has a path to give once
  // the file is detached.
  lastStatePath = filePath;

  workTableManager = createWorkTableManager(state->getStateId(), kobParsePath(filePath));
  if (!workTableManager) {
    KobString ignored;
    // Without a manager the new state is of no use, so it is removed from storage, and that has to
    // come before the detach, while the object can still be called.
    state->remove(&ignored);
    detachStateFile(false);
    return execFail(ctx, kMsgNoMemory, kLineNoManager, {"WorkTable Manager"});
  }
  return true;
}

void WEExecImpl::writePendingJobDocument() {
  if (!jobDocumentPending) return;
  // Cleared before the work, so the document is tried once per new file: a later call writes
  // nothing, even where this one found no file or could not serialize the job. Neither failure is
  // told to the caller.
  jobDocumentPending = false;
  if (!stateFile) return;
  // The definition is kept for loading the job from its file later.
  WECallCtx documentCtx;
  KobString document;
  if (serializeJob(&documentCtx, job, document, 0)) {
    KobString ignored;
    stateFile->putJobVar(&ignored, job->getRunName(), job->id, kVarJobDocument, document, 0);
  }
}

// Makes a sub-job record into its parent's file, or just lets go of its own when parentState is
// null. The document is written at once and a failure is returned, unlike in
// writePendingJobDocument, because restoreSubJob takes this row as the sign that an instance ran a
// sub-job.
bool WEExecImpl::attachParentStateFile(WECallCtx* ctx, WorkflowState* parentState) {
  detachStateFile(false);
  if (!parentState) return true;
  stateFile = parentState;
  stateFileBorrowed = true;
  KobString document;
  if (!serializeJob(ctx, job, document, 0)) return false;
  KobString error;
  if (parentState->putJobVar(&error, job->getRunName(), job->id, kVarJobDocument, document, 0) != 0) {
    if (ctx) ctx->setError(error);
    return false;
  }
  return true;
}

// Copies the state file into a new one while the execution goes on recording into its own. The
// path is set on success and left untouched on each failure.
bool WEExecImpl::cloneStateFileImpl(WECallCtx* ctx, const KobString& baseDir, const KobString& name,
                                    const KobString& description, int mode, KobString& path) {
  const KobString repository = repositoryInput(job);
  if (!stateFile) return ctx ? ctx->fail(KobString(kTextNotLoaded)) : false;
  if (!name.isEmpty() && !checkPathComponent(ctx, name, "state folder name")) return false;
  KobString error;
  WorkflowState* clone = stateFile->cloneState(baseDir, name, description, mode, repository, &error);
  if (!clone) {
    if (ctx) ctx->setError(error);
    return false;
  }
  path = clone->getPath();
  delete clone;  // its file stays
  return true;
}

KobString WEExecImpl::getStateFilePathImpl() const { return stateFile ? stateFile->getPath() : lastStatePath; }
