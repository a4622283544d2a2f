// The engine's life: construction from the configuration, reference counting,
// registration with the step engine, the process pool, the embedded-run counters and
// the two exports.
#include "impl_we_engine.h"

#include <new>
#include <string_view>

#include <kostage.h>
#include <kowf/log.h>
#include <koworkers.h>

#include "catalog.h"

namespace {

constexpr const char* kSource = "impl_we_engine";

constexpr int kMsgOutOfMemory = 444;
constexpr int kMsgNoStepEngine = 1103;
constexpr int kLineNoStepEngine = 459;
constexpr int kLineOutOfMemory = 470;
constexpr int kLineCacheFailed = 540;

constexpr int kDefaultMaxEmbedCount = 100;
constexpr const char* kEmbedLimitReached = "Failure to create embedded job. Max job count %d reached.";
constexpr const char* kNoEngine = "Failure to create embedded job: there is no engine.";

constexpr int kWorkTypeThreadPool = 1;
constexpr int kWorkTypeProcess = 2;

constexpr int kFlagDeferStepEngine = 0x1;

KobString engineMessage(int number, int line) { return catalogMessage(kSource, number, line, {}); }

// Turns whatever a slot body throws into its failure result, with the reason as the
// calling thread's last error: no exception leaves the engine's interface.
template <typename Result, typename Body>
Result guarded(WEEngineImpl* engine, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      engine->setLastError(engineMessage(kMsgOutOfMemory, kLineOutOfMemory));
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      engine->setLastError(KobString(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      engine->setLastError(KobString("unexpected failure in the engine"));
    } catch (...) {
    }
  }
  return failure;
}

int readWorkType(KobConfigOptions* options) {
  KobString value;
  if (!options || !options->get("ORX/WORKTYPE", value)) return 0;
  if (value.compare("tp", false) == 0) return kWorkTypeThreadPool;
  if (value.compare("op", false) == 0) return kWorkTypeProcess;
  return 0;
}

// A value that is no integer silently gives the default, like an absent one.
int readMaxEmbedCount(KobConfigOptions* options) {
  KobString value;
  if (!options || !options->get("ORX/MAX_EMBED_COUNT", value)) return kDefaultMaxEmbedCount;
  bool ok = false;
  const int count = value.toInt(&ok);
  return ok ? count : kDefaultMaxEmbedCount;
}

}  // namespace

// Set only while workflowEngineCreatePluginsCache runs; registration reads it.
std::atomic<bool> creatingPluginsCache{false};

KobString PerThreadText::get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = texts_.find(std::this_thread::get_id());
  return it == texts_.end() ? KobString("") : it->second;
}

void PerThreadText::set(const KobString& text) noexcept {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_[std::this_thread::get_id()] = text;
  } catch (...) {
  }
}

WEEngineImpl::WEEngineImpl(bool deferStepEngine) : deferStepEngine_(deferStepEngine) {
  propertySet_ = createPropertySet();
  lock_ = koLockCreate(0, 0);
  KobConfigOptions* options = kobGetConfigOptions("");
  workType_.store(readWorkType(options));
  maxEmbedCount_ = readMaxEmbedCount(options);
}

WEEngineImpl* WEEngineImpl::create(bool deferStepEngine) {
  WEEngineImpl* engine = nullptr;
  try {
    engine = new WEEngineImpl(deferStepEngine);
  } catch (...) {
    return nullptr;
  }
  if (!engine->lock_ || !engine->propertySet_) {
    delete engine;
    return nullptr;
  }
  return engine;
}

WEEngineImpl::~WEEngineImpl() {
  if (stepEngine_) stepEngine_->release();
  if (propertySet_) propertySet_->release();
  if (processPool_) processPool_->release();
  if (lock_) koLockDestroy(lock_);
  // The members follow, the registrar first.
}

KobString WEEngineImpl::getErrorText() {
  return guarded(this, KobString(""), [&] { return lastError_.get(); });
}

void WEEngineImpl::addReference() {
  KoLockGuard guard(lock_);
  ++refCount_;
}

void WEEngineImpl::release() {
  {
    KoLockGuard guard(lock_);
    if (--refCount_ > 0) return;
  }
  delete this;
}

