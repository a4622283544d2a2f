// The job's paste and sync slots: a job document, or another job's document, moved into
// this job (impl_we_jobfragment.cpp does the work).
#include "impl_we_job.h"
#include "impl_we_jobfragment.h"

namespace {

void clearOut(WECursor** out) {
  if (out) *out = nullptr;
}

// Runs body(text) on the source's document with job's token and then its lock held. The
// document is read under the source's own job lock before job's lock is taken: two jobs
// pasting into each other must not hold each other's lock.
template <typename Body>
bool withSourceDocument(WEJobImpl* job, WECallCtx* ctx, WEJob* source, Body&& body) {
  return jobSlot(ctx, false, [&] {
    JobTokenGuard token(job, ctx);
    if (!token.ok()) return false;
    if (!source) {
      if (ctx) ctx->setError(KobString("no job was given to read from"));
      return false;
    }
    KobString text;
    if (!source->getXml(ctx, text)) return false;
    JobLockGuard lock(job);
    return body(text);
  });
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
  return withSourceDocument(this, ctx, source,
                            [&](const KobString& text) { return pasteJobXml(ctx, text, this, renames); });
}

bool WEJobImpl::syncFromXml(WECallCtx* ctx, const KobString& xml) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    return edit.ok() && syncJobFromXml(ctx, xml, this);
  });
}

bool WEJobImpl::syncFromJob(WECallCtx* ctx, WEJob* source) {
  return withSourceDocument(this, ctx, source, [&](const KobString& text) { return syncJobFromXml(ctx, text, this); });
}
