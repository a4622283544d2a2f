/*
 * Counts failed assertions and passes trace records to a replaceable hook, or to stderr when none
 * is set. A failed assertion is counted first, then traced, then given to the assert hook, so the
 * hook already sees the new count. The process goes on unless a hook ends it.
 */
#include <kocore/kob_assert.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {
std::atomic<int> g_assertCount{0};
std::atomic<KobAssertHook> g_assertHook{nullptr};
std::atomic<KobTraceHook> g_traceHook{nullptr};
}  // namespace

void kobSetTraceHook(KobTraceHook hook) { g_traceHook.store(hook); }

void kobTrace(int level, const char* category, const char* file, int line, const char* text) {
  // The hook is loaded once into a local, so a concurrent kobSetTraceHook(nullptr) cannot clear it
  // between the test and the call.
  if (KobTraceHook hook = g_traceHook.load()) {
    hook(level, category, file, line, text);
    return;
  }
  std::string record = std::string(category ? category : "") + " " + (file ? file : "") + ":" + std::to_string(line) +
                       " " + (text ? text : "") + "\n";
  std::fwrite(record.data(), 1, record.size(), stderr);
}

void kobAssertFailure(const char* text, const char* file, int line) {
  g_assertCount.fetch_add(1);
  std::string message = std::string("Assertion failed: ") + (text ? text : "(no text)");
  kobTrace(5, "KO.Platform", file, line, message.c_str());
  if (KobAssertHook hook = g_assertHook.load()) hook(text, file, line);
}

int kobAssertCount() { return g_assertCount.load(); }

KobAssertHook kobSetAssertHook(KobAssertHook hook) { return g_assertHook.exchange(hook); }
