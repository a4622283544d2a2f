/*
 * Holds the state the fuzz targets share in one process, each piece built on first use by a
 * function-local static. engine() runs setUp(), which in turn asks for scratchFolder(), so a
 * target may begin with any of them. Failures end in finding(), whose abort skips the exit
 * handlers and so leaves the scratch folder on disk.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fuzz {
namespace {

std::string makeScratch() {
  const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): once, before any thread
  // In memory where the machine has it: the state targets write and sync files on every input.
  std::error_code ec;
  // Used when TMPDIR is unset or empty.
  const char* fallback =
      std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base && *base ? base : fallback) + "/kowf_fuzz_XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (!mkdtemp(pattern.data())) finding("no scratch folder", pattern);
  return pattern;
}

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratchFolder(), ec);
}

void onAssert(const char* text, const char* file, int line) {
  std::fprintf(stderr, "kowf assertion: %s (%s:%d)\n", text ? text : "", file ? file : "", line);
  std::abort();
}

}  // namespace

const std::string& scratchFolder() {
  static const std::string folder = makeScratch();
  return folder;
}

void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz finding: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

void setUp() {
  static const bool done = [] {
    KobConfigOptions* options = kobGetConfigOptions("");
    // Level 6 is above every record's level: the targets' refusals stay silent.
    options->set("KOLOG/LEVEL", KobString("6"));
    const std::string plugins = scratchFolder() + "/plugins";
    const std::string temp = scratchFolder() + "/temp";
    std::error_code ec;
    std::filesystem::create_directories(plugins, ec);
    std::filesystem::create_directories(temp, ec);
    options->set("BASE/PLUGIN_PATH", KobString(plugins));
    options->set("BASE/TEMP", KobString(temp));
    kobSetAssertHook(&onAssert);
    // Registered after scratchFolder() has built its string: exit work runs in reverse order, so
    // the folder is removed while its name still exists.
    std::atexit(&removeScratch);
    return true;
  }();
  (void)done;
}

WEEngineImpl* engine() {
  static WEEngineImpl* const made = [] {
    setUp();
    // The options must be set by now, as registerPlugins() follows.
    WEEngineImpl* e = WEEngineImpl::create(true);
    if (!e) finding("no engine");
    KobString error;
    if (!e->registerPlugins(error)) finding("registration failed", error.str());
    return e;
  }();
  return made;
}

}  // namespace fuzz
