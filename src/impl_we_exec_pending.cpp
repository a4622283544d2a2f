// Execution operations whose parts are not in the library yet. Each fails cleanly with its
// text (not_available.h) after the admission (job lock or busy token) it will have; a body
// moves to its topic file when its part arrives, and its text goes with it.
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "not_available.h"

namespace {

using not_available::fail;
using not_available::kJobMonitor;

// A slot admitted by the job lock, then refused with text.
bool lockRefused(WEJobImpl* job, WECallCtx* ctx, const char* text) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return fail(ctx, text);
  });
}

}  // namespace

// ---- Status and the job monitor

WECursor* WEExecImpl::getAllStatusCursor(WECallCtx* ctx, bool clear) {
  return jobSlot(ctx, static_cast<WECursor*>(nullptr), [&] {
    JobLockGuard lock(job);
    return job->getAllStatusCursor(ctx, clear);
  });
}

bool WEExecImpl::dumpJobMonitor(WECallCtx* ctx, const KobString&, WECursor** rows) {
  if (rows) *rows = nullptr;
  return lockRefused(job, ctx, kJobMonitor);
}
