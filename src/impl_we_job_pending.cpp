// Job operations whose parts are not in the library yet. Each fails cleanly with its text
// (not_available.h) after the same admission (job lock or busy token) it will have; a
// body moves to its topic file when its part arrives, and its text goes with it.
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "not_available.h"

namespace {

using not_available::fail;
using not_available::kDocuments;
using not_available::kLineage;
using not_available::kSubJobs;

template <typename Result>
Result* notAvailableNull(WECallCtx* ctx, const char* text) {
  fail(ctx, text);
  return nullptr;
}

void clearOut(WECursor** out) {
  if (out) *out = nullptr;
}

}  // namespace

// ---- Paste and sync

bool WEJobImpl::pasteXml(WECallCtx* ctx, const KobString& /*xml*/, WECursor** renames) {
  clearOut(renames);
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return fail(ctx, kDocuments);
}

bool WEJobImpl::pasteJob(WECallCtx* ctx, WEJob* /*source*/, WECursor** renames) {
  clearOut(renames);
  // The source's document is read before this job's lock is taken (two jobs pasting into
  // each other must not hold each other's lock).
  JobTokenGuard token(this, ctx);
  if (!token.ok()) return false;
  return fail(ctx, kDocuments);
}

bool WEJobImpl::syncFromXml(WECallCtx* ctx, const KobString& /*xml*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return fail(ctx, kDocuments);
}

bool WEJobImpl::syncFromJob(WECallCtx* ctx, WEJob* /*source*/) {
  JobTokenGuard token(this, ctx);
  if (!token.ok()) return false;
  return fail(ctx, kDocuments);
}

// ---- Sub-jobs

WEJob* WEJobImpl::getSubJob(WECallCtx* ctx, const KobString& /*nodeName*/, int /*instance*/) {
  JobLockGuard lock(this);
  return notAvailableNull<WEJob>(ctx, kSubJobs);
}

// ---- Lineage

bool WEJobImpl::exportLineage(WECallCtx* ctx, const KobString& /*jobPath*/, KobString& /*out*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return fail(ctx, kLineage);
}

bool WEJobImpl::getLineageCursor(WECallCtx* ctx, WECursor** out) {
  clearOut(out);
  JobLockGuard lock(this);
  return fail(ctx, kLineage);
}
