// Events of an execution: making them, and raising them to the event callback or into the
// event store and the state file.
#include <memory>
#include <new>

#include <kocore/kob_assert.h>

#include "impl_we_event.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "wf_state.h"

namespace {

constexpr int kLineNoEvent = 3740;
constexpr int kLineEventCallback = 3759;
constexpr int kLinePutEvent = 3779;

}  // namespace

WEEventMake* WEExecImpl::createEvent(WECallCtx* ctx, const KobString& name, const KobString& source, int sourceInstance,
                                     const KobString& sourceType) {
  return jobSlot(ctx, static_cast<WEEventMake*>(nullptr), [&]() -> WEEventMake* {
    JobLockGuard lock(job);
    WEEventMake* event = createEventImpl(name, source, sourceInstance, sourceType);
    if (!event) execFail(ctx, kMsgNoMemory, kLineNoEvent, {"event"});
    return event;
  });
}

WEEventMake* WEExecImpl::createEventImpl(const KobString& name, const KobString& source, int sourceInstance,
                                         const KobString& sourceType) {
  return new (std::nothrow) WEEventImpl(this, job->getRunName(), -1, name, source, sourceInstance, sourceType);
}

void WEExecImpl::putEvent(WEEventImpl* event) {
  if (!event) return;
  if (WEExecEventCB* callback = eventCallback.load()) {
    // Host code: a callback that throws refuses the event, as a false answer does; the
    // throw goes no further than here (the raiser may be a node, the run or the host).
    const std::unique_ptr<WEEventImpl> owned(event);
    bool taken = false;
    try {
      taken = callback->onEvent(static_cast<WEEvent*>(event));
    } catch (...) {
      taken = false;
    }
    if (!taken) kobAssertFailure("event callback failed", kSource, kLineEventCallback);
    return;
  }

  // Copied first: once posted the store owns the event, and a post on another thread may
  // evict and free it at any moment.
  WorkflowState* file = stateFile;
  KobString runName, source, sourceType, name, data;
  int instance = 0;
  if (file) {
    runName = event->jlid;
    source = event->nid;
    instance = event->ninst;
    sourceType = event->ntype;
    name = event->name;
    data = KobString("");
    encodeKeyValues(event->data, data);
  }
  const int64_t id = eventDispatch.post(event);
  if (wakeUpEvent) koEventPost(wakeUpEvent, 1);
  if (!file || id < 0) return;
  KobString error;
  if (file->addEvent(&error, runName, source, instance, sourceType, name, data, id) != 0) {
    setLastError(error);
    kobAssertFailure("failed to putEvent", kSource, kLinePutEvent);
  }
}
