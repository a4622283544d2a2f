// The engine operations that make jobs and hand their work to jobs, job documents and the
// legacy job converter.
#include "impl_we_engine.h"

#include <memory>
#include <new>

#include <koxml.h>

#include "impl_we_job.h"
#include "job_converter.h"
#include "serialization.h"

namespace {

constexpr const char* kNoJobMemory = "the job cannot be made: out of memory";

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
    if (JobConverter::isLegacyDocument(dom, version)) {
      if (converted) *converted = true;
      JobConverter converter(this);
      WEJob* job = nullptr;
      const bool done = version.compare(JobConverter::kPagedVersion, true) == 0 ? converter.convertPagedJob(text, job)
                                                                                : converter.convertDataJob(text, job);
      if (!done) setLastError(converter.getErrorText());
      return done ? job : nullptr;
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
