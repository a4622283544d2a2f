// Job operations whose parts are not in the library yet. Each fails cleanly with one of
// the texts below, after the same admission (job lock or busy token) it will have; a body
// moves to its topic file when its part arrives, and its text goes with it.
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

constexpr const char* kDocumentsNotAvailable = "job documents are not available in this build yet";
constexpr const char* kStateFilesNotAvailable = "state files are not available in this build yet";
constexpr const char* kSubJobsNotAvailable = "sub-jobs are not available in this build yet";
constexpr const char* kLineageNotAvailable = "lineage is not available in this build yet";
constexpr const char* kNodeXmlNotAvailable = "node documents are not available in this build yet";

bool notAvailable(WECallCtx* ctx, const char* text) {
  if (ctx) ctx->setError(KobString(text));
  return false;
}

template <typename Result>
Result* notAvailableNull(WECallCtx* ctx, const char* text) {
  notAvailable(ctx, text);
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
  return notAvailable(ctx, kDocumentsNotAvailable);
}

bool WEJobImpl::pasteJob(WECallCtx* ctx, WEJob* /*source*/, WECursor** renames) {
  clearOut(renames);
  // The source's document is read before this job's lock is taken (two jobs pasting into
  // each other must not hold each other's lock).
  JobTokenGuard token(this, ctx);
  if (!token.ok()) return false;
  return notAvailable(ctx, kDocumentsNotAvailable);
}

bool WEJobImpl::syncFromXml(WECallCtx* ctx, const KobString& /*xml*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return notAvailable(ctx, kDocumentsNotAvailable);
}

bool WEJobImpl::syncFromJob(WECallCtx* ctx, WEJob* /*source*/) {
  JobTokenGuard token(this, ctx);
  if (!token.ok()) return false;
  return notAvailable(ctx, kDocumentsNotAvailable);
}

// ---- Execution

void WEJobImpl::addExecNodeStatusRows(ResidentCursor* /*cursor*/, bool /*clear*/) {
  // Execution instances come with the execution, which cannot be made yet: no rows.
}

// ---- State files

bool WEJobImpl::getStateFilesCursor(WECallCtx* ctx, const KobString& /*folder*/, WECursor** out) {
  clearOut(out);
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return notAvailable(ctx, kStateFilesNotAvailable);
}

bool WEJobImpl::deleteStateFile(WECallCtx* ctx, const KobString& /*path*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return notAvailable(ctx, kStateFilesNotAvailable);
}

// ---- Sub-jobs

WEJob* WEJobImpl::getSubJob(WECallCtx* ctx, const KobString& /*nodeName*/, int /*instance*/) {
  JobLockGuard lock(this);
  return notAvailableNull<WEJob>(ctx, kSubJobsNotAvailable);
}

// ---- Lineage and node documents

bool WEJobImpl::exportLineage(WECallCtx* ctx, const KobString& /*jobPath*/, KobString& /*out*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return notAvailable(ctx, kLineageNotAvailable);
}

bool WEJobImpl::getLineageCursor(WECallCtx* ctx, WECursor** out) {
  clearOut(out);
  JobLockGuard lock(this);
  return notAvailable(ctx, kLineageNotAvailable);
}

bool WEJobImpl::readNodeXml(WECallCtx* ctx, const KobString& /*xml*/, WEJobNode** /*node*/) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  return notAvailable(ctx, kNodeXmlNotAvailable);
}