bool WEEngineImpl::registerPlugins(KobString& error) {
  try {
    if (!registrar_.registerPlugins(error)) return false;
    if (deferStepEngine_) return true;
    KoLockGuard guard(lock_);
    // A second registration keeps the step engine of the first.
    if (stepEngine_) return true;
    if (createStepEngineLocked()) return true;
    error = lastError_.get();
    return false;
  } catch (const std::bad_alloc&) {
    error = engineMessage(kMsgOutOfMemory, kLineOutOfMemory);
  } catch (const std::exception& e) {
    error = KobString(e.what());
  }
  return false;
}

bool WEEngineImpl::createStepEngineLocked() {
  StepEngine* stepEngine = createStepEngine(0);
  if (!stepEngine) {
    setLastError(engineMessage(kMsgNoStepEngine, kLineNoStepEngine));
    return false;
  }
  if (!stepEngine->initialize()) {
    setLastError(stepEngine->getErrorText());
    stepEngine->release();
    return false;
  }
  stepEngine_ = stepEngine;
  return true;
}

StepEngine* WEEngineImpl::getStepEngine() {
  return guarded(this, static_cast<StepEngine*>(nullptr), [&] {
    KoLockGuard guard(lock_);
    // Without the defer flag only registration makes one.
    if (!stepEngine_ && deferStepEngine_) createStepEngineLocked();
    return stepEngine_;
  });
}

void WEEngineImpl::setWorkType(int type) { workType_.store(type); }

KOPool* WEEngineImpl::getProcessPool() {
  KoLockGuard guard(lock_);
  if (!processPool_) processPool_ = koppGetProcessPool();
  return processPool_;
}

int WEEngineImpl::queryProcessPool() {
  return guarded(this, 0, [&] {
    KOPool* pool = getProcessPool();
    return pool ? pool->query() : 0;
  });
}

bool enterEmbeddedJob(WEEngineImpl* engine, const KobString& jobId, KobString& error) {
  try {
    if (!engine) {
      error = KobString(kNoEngine);
      return false;
    }
    const int maximum = engine->maxEmbedCount_;
    if (maximum <= 0) return true;
    KoLockGuard guard(engine->lock_);
    auto [it, added] = engine->embeddedCounts_.try_emplace(jobId, 1);
    if (added) return true;
    if (it->second >= maximum) {
      error = kobStringFormat(kEmbedLimitReached, maximum);
      return false;
    }
    ++it->second;
    return true;
  } catch (...) {
    error = engineMessage(kMsgOutOfMemory, kLineOutOfMemory);
    return false;
  }
}

void leaveEmbeddedJob(WEEngineImpl* engine, const KobString& jobId) {
  if (!engine || engine->maxEmbedCount_ <= 0) return;
  KoLockGuard guard(engine->lock_);
  auto it = engine->embeddedCounts_.find(jobId);
  // A leave without its enter must not open room for more runs than the maximum.
  if (it != engine->embeddedCounts_.end() && it->second > 0) --it->second;
}

extern "C" KO_API WEEngine* createWorkflowEngine(int flags) {
  return WEEngineImpl::create((flags & kFlagDeferStepEngine) != 0);
}

extern "C" KO_API bool workflowEngineCreatePluginsCache() {
  // Cleared again on every way out.
  struct CacheMode {
    CacheMode() { creatingPluginsCache.store(true); }
    ~CacheMode() { creatingPluginsCache.store(false); }
  } cacheMode;

  WEEngineImpl* engine = WEEngineImpl::create(true);
  if (!engine) return false;
  bool written = false;
  try {
    KobString error("");
    written = engine->registerPlugins(error);
    // The discovery document beside the plugin cache must not stay stale when the cache
    // is new, so a failure to write it fails the whole call.
    if (written) {
      KobString document = engine->getDiscoveryXml(true, error);
      written = !document.isEmpty();
    }
    if (!written) {
      KOWF_LOG(kologGetLogger("KO.WorkFlow.PluginRegistrar"), 5, kSource, kLineCacheFailed,
               "Plugin cache not written: %s", error.c_str());
    }
  } catch (...) {
    written = false;
  }
  engine->release();
  return written;
}
