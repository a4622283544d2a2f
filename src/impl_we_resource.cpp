// A job's resource.
#include "impl_we_resource.h"

#include "impl_we_job.h"

// Keeps a resource's identity and its two texts, content and text, which share textMutex. The
// public setters go through setGuarded, which needs the job's edit guard as well, while
// assignContent and copyFrom take the mutex alone. The id and type have no lock, so setIdentity
// and copyFrom must not overlap with their readers.
KobString WEResourceImpl::getId() { return id; }

KobString WEResourceImpl::getType() { return type; }

KobString WEResourceImpl::getContent() {
  std::lock_guard<std::mutex> guard(textMutex);
  return content;
}

bool WEResourceImpl::setContent(WECallCtx* ctx, const KobString& value) { return setGuarded(ctx, content, value); }

KobString WEResourceImpl::getText() {
  std::lock_guard<std::mutex> guard(textMutex);
  return text;
}

bool WEResourceImpl::setText(WECallCtx* ctx, const KobString& value) { return setGuarded(ctx, text, value); }

bool WEResourceImpl::setGuarded(WECallCtx* ctx, KobString& field, const KobString& value) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    // Taken only once the edit guard is held; the getters take just this mutex, so they can read
    // during a job edit and wait only for the assignment.
    std::lock_guard<std::mutex> guard(textMutex);
    field = value;
    return true;
  });
}

void WEResourceImpl::setIdentity(WEJobImpl* owner, const KobString& resourceId, const KobString& resourceType) {
  job = owner;
  id = resourceId;
  type = resourceType;
}

void WEResourceImpl::assignContent(const KobString& value) {
  std::lock_guard<std::mutex> lock(textMutex);
  content = value;
}

void WEResourceImpl::copyFrom(const WEResourceImpl& other) {
  KobString otherContent;
  KobString otherText;
  {
    // Both texts are copied out as one consistent pair, and this lock is released before the own
    // one is taken. Two resources copying from each other therefore cannot deadlock, and a
    // self-copy does not lock one mutex twice. The job pointer is left as it was.
    std::lock_guard<std::mutex> guard(other.textMutex);
    otherContent = other.content;
    otherText = other.text;
  }
  id = other.id;
  type = other.type;
  std::lock_guard<std::mutex> guard(textMutex);
  content = std::move(otherContent);
  text = std::move(otherText);
}

namespace {

// Built during static initialisation, before any job exists, and never changed.
const std::array<KobString, 9> kResourceTypeNames = {
    KobString("FILE"),    KobString("PROFILE"), KobString("RULE"),   KobString("TABLE"),   KobString("DATA"),
    KobString("MONITOR"), KobString("SOURCE"),  KobString("QMVJOB"), KobString("ZELFILE"),
};

}  // namespace

const std::array<KobString, 9>& resourceTypeNames() { return kResourceTypeNames; }
