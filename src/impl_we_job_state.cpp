// The job's state files: listing them and deleting one, both under the busy token.
#include <memory>
#include <new>

#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "wf_state.h"

namespace {

constexpr int kLineNoCursor = 1552;
constexpr const char* kTextNoStateObject = "the state file object cannot be made: out of memory";

}  // namespace

bool WEJobImpl::getStateFilesCursor(WECallCtx* ctx, const KobString& folder, WECursor** out) {
  if (out) *out = nullptr;
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    KobString error;
    WECursor* cursor = nullptr;
    switch (makeStateFilesCursor(id, folder, &cursor, error)) {
      case 0:
        if (out) {
          *out = cursor;
        } else {
          cursor->release();
        }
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
    std::unique_ptr<WorkflowState> state(new (std::nothrow) WorkflowState());
    if (!state) {
      if (ctx) ctx->setError(KobString(kTextNoStateObject));
      return false;
    }
    KobString error;
    // Only this job's files: another job's is refused by the open and stays.
    if (state->open(&error, path, &id) != 0 || state->remove(&error) != 0) {
      if (ctx) ctx->setError(error);
      return false;
    }
    return true;
  });
}
