#pragma once
// Recursive locks: cancel runs under a job lock its own run thread may hold, and state
// callbacks taken under that lock call back into lock-guarded reads.
#include <kocore/ko_api.h>

struct KoLock;

// Both flags are accepted for callers' sake and mean nothing. Null when out of memory.
KO_API KoLock* koLockCreate(int flags, int reserved);
// Waits until the calling thread holds the lock (again, when it already does). 0; -1 for null.
KO_API int koLockGet(KoLock* lock, int wait, int reserved);
// Gives back one hold. -1 when the calling thread does not hold the lock (nothing changes).
KO_API int koLockRelease(KoLock* lock);
// The lock must not be held.
KO_API void koLockDestroy(KoLock* lock);

// Holds a lock for one scope. A null lock is held by nobody and guards nothing.
class KoLockGuard {
 public:
  explicit KoLockGuard(KoLock* lock) : lock_(lock) {
    if (lock_) koLockGet(lock_, 1, 1);
  }
  ~KoLockGuard() {
    if (lock_) koLockRelease(lock_);
  }
  KoLockGuard(const KoLockGuard&) = delete;
  KoLockGuard& operator=(const KoLockGuard&) = delete;

 private:
  KoLock* lock_;
};
