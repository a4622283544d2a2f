#pragma once
// Test hooks of kocore. Each section belongs to the part of kocore it opens up.
#include <atomic>
#include <cstddef>

#include <kocore/ko_api.h>
#include <kocore/kob_assert.h>
#include <kocore/kob_config.h>

// Message catalog: entry `index` of the sorted table, its number in *number; null past
// the end.
KO_API size_t kobMessageCatalogSize() noexcept;
KO_API const char* kobMessageCatalogEntry(size_t index, int* number) noexcept;

// Assertions: counts those raised while it lives and keeps where the last one came from.
// Replaces the assertion hook for its lifetime; use one at a time.
class KobAssertWatch {
 public:
  KobAssertWatch() : start_(kobAssertCount()) {
    lastFile().store(nullptr);
    lastLine().store(0);
    previous_ = kobSetAssertHook(&record);
  }
  ~KobAssertWatch() { kobSetAssertHook(previous_); }
  KobAssertWatch(const KobAssertWatch&) = delete;
  KobAssertWatch& operator=(const KobAssertWatch&) = delete;

  int raised() const { return kobAssertCount() - start_; }
  const char* file() const { return lastFile().load(); }  // null before the first
  int line() const { return lastLine().load(); }

 private:
  // Atomic: the hook runs on whichever thread raised the assertion.
  static std::atomic<const char*>& lastFile() {
    static std::atomic<const char*> file{nullptr};
    return file;
  }
  static std::atomic<int>& lastLine() {
    static std::atomic<int> line{0};
    return line;
  }
  static void record(const char*, const char* file, int line) {
    lastFile().store(file);
    lastLine().store(line);
  }

  int start_;
  KobAssertHook previous_;
};
