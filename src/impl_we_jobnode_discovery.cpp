// The job node's discovery: the node's type describes itself through a discovery object
// of the plugin registrar, which sees the node through its resolved inputs.
#include <kowf/wp_plugin.h>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "not_available.h"

namespace {

bool notAvailable(WECallCtx* ctx) {
  if (ctx) ctx->setError(KobString(not_available::kNodeDiscovery));
  return false;
}

}  // namespace

int WEJobNodeImpl::initDiscovery(WECallCtx* ctx, const KobString& /*id*/) {
  JobLockGuard lock(job);
  notAvailable(ctx);
  return 0;
}

WECursor* WEJobNodeImpl::getRequirements(WECallCtx* ctx) {
  JobLockGuard lock(job);
  notAvailable(ctx);
  return nullptr;
}

bool WEJobNodeImpl::setDiscoveryParameter(WECallCtx* /*ctx*/, const KobString& name, const KobString& value) {
  JobLockGuard lock(job);
  if (currentDiscovery) currentDiscovery->setParameter(name, value);
  return true;
}

WECursor* WEJobNodeImpl::executeDiscovery(WECallCtx* ctx, bool* failed) {
  JobLockGuard lock(job);
  if (failed) *failed = true;
  notAvailable(ctx);
  return nullptr;
}

bool WEJobNodeImpl::discoverNode(WECallCtx* ctx, KobString& /*out*/) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    return notAvailable(ctx);
  });
}

void WEJobNodeImpl::dropDiscoveryObjects() {
  for (auto& [id, discovery] : discoveryCache) {
    if (discovery) discovery->release();
  }
  discoveryCache.clear();
  currentDiscovery = nullptr;
  currentDiscoveryId = KobString();
}
