// The legacy job converter: every text goes through both conversions (paged and data
// job), whatever its version says. A job a conversion gives must write a document that
// the engine loads again.
#include <kowf/we_job.h>

#include "fuzz_support.h"
#include "job_converter.h"

namespace {

void expectLoadableJob(WEEngineImpl* engine, WEJob* job, const char* kind) {
  KobString written;
  WECallCtx ctx;
  if (!job->getXml(&ctx, written)) {
    fuzz::finding("a converted job does not write", std::string(kind) + ": " + ctx.getErrorText().str());
  }
  WEJob* again = engine->loadJobXml(written, nullptr);
  if (!again) {
    fuzz::finding("a converted job's document does not load",
                  std::string(kind) + ": " + engine->getErrorText().str() + "\n" + written.str());
  }
  again->release();
  job->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WEEngineImpl* engine = fuzz::engine();
  const KobString text = fuzz::text(data, size);
  {
    JobConverter converter(engine);
    KobString version;
    bool parseFailed = false;
    converter.checkLegacyDocument(text, version, parseFailed);
  }
  {
    JobConverter converter(engine);
    WEJob* job = nullptr;
    if (converter.convertPagedJob(text, job)) expectLoadableJob(engine, job, "paged");
  }
  {
    JobConverter converter(engine);
    WEJob* job = nullptr;
    if (converter.convertDataJob(text, job)) expectLoadableJob(engine, job, "data job");
  }
  return 0;
}
