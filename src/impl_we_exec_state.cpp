// What the execution does with state files and snapshots.
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "not_available.h"

namespace {

using not_available::fail;
using not_available::kSnapshots;
using not_available::kStateFiles;

// A slot admitted by the busy token (and the job lock), then refused with text.
[[maybe_unused]] bool tokenRefused(WEJobImpl* job, WECallCtx* ctx, const char* text) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return fail(ctx, text);
  });
}

// A slot admitted by the job lock, then refused with text.
[[maybe_unused]] bool lockRefused(WEJobImpl* job, WECallCtx* ctx, const char* text) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return fail(ctx, text);
  });
}

}  // namespace

// ---- State files and snapshots

bool WEExecImpl::loadSnapshot(WECallCtx* ctx, const KobString&, int) {
  return tokenRefused(job, ctx, kSnapshots);
}

bool WEExecImpl::createStateFile(WECallCtx* ctx, const KobString&, const KobString&, const KobString&, int) {
  return tokenRefused(job, ctx, kStateFiles);
}

bool WEExecImpl::cloneStateFile(WECallCtx* ctx, const KobString&, const KobString&, const KobString&, int,
                                KobString& path) {
  path = KobString();
  return tokenRefused(job, ctx, kStateFiles);
}

bool WEExecImpl::getStateFilePath(WECallCtx* ctx, KobString& path) {
  path = KobString();
  return lockRefused(job, ctx, kStateFiles);
}

bool WEExecImpl::saveSnapshotFile(WECallCtx* ctx, const KobString&) {
  return lockRefused(job, ctx, kSnapshots);
}

bool WEExecImpl::getSnapshotXml(WECallCtx* ctx, KobString& xml) {
  xml = KobString();
  return lockRefused(job, ctx, kSnapshots);
}

bool WEExecImpl::createStateFileImpl(WECallCtx* ctx, const KobString&, const KobString&, const KobString&, int,
                                     bool) {
  return fail(ctx, kStateFiles);
}

bool WEExecImpl::attachParentStateFile(WECallCtx* ctx, WorkflowState*) {
  return fail(ctx, kStateFiles);
}

