// %%NAME%% macro expansion of one text, as input resolution does it for a text default
// value: a text of 1 to 21 MB holding 1,000 macros (the time per byte should stay flat as
// the text grows), and a self-referring value of 10 to 100 KB, reported as a cycle.
#include <benchmark/benchmark.h>

#include <string>

#include "impl_we_exec.h"
#include "impl_we_job.h"

namespace {

constexpr int kMacros = 1000;
constexpr int kNames = 100;

// A job without an engine and its execution; null members when either cannot be made.
class MacroJob {
 public:
  MacroJob() {
    job_ = new WEJobImpl();
    WECallCtx ctx;
    if (!job_->init(nullptr, &ctx)) {
      delete job_;
      job_ = nullptr;
      return;
    }
    exec_ = static_cast<WEExecImpl*>(job_->getExec(&ctx));
  }
  ~MacroJob() {
    if (job_) job_->release();
  }
  MacroJob(const MacroJob&) = delete;
  MacroJob& operator=(const MacroJob&) = delete;

  bool ok() const { return exec_ != nullptr; }
  void define(const std::string& name, const std::string& value) {
    job_->builtInValues.set(KobString(name), KobString(value));
  }
  bool expand(const KobString& text, KobString& out, std::string& error) {
    WECallCtx ctx;
    JobLockGuard lock(job_);
    const bool expanded = exec_->expandMacros(&ctx, text, false, out);
    if (!expanded) error = ctx.getErrorText().str();
    return expanded;
  }

 private:
  WEJobImpl* job_ = nullptr;
  WEExecImpl* exec_ = nullptr;
};

// range(0) MB of text with kMacros macros spread evenly over it, naming kNames values.
void BM_MacroExpandText(benchmark::State& state) {
  MacroJob job;
  if (!job.ok()) {
    state.SkipWithError("no job");
    return;
  }
  for (int i = 0; i < kNames; ++i) job.define("MACRO_" + std::to_string(i), "value number " + std::to_string(i));
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const size_t gap = size / kMacros;
  std::string text;
  text.reserve(size + 64);
  for (int i = 0; i < kMacros; ++i) {
    text.append(gap - 14, 'x');
    text += "%%MACRO_" + std::to_string(i % kNames) + "%%";
  }
  const KobString input(text);
  for (auto _ : state) {
    KobString out;
    std::string error;
    if (!job.expand(input, out, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A value of range(0) KB ending in its own macro: the expansion must fail, as a cycle.
void BM_MacroSelfReference(benchmark::State& state) {
  MacroJob job;
  if (!job.ok()) {
    state.SkipWithError("no job");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0)) << 10;
  job.define("SELF", std::string(size - 8, 'x') + "%%SELF%%");
  const KobString input("%%SELF%%");
  for (auto _ : state) {
    KobString out;
    std::string error;
    if (job.expand(input, out, error)) {
      state.SkipWithError("a self-referring macro expanded");
      break;
    }
    benchmark::DoNotOptimize(error);
  }
}

BENCHMARK(BM_MacroExpandText)->Arg(1)->Arg(3)->Arg(7)->Arg(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacroSelfReference)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
