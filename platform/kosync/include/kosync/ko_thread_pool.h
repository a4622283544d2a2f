#pragma once
// Thread pools. The limit counts tasks between their start and their taskDone call, not
// threads: a task that has called taskDone may go on running on its thread, and the next
// task then starts on another one. Tasks start in queue order on an idle or a new thread;
// a limited pool has at most one thread more than its limit (one more again for a task
// queued by a task that has called taskDone), and past that a queued task starts on the
// first thread whose task returns. Idle threads spin briefly for the next task, then sleep,
// and stay until the pool is destroyed.
#include <kocore/ko_api.h>

#include <cstdint>

struct KoThreadPool;
struct ThreadPoolTask;

// Handed to a task's run function for the length of that call.
class ThreadPoolContext {
 public:
  virtual void reserved1() = 0;
  virtual void reserved2() = 0;
  // The task's pool work is done: its slot goes to the next queued task. A second call is
  // ignored, and a run function that returns without calling it frees the slot then.
  virtual void taskDone() = 0;

 protected:
  ~ThreadPoolContext() = default;
};

struct ThreadPoolTaskDescriptor {
  int reserved;
  void (*run)(ThreadPoolTask* task, void* unused, ThreadPoolContext* context);
};

// Allocated with malloc by the queuer; once started, the task owns it and frees it.
struct ThreadPoolTask {
  const ThreadPoolTaskDescriptor* descriptor;
  void* data;
};

// params = {1, limit, 0, 5000000 or 0, 0x40000000}; only the limit matters, 0 = no limit.
// Null when out of memory or params is null.
KO_API KoThreadPool* koTPCreate(const uint32_t params[5]);
// 0 when queued: the pool (or the task, once started) now owns the record. Otherwise the
// record stays the caller's: -1 for bad arguments, 1 when the pool is being destroyed,
// 2 when no thread can be started and none lives.
KO_API int koTPEnqueue(KoThreadPool* pool, ThreadPoolTask* task, int reserved);
// Frees the queued tasks that have not started (their data untouched), waits for the run
// functions of the other threads to return and frees the pool. Called from one of the
// pool's own tasks it does not wait for that task's thread, which finishes its run function
// and exits by itself; the task must not touch the pool afterwards. Must not be called
// while holding a lock a running task needs.
KO_API void koTPDestroy(KoThreadPool* pool);
