// Job operations whose parts are not in the library yet. Each fails cleanly with its text
// (not_available.h) after the same admission (job lock or busy token) it will have; a
// body moves to its topic file when its part arrives, and its text goes with it.
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "not_available.h"

namespace {

using not_available::fail;
using not_available::kSubJobs;

template <typename Result>
Result* notAvailableNull(WECallCtx* ctx, const char* text) {
  fail(ctx, text);
  return nullptr;
}

}  // namespace

// ---- Sub-jobs

WEJob* WEJobImpl::getSubJob(WECallCtx* ctx, const KobString& /*nodeName*/, int /*instance*/) {
  JobLockGuard lock(this);
  return notAvailableNull<WEJob>(ctx, kSubJobs);
}
