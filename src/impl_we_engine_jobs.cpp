// The engine operations that make jobs and hand their work to jobs and job documents.
// Operations whose pieces are not in the build yet fail cleanly with one of the texts
// below; each text goes away with its piece.
#include "impl_we_engine.h"

#include <memory>
#include <new>

#include <koxml.h>

#include "impl_we_job.h"
#include "serialization.h"

namespace {

constexpr const char* kLegacyNotAvailable = "legacy job documents cannot be converted in this build yet";
constexpr const char* kNoJobMemory = "the job cannot be made: out of memory";

// A document of the older job designer: root "korvanedocument" of class "gantreljob".
// version receives its "version" attribute.
bool isLegacyJobDocument(const KoDom& dom, KobString& version) {
  KoDomNode root = dom.getRoot();
  if (root.null() || root.getName().compare(jobdoc::kRoot, true) != 0) return false;
  if (root.getAttributeValue(KobString(jobdoc::kClass)).compare(jobdoc::kClassLegacy, false) != 0) return false;
  version = root.getAttributeValue(KobString(jobdoc::kVersion));
  return true;
}

// A new job holding one reference on this engine, or null with the reason in the last error.
WEJobImpl* makeJob(WEEngineImpl* engine) {
  std::unique_ptr<WEJobImpl> job(new (std::nothrow) WEJobImpl());
  if (!job) {
    engine->setLastError(KobString(kNoJobMemory));
    return nullptr;
  }
  WECallCtx ctx;
  // A failed init gives back the engine reference itself; the job is then deleted directly.
  if (!job->init(engine, &ctx)) {
    engine->setLastError(ctx.getErrorText());
    return nullptr;
  }
  return job.release();
}

}  // namespace

WEJob* WEEngineImpl::createJob() {
  try {
    return makeJob(this);
  } catch (...) {
    setLastError(KobString(kNoJobMemory));
    return nullptr;
  }
}

WEJob* WEEngineImpl::loadJobXml(const KobString& text, bool* converted) {
  if (converted) *converted = false;
  try {
    KobString error;
    if (!checkNoDocumentType(text, error)) {
      setLastError(error);
      return nullptr;
    }
    KoDom dom;
    if (!dom.loadXML(text)) {
      setLastError(dom.getErrorMessage());
      return nullptr;
    }
    KobString version;
    if (isLegacyJobDocument(dom, version)) {
      if (converted) *converted = true;
      setLastError(KobString(kLegacyNotAvailable));
      return nullptr;
    }
    WEJobImpl* job = makeJob(this);
    if (!job) return nullptr;
    WECallCtx ctx;
    // Mode 2: a snapshot document also restores the run state it carries.
    if (!deserializeJobDocument(&ctx, job, dom, 2)) {
      setLastError(ctx.getErrorText());
      job->release();
      return nullptr;
    }
    return job;
  } catch (...) {
    setLastError(KobString(kNoJobMemory));
    return nullptr;
  }
}

void WEEngineImpl::setJobFileInputs(WEJob* job, const KobString& path) {
  WECallCtx ctx;
  for (const JobInput& input : jobFileInputs(path)) job->setJobInput(&ctx, input.name, input.value);
}
