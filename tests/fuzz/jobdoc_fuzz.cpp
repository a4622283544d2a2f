// The job document reader: any text is loaded as the engine loads a host's document. A
// document that loads must write, and what it writes must load again and write the same
// text, both as the definition and as a snapshot with the run's state.
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include "fuzz_support.h"

namespace {

struct Released {
  WEJob* job;
  ~Released() {
    if (job) job->release();
  }
};

// The job's document: its definition (getXml) or its snapshot with the run's state.
bool write(WEJob* job, bool snapshot, KobString& out, KobString& error) {
  WECallCtx ctx;
  bool ok = false;
  if (!snapshot) {
    ok = job->getXml(&ctx, out);
  } else {
    WEExec* exec = job->getExec(&ctx);
    ok = exec && exec->getSnapshotXml(&ctx, out);
  }
  if (!ok) error = ctx.getErrorText();
  return ok;
}

void expectStableRoundTrip(WEEngineImpl* engine, WEJob* job, bool snapshot) {
  const char* kind = snapshot ? "snapshot" : "definition";
  KobString first;
  KobString error;
  if (!write(job, snapshot, first, error))
    fuzz::finding("a loaded job does not write", std::string(kind) + ": " + error.str());
  Released again{engine->loadJobXml(first, nullptr)};
  if (!again.job) {
    fuzz::finding("a written document does not load",
                  std::string(kind) + ": " + engine->getErrorText().str() + "\n" + first.str());
  }
  KobString second;
  if (!write(again.job, snapshot, second, error)) {
    fuzz::finding("a reloaded job does not write", std::string(kind) + ": " + error.str());
  }
  if (second.str() != first.str()) {
    fuzz::finding("the reloaded document differs", std::string(kind) + ":\n" + first.str() + "\n----\n" + second.str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WEEngineImpl* engine = fuzz::engine();
  Released loaded{engine->loadJobXml(fuzz::text(data, size), nullptr)};
  if (!loaded.job) return 0;
  expectStableRoundTrip(engine, loaded.job, false);
  expectStableRoundTrip(engine, loaded.job, true);
  return 0;
}
