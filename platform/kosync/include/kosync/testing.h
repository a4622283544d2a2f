#pragma once
// Test hooks of kosync.
#include <kocore/ko_api.h>

#include <cstdint>

struct KoEvent;
struct KoThreadPool;

namespace kosync::testing {

// Pool threads alive in the process, detached ones still finishing included.
KO_API int liveWorkerThreads();

struct EventCounters {
  int waiters = 0;          // blocked in a wait on the event now
  int64_t spinCatches = 0;  // waits (with the event first) that saw it set while spinning
  int64_t blocks = 0;       // waits (with the event first) that went on to block
  int64_t wakeUps = 0;      // blocked waiters its posts woke
};
// Zeros for null.
KO_API EventCounters eventCounters(KoEvent* event);

struct PoolCounters {
  int threads = 0;          // started and not yet ended with the pool
  int peakThreads = 0;      // the most threads the pool ever had at once
  int idle = 0;             // threads waiting for a task
  int active = 0;           // tasks between their start and taskDone
  int queued = 0;           // tasks not yet started
  int64_t started = 0;      // tasks ever started
  int64_t spinCatches = 0;  // idle waits that spun and got a task while spinning
  int64_t sleeps = 0;       // idle waits that spun and went on to sleep
  int64_t parks = 0;        // idle waits that slept, spun first or not
  int64_t wakeUps = 0;      // sleeping workers woken for a task
};
// Zeros for null.
KO_API PoolCounters poolCounters(KoThreadPool* pool);

}  // namespace kosync::testing
