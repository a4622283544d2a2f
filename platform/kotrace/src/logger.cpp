#include <kotrace/logger.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kotrace_internal.h"

namespace {

constexpr int kDefaultLevel = 4;
// Thresholds are kept in [0, 6]: 0 writes everything, 6 nothing.
constexpr int kMinLevel = 0;
constexpr int kMaxLevel = 6;
constexpr unsigned kLevelBits = 8;
constexpr uint64_t kLevelMask = (uint64_t{1} << kLevelBits) - 1;
constexpr uint64_t kGenerationMask = ~uint64_t{0} >> kLevelBits;

bool readLevel(KobConfigOptions* config, std::string_view key, int* level) {
  KobString value;
  if (!config->get(key, value)) return false;
  bool ok = false;
  int parsed = value.toInt(&ok);
  if (!ok) return false;  // a bad value counts as absent, so the next source applies
  *level = std::clamp(parsed, kMinLevel, kMaxLevel);
  return true;
}

// Formats into a string; va_list is consumed through copies only.
std::string formatText(const char* format, va_list args) {
  char small[256];
  va_list first;
  va_copy(first, args);
  int needed = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (needed < 0) return std::string(format);
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed), '\0');
  va_list second;
  va_copy(second, args);
  std::vsnprintf(text.data(), text.size() + 1, format, second);
  va_end(second);
  return text;
}

class LoggerImpl final : public Logger {
 public:
  LoggerImpl(KobConfigOptions* config, std::string category)
      : config_(config), category_(std::move(category)), levelKey_("KOLOG/LEVEL/" + category_) {}

  // The fast path reads the configuration generation and the cached {generation,
  // threshold} word; the threshold is looked up again only after a configuration change.
  int getLevel() override {
    const uint64_t generation = (config_->generation() + 1) & kGenerationMask;
    const uint64_t cached = cache_.load(std::memory_order_acquire);
    if ((cached >> kLevelBits) == generation) return static_cast<int>(cached & kLevelMask);
    int level = kDefaultLevel;
    try {
      if (!readLevel(config_, levelKey_, &level) && !readLevel(config_, "KOLOG/LEVEL", &level)) level = kDefaultLevel;
    } catch (...) {
      return kDefaultLevel;
    }
    // A change made while we read bumps the generation again, so a stale value is
    // recomputed on the next call.
    cache_.store((generation << kLevelBits) | static_cast<uint64_t>(level), std::memory_order_release);
    return level;
  }

  void vlog(int level, const char* file, int line, const char* format, va_list args) override {
    if (!format || !isEnabled(level)) return;
    try {
      std::string text = formatText(format, args);
      kotrace::detail::emit(category_, level, file, line, text);
    } catch (...) {
      // Logging never fails its caller.
    }
  }

  void vlogMessage(int level, const char* file, int line, int messageNumber,
                   std::initializer_list<KobMsgArg> args) override {
    if (!isEnabled(level)) return;
    try {
      KobString text = kob_get_message(kotrace::detail::kCatalog, messageNumber, file, line, args);
      kotrace::detail::emit(category_, level, file, line, text.view());
    } catch (...) {
    }
  }

 private:
  // Constant after construction.
  KobConfigOptions* const config_;
  const std::string category_;
  const std::string levelKey_;
  // Atomic: (configuration generation + 1) << 8 | threshold; 0 before the first lookup.
  std::atomic<uint64_t> cache_{0};
};

// Answers when no logger can be made (out of memory): it writes nothing.
class SilentLogger final : public Logger {
 public:
  int getLevel() override { return kMaxLevel; }
  void vlog(int, const char*, int, const char*, va_list) override {}
  void vlogMessage(int, const char*, int, int, std::initializer_list<KobMsgArg>) override {}
};

struct Registry {
  // Guarded by mutex. Loggers are never deleted: callers keep their pointers for good.
  std::mutex mutex;
  std::map<std::string, LoggerImpl*, std::less<>> loggers;
};

// Deliberately never destroyed, so that logging from other static destructors works.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

void Logger::log(int level, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, file, line, format, args);
  va_end(args);
}

Logger* kologGetLogger(const char* category) {
  static SilentLogger silent;
  std::string_view name(category ? category : "");
  try {
    // Outside the registry lock: the configuration may log (and so ask for a logger)
    // while it loads.
    KobConfigOptions* config = kobGetConfigOptions("");
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return it->second;
    auto* logger = new LoggerImpl(config, std::string(name));
    try {
      reg.loggers.emplace(std::string(name), logger);
    } catch (...) {
      delete logger;
      throw;
    }
    return logger;
  } catch (...) {
    return &silent;
  }
}
