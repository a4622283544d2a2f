// The job's paste and sync slots: a job document, or another job's document, moved into
// this job (impl_we_jobfragment.cpp does the work).
#include "impl_we_job.h"
#include "impl_we_jobfragment.h"

namespace {

void clearOut(WECursor** out) {
  if (out) *out = nullptr;
}

// The source's document, read under the source's own job lock before this job's lock is
// taken: two jobs pasting into each other must not hold each other's lock.
bool readSource(WECallCtx* ctx, WEJob* source, KobString& text) {
  if (!source) {
    if (ctx) ctx->setError(KobString("no job was given to read from"));
    return false;
  }
  return source->getXml(ctx, text);
}

}  // namespace

bool WEJobImpl::pasteXml(WECallCtx* ctx, const KobString& xml, WECursor** renames) {
  clearOut(renames);
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    return edit.ok() && pasteJobXml(ctx, xml, this, renames);
  });
}

bool WEJobImpl::pasteJob(WECallCtx* ctx, WEJob* source, WECursor** renames) {
  clearOut(renames);
  return jobSlot(ctx, false, [&] {
    JobTokenGuard token(this, ctx);
    if (!token.ok()) return false;
    KobString text;
    if (!readSource(ctx, source, text)) return false;
    JobLockGuard lock(this);
    return pasteJobXml(ctx, text, this, renames);
  });
}

bool WEJobImpl::syncFromXml(WECallCtx* ctx, const KobString& xml) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    return edit.ok() && syncJobFromXml(ctx, xml, this);
  });
}

bool WEJobImpl::syncFromJob(WECallCtx* ctx, WEJob* source) {
  return jobSlot(ctx, false, [&] {
    JobTokenGuard token(this, ctx);
    if (!token.ok()) return false;
    KobString text;
    if (!readSource(ctx, source, text)) return false;
    JobLockGuard lock(this);
    return syncJobFromXml(ctx, text, this);
  });
}
