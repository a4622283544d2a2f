// The registry of running sub-jobs: which JOB node instance runs which sub-job, the
// sub-job's links to its parent and its run name, and the host's lookup of a sub-job.
#include <vector>

#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

constexpr const char* kSource = "impl_we_job";
constexpr int kLineNoJobNode = 924;
constexpr int kLineNoExecNode = 928;
constexpr int kLineNoSubJob = 1864;

// A sub-job no longer registered: no parent links, no run name. Its parent's sub-job
// lock is held, under which the links are written.
void detachFromParent(WEJobImpl* sub) {
  sub->parentJob = nullptr;
  sub->parentExecNode = nullptr;
  sub->setRunName(KobString());
}

// References given back after the sub-job lock is let go: a release may destroy the
// sub-job, which waits for its run thread.
void releaseAll(const std::vector<WEJobImpl*>& owned) {
  for (WEJobImpl* sub : owned) sub->release();
}

}  // namespace

KobString WEJobImpl::subJobKey(const KobString& nodeName, int instance) {
  return kobStringFormat("<%s><%d>", nodeName.c_str(), instance);
}

KobString WEJobImpl::subJobRunName(const KobString& nodeName, int instance) const {
  return kobStringFormat("%s[%s_%s_%d]", getRunName().c_str(), id.c_str(), nodeName.c_str(), instance);
}

void WEJobImpl::registerSubJob(const KobString& nodeName, int instance, WEJobImpl* sub, bool owned) {
  if (!sub) return;
  std::vector<WEJobImpl*> released;
  {
    // The job lock keeps the node list and the instances still while they are looked up.
    JobLockGuard lock(this);
    KoLockGuard registry(subJobLock);
    SubJobEntry& entry = subJobs[subJobKey(nodeName, instance)];
    if (entry.job && entry.job != sub) {
      detachFromParent(entry.job);
      if (entry.owned) released.push_back(entry.job);
    } else if (entry.job == sub && entry.owned && !owned) {
      // The same sub-job again, now held by its node: the registry's reference goes.
      released.push_back(sub);
    }
    entry.job = sub;
    entry.owned = owned;
    sub->parentJob = this;

    WECallCtx ctx;
    WEJobNodeImpl* node = findNode(&ctx, nodeName);
    if (!node) {
      kobAssertFailure("Failed to acquire job node", kSource, kLineNoJobNode);
    } else if (instance < 0 || static_cast<size_t>(instance) >= node->execNodes.size() ||
               !node->execNodes[static_cast<size_t>(instance)]) {
      kobAssertFailure("Failed to acquire exec node", kSource, kLineNoExecNode);
    } else {
      sub->parentExecNode = node->execNodes[static_cast<size_t>(instance)];
      sub->setRunName(subJobRunName(nodeName, instance));
    }
  }
  releaseAll(released);
}

void WEJobImpl::unregisterSubJob(WEJobImpl* sub) {
  if (!sub) return;
  std::vector<WEJobImpl*> released;
  {
    KoLockGuard registry(subJobLock);
    for (auto it = subJobs.begin(); it != subJobs.end(); ++it) {
      if (it->second.job != sub) continue;
      if (it->second.owned) released.push_back(sub);
      subJobs.erase(it);
      break;
    }
    detachFromParent(sub);
  }
  releaseAll(released);
}

WEJobImpl* WEJobImpl::findSubJob(WECallCtx* ctx, const KobString& nodeName, int instance) {
  KoLockGuard registry(subJobLock);
  auto it = subJobs.find(subJobKey(nodeName, instance));
  if (it == subJobs.end() || !it->second.job) {
    jobFail(ctx, kMsgNoSubJob, kLineNoSubJob, {nodeName});
    return nullptr;
  }
  it->second.job->addReference();
  return it->second.job;
}

WEJobImpl* WEJobImpl::takeRestoredSubJob(const KobString& nodeName, int instance) {
  std::vector<WEJobImpl*> released;
  WEJobImpl* taken = nullptr;
  {
    KoLockGuard registry(subJobLock);
    auto it = subJobs.find(subJobKey(nodeName, instance));
    if (it == subJobs.end() || !it->second.job || !it->second.owned) return nullptr;
    WEJobImpl* sub = it->second.job;
    bool resumable = false;
    {
      // Its run is not going on: it was restored and, if it was running, cancelled.
      JobLockGuard lock(sub);
      resumable = sub->exec && !sub->exec->contexts.empty();
    }
    if (resumable) {
      it->second.owned = false;
      taken = sub;
    } else {
      detachFromParent(sub);
      released.push_back(sub);
      subJobs.erase(it);
    }
  }
  releaseAll(released);
  return taken;
}

void WEJobImpl::dropSubJobs() {
  std::vector<WEJobImpl*> released;
  {
    KoLockGuard registry(subJobLock);
    for (auto& [key, entry] : subJobs) {
      if (!entry.job) continue;
      detachFromParent(entry.job);
      if (entry.owned) released.push_back(entry.job);
    }
    subJobs.clear();
  }
  releaseAll(released);
}

WEJob* WEJobImpl::getSubJob(WECallCtx* ctx, const KobString& nodeName, int instance) {
  return jobSlot(ctx, static_cast<WEJob*>(nullptr), [&]() -> WEJob* {
    JobLockGuard lock(this);
    return findSubJob(ctx, nodeName, instance);
  });
}
