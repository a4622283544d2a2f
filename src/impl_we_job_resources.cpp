// The job's resources: made, found and deleted by the job, which owns them.
#include <new>

#include "impl_we_job.h"
#include "impl_we_resource.h"

namespace {

constexpr int kLineResourceExists = 1417;
constexpr int kLineResourceMemory = 1424;

}  // namespace

// Takes no guard itself: addResource calls it with the edit guard held, and any other caller must
// bring its own protection. The type is checked before an id is made or looked up, so a refused
// type leaves the job unchanged.
WEResourceImpl* WEJobImpl::createResource(WECallCtx* ctx, const KobString& type, const KobString& resourceId) {
  if (!checkResourceType(ctx, type)) return nullptr;
  // Only a null id gets a generated one; an empty but non-null id is used as it stands.
  const KobString newId = resourceId.isNull() ? kobGetUUID() : resourceId;
  // A taken id is an error and the resource under it stays, unlike default values, where a second
  // add replaces the first.
  if (resources.find(newId)) {
    jobFail(ctx, kMsgResourceExists, kLineResourceExists);
    return nullptr;
  }
  auto* resource = new (std::nothrow) WEResourceImpl();
  if (!resource) {
    jobFail(ctx, kMsgNoMemory, kLineResourceMemory, {"variable"});
    return nullptr;
  }
  resource->setIdentity(this, newId, type);
  try {
    // The container holds a raw pointer, so until set has returned this function is the sole
    // owner: if set throws, the resource must be freed here before the exception goes on.
    resources.set(newId, resource);
  } catch (...) {
    delete resource;
    throw;
  }
  return resource;
}

WEResource* WEJobImpl::getResource(WECallCtx* /*ctx*/, const KobString& resourceId) {
  JobLockGuard lock(this);
  return resources.find(resourceId);
}

WEResource* WEJobImpl::getResourceAt(WECallCtx* /*ctx*/, int index) {
  JobLockGuard lock(this);
  // A negative index is past the end of the unsigned positions: the container's assertion.
  return resources.getAt(static_cast<size_t>(index));
}

WEResource* WEJobImpl::addResource(WECallCtx* ctx, const KobString& type, const KobString& resourceId) {
  return jobSlot(ctx, static_cast<WEResource*>(nullptr), [&]() -> WEResource* {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return nullptr;
    return createResource(ctx, type, resourceId);
  });
}

bool WEJobImpl::deleteResource(WECallCtx* ctx, const KobString& resourceId) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  // An id that is not found still answers true. The entry leaves the container before its object
  // is destroyed, so no lookup can meet a dead pointer.
  if (WEResourceImpl* resource = resources.find(resourceId)) {
    resources.erase(resourceId);
    delete resource;
  }
  return true;
}

bool WEJobImpl::deleteResourceAt(WECallCtx* ctx, int index) {
  JobEditGuard edit(this, ctx);
  if (!edit.ok()) return false;
  const size_t position = static_cast<size_t>(index);
  if (WEResourceImpl* resource = resources.getAt(position)) {
    resources.eraseAt(position);
    delete resource;
  }
  return true;
}
