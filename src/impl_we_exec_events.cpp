// Events of an execution: making, raising and handing them to the event store.
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "not_available.h"

namespace {

using not_available::fail;
using not_available::kEvents;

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

// ---- Events

WEEventMake* WEExecImpl::createEvent(WECallCtx* ctx, const KobString&, const KobString&, int, const KobString&) {
  lockRefused(job, ctx, kEvents);
  return nullptr;
}

WEEventMake* WEExecImpl::createEventImpl(const KobString&, const KobString&, int, const KobString&) {
  return nullptr;  // the event store cannot hold events yet
}

