#include <kosync/ko_lock.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

// A recursive lock that knows its owner, so that a release by a thread that does not hold
// it is refused instead of corrupting the mutex.
struct KoLock {
  std::mutex mutex;
  // Written only by the holder; read by others only to learn that they are not it. Relaxed:
  // a thread reads back its own id only after it wrote it, and the mutex orders the rest.
  std::atomic<std::thread::id> owner{};
  // Guarded by mutex (touched only by the holder).
  int depth = 0;
};

KoLock* koLockCreate(int, int) { return new (std::nothrow) KoLock; }

int koLockGet(KoLock* lock, int, int) {
  if (!lock) return -1;
  const std::thread::id self = std::this_thread::get_id();
  if (lock->owner.load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return 0;
  }
  lock->mutex.lock();
  lock->owner.store(self, std::memory_order_relaxed);
  lock->depth = 1;
  return 0;
}

int koLockRelease(KoLock* lock) {
  if (!lock || lock->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return -1;
  if (--lock->depth == 0) {
    lock->owner.store(std::thread::id(), std::memory_order_relaxed);
    lock->mutex.unlock();
  }
  return 0;
}

void koLockDestroy(KoLock* lock) { delete lock; }
