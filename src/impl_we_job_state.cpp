// The job's state files: listing them and deleting one, both under the busy token.
#include "impl_we_engine.h"
#include "impl_we_job.h"

namespace {

constexpr int kLineNoCursor = 1552;

}  // namespace

bool WEJobImpl::getStateFilesCursor(WECallCtx* ctx, const KobString& folder, WECursor** out) {
  if (out) *out = nullptr;
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    KobString error;
    switch (makeStateFilesCursor(id, folder, out, error)) {
      case 0:
        return true;
      case 1:
        if (ctx) ctx->setError(error);
        return false;
      default:
        return jobFail(ctx, kMsgNoMemory, kLineNoCursor, {"state files cursor"});
    }
  });
}

bool WEJobImpl::deleteStateFile(WECallCtx* ctx, const KobString& path) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    KobString error;
    // Only this job's files: another job's is refused by the open and stays.
    if (!deleteJobStateFile(id, path, error)) {
      if (ctx) ctx->setError(error);
      return false;
    }
    return true;
  });
}
