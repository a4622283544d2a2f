// The process-wide process pool. It lives as long as the process: references only count
// who holds it, so a late release after others can never free it under them.
#include <koworkers.h>

#include <atomic>

#include <kocore/kob_assert.h>
#include <koworkers/testing.h>

namespace {

class ProcessPool final : public KOPool {
 public:
  int query() override { return children_.load(std::memory_order_acquire); }

  void release() override {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
      references_.fetch_add(1, std::memory_order_relaxed);
      kobAssertFailure("process pool released more often than taken", __FILE__, __LINE__);
    }
  }

  void addReference() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }

  void childStarted() noexcept { children_.fetch_add(1, std::memory_order_acq_rel); }

  void childEnded() noexcept {
    if (children_.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
      children_.fetch_add(1, std::memory_order_relaxed);
      kobAssertFailure("node-host child ended that was never started", __FILE__, __LINE__);
    }
  }

 private:
  // Atomic; read and changed by any thread.
  std::atomic<int> references_{0};
  std::atomic<int> children_{0};
};

// Constant-initialised and trivially destroyed, so it is there before any static
// constructor asks and still there for engines released during static destruction.
constinit ProcessPool builtInPool;

ProcessPool& processPool() noexcept { return builtInPool; }

std::atomic<KOPool*> replacement{nullptr};

}  // namespace

KOPool* koppGetProcessPool() {
  if (KOPool* pool = replacement.load(std::memory_order_acquire)) return pool;
  ProcessPool& pool = processPool();
  pool.addReference();
  return &pool;
}

void koppChildStarted() noexcept { processPool().childStarted(); }

void koppChildEnded() noexcept { processPool().childEnded(); }

KOPool* koppSetProcessPool(KOPool* pool) { return replacement.exchange(pool, std::memory_order_acq_rel); }
