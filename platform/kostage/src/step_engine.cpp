// The step engine and its replaceable factory.
#include <kostage/testing.h>

#include <atomic>
#include <mutex>
#include <new>

#include "data_job.h"

namespace {

// Reports a failed load twice: in the caller's error argument and in a last error shared by all
// threads.
class Engine final : public StepEngine {
 public:
  bool initialize() override { return true; }

  KobString getErrorText() override {
    std::lock_guard<std::mutex> lock(errorMutex_);
    try {
      // Copied under the lock, as a load on another thread may be replacing the text.
      return lastError_;
    } catch (...) {
      return KobString();
    }
  }

  void release() override { delete this; }

  DataJob* loadJob(const KobString& text, KobString& error, int /*flags*/) override {
    try {
      kostage::detail::DataJobContent content;
      KobString parseError;
      if (!kostage::detail::readDataJob(text, content, parseError)) {
        fail(parseError, error);
        return nullptr;
      }
      // The job takes over the content, which must not be read afterwards.
      DataJob* job = kostage::detail::newDataJob(std::move(content));
      if (!job) fail(KobString("out of memory while reading a data job"), error);
      return job;
    } catch (...) {
      fail(KobString(), error);
      return nullptr;
    }
  }

 private:
  // Only the shared copy needs the lock; error belongs to the caller and is written before it.
  void fail(const KobString& text, KobString& error) noexcept {
    // A null text means memory ran out; leave the outputs null rather than throw.
    try {
      error = text;
    } catch (...) {
      error.setNull();
    }
    std::lock_guard<std::mutex> lock(errorMutex_);
    try {
      lastError_ = text;
    } catch (...) {
      lastError_.setNull();
    }
  }

  // Guarded by errorMutex_: loads run on several host threads at once.
  std::mutex errorMutex_;
  // A successful load leaves this as it was, so an old failure stays readable.
  KobString lastError_ = KobString("");
};

// nothrow covers the allocation only; an exception from the constructor is caught in
// createStepEngine.
StepEngine* builtInFactory(int /*flags*/) { return new (std::nothrow) Engine; }

std::atomic<StepEngineFactory> factory{nullptr};

}  // namespace

StepEngine* createStepEngine(int flags) {
  // Read once, so the pointer tested is the one called even if another thread swaps it.
  StepEngineFactory replaced = factory.load(std::memory_order_acquire);
  try {
    return replaced ? replaced(flags) : builtInFactory(flags);
  } catch (...) {
    return nullptr;
  }
}

StepEngineFactory kostageSetFactory(StepEngineFactory replacement) {
  // Gives back the previous factory for restoring later; null selects the built-in one.
  return factory.exchange(replacement, std::memory_order_acq_rel);
}
