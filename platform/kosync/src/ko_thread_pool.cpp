#include <kosync/ko_spin.h>
#include <kosync/ko_thread_pool.h>
#include <kosync/testing.h>

#include <kotrace.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using kosync::detail::Clock;
using kosync::detail::SpinBudget;
using kosync::detail::SpinMutex;

namespace {

std::atomic<int> gLiveWorkers{0};

struct PoolState;
class TaskContext;

// The context of the pool task this thread is running, so that koTPEnqueue can tell a call
// from a task that has called taskDone (a completion callback starting the next run).
thread_local TaskContext* tRunning = nullptr;

// Put in an idle worker's slot instead of a task: look at the queue. A sleeping worker gets
// it while another worker is returning from its task, so that whichever comes first takes
// the task: most often the returning one, which is awake already.
ThreadPoolTask gLookAtQueue{nullptr, nullptr};
ThreadPoolTask* const kLookAtQueue = &gLookAtQueue;

struct Worker {
  // Constant after the thread starts, until destroy joins or detaches it.
  std::thread thread;
  // Set by dispatch under the pool mutex, taken by the worker without it (it spins on it).
  std::atomic<ThreadPoolTask*> task{nullptr};
  // While it spins for a task: set by comeBack under the pool mutex, cleared by the worker
  // without it; read by dispatch, which hands tasks to spinning workers first.
  std::atomic<bool> spinning{false};
  // Set by dispatch when it woke the worker from sleep or started it: once up, the worker
  // hands out what was queued meanwhile (see PoolState::waking).
  std::atomic<bool> counted{false};

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  bool sleeping = false;

  // Whoever handed it a task or closed the pool, after releasing the pool mutex.
  // True when it was asleep.
  bool wakeUp() {
    bool asleep = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      asleep = sleeping;
    }
    if (asleep) wake.notify_one();
    return asleep;
  }
};

// Workers handed a task under the pool mutex, woken once it is released. A dispatch hands
// out one task per slot or task it was called for, so a few entries suffice; were they
// full, the rest stays queued for the next worker to come back.
class WakeList {
 public:
  bool full() const { return count_ == kSize; }
  bool empty() const { return count_ == 0; }
  void add(Worker* worker) { workers_[count_++] = worker; }
  // Counts the sleepers it woke into woken.
  void wakeAll(std::atomic<int64_t>& woken) {
    int64_t asleep = 0;
    for (int i = 0; i < count_; ++i) asleep += workers_[i]->wakeUp() ? 1 : 0;
    count_ = 0;
    if (asleep > 0) {
      woken.fetch_add(asleep, std::memory_order_relaxed);
      kosync::detail::noteWokeBlocked();
    }
  }

 private:
  static constexpr int kSize = 8;
  Worker* workers_[kSize];
  int count_ = 0;
};

// Shared by the handle and every worker, so that a worker detached by a destroy on its own
// thread still has valid state to finish with.
struct PoolState : std::enable_shared_from_this<PoolState> {
  // Constant after construction.
  uint32_t limit = 0;
  SpinBudget spin;

  SpinMutex mutex;
  // Guarded by mutex.
  std::deque<ThreadPoolTask*> queue;  // queued, not yet started
  std::list<Worker> workers;          // every thread ever started, until the state dies
  std::vector<Worker*> idle;          // waiting for a task
  uint32_t active = 0;                // started and not yet done
  uint32_t returning = 0;             // done by taskDone, run function not yet returned
  uint32_t lookers = 0;               // woken to look at the queue, not yet there
  uint64_t queuedTotal = 0;           // tasks ever queued
  // Threads woken from sleep or started, not yet up. While one is on its way, tasks queued
  // meanwhile wait for it: it wakes the next thread itself once up, so that one queuer
  // feeding many tasks pays for one wake-up, not one per task.
  uint32_t waking = 0;
  int peakThreads = 0;
  int64_t started = 0;
  // What the tests and benchmarks look at; relaxed.
  std::atomic<int64_t> spinCatches{0};
  std::atomic<int64_t> sleeps{0};
  std::atomic<int64_t> parks{0};
  std::atomic<int64_t> wakeUps{0};
  // Written under mutex; read by idle workers without it.
  std::atomic<bool> closing{false};
  // Tasks ever taken off the queue (which is first in, first out): a queuer waiting for its
  // task to be taken compares it with its place. Written under mutex.
  std::atomic<uint64_t> takenTotal{0};
  // Idle workers spinning now: at most one goes idle spinning, so that a busy pool always
  // has one to hand the next task to without a wake-up, and an idle one soon has none.
  std::atomic<int> spinningIdle{0};

  bool takeQueued(ThreadPoolTask*& task);
  Worker* takeIdle(bool spinningOnly);
  void popStarted();
  bool dispatch(WakeList& wakes, bool extraThread = false, bool callerWaits = false, bool mayLeave = false);
  void arrive();
  void awaitTaken(uint64_t place);
  // How long a queuer waits for a returning worker: the time one takes to come back.
  static constexpr int32_t kLeaveNs = 10000;
  bool startWorker(ThreadPoolTask* task);
  ThreadPoolTask* waitForTask(Worker* self, bool spin);
  template <typename Settle>
  ThreadPoolTask* comeBack(Worker* self, Settle&& settle);
  void workerMain(Worker* self);
};

// One per started task, on its worker's stack.
class TaskContext final : public ThreadPoolContext {
 public:
  explicit TaskContext(PoolState* pool) : pool_(pool) {}
  void reserved1() override {}
  void reserved2() override {}
  void taskDone() override {
    WakeList wakes;
    {
      std::lock_guard<SpinMutex> guard(pool_->mutex);
      if (finishLocked()) {
        ++pool_->returning;
        pool_->dispatch(wakes);
      }
    }
    wakes.wakeAll(pool_->wakeUps);
  }
  // With the pool mutex held. The first call for a task frees its slot: true then.
  bool finishLocked() {
    if (done_) return false;
    done_ = true;
    --pool_->active;
    return true;
  }
  // With the pool mutex held.
  bool doneLocked() const { return done_; }
  const PoolState* pool() const { return pool_; }

 private:
  PoolState* pool_;
  // Guarded by the pool mutex.
  bool done_ = false;
};

// With mutex held: the next queued task when a slot is free, counted as started.
bool PoolState::takeQueued(ThreadPoolTask*& task) {
  if (closing.load() || queue.empty() || (limit != 0 && active >= limit)) return false;
  task = queue.front();
  popStarted();
  return true;
}

// With mutex held: the queue's front has started.
void PoolState::popStarted() {
  queue.pop_front();
  ++active;
  ++started;
  takenTotal.store(takenTotal.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// With mutex held: an idle worker off the list, a spinning one when there is one (it takes
// a task without a wake-up), else the last to go idle, or null.
Worker* PoolState::takeIdle(bool spinningOnly) {
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if (!(*it)->spinning.load()) continue;
    Worker* worker = *it;
    idle.erase(std::next(it).base());
    return worker;
  }
  if (spinningOnly || idle.empty()) return nullptr;
  Worker* worker = idle.back();
  idle.pop_back();
  return worker;
}

// With mutex held. Hands queued tasks to idle threads, or new ones, while the limit allows.
// A limited pool keeps at most one thread more than its limit, for the next task while a
// task that called taskDone is still returning; beyond that, a queued task waits for the
// first worker to come back, which takes it itself. extraThread allows one more still: for
// a task queued by such a returning task, which may go on to wait for it (a completion
// callback starting the next run waits for its start); callerWaits says that the caller is
// such a task, which will not come back for the task itself.
//
// A worker that is returning is awake and about to look at the queue, so the tasks it can
// take are better left to it than handed to a sleeping thread, whose wake-up costs more
// than the wait. With mayLeave they are left (true then), and the queuer sees that they
// are taken (awaitTaken); otherwise a sleeping worker is woken to look at the queue too,
// and whichever comes first takes the task.
bool PoolState::dispatch(WakeList& wakes, bool extraThread, bool callerWaits, bool mayLeave) {
  const uint32_t takers = returning - (callerWaits ? 1 : 0);
  // Tasks at the front are left to the workers already woken to look at the queue.
  while (!closing.load() && queue.size() > lookers && (limit == 0 || active + lookers < limit)) {
    if (wakes.full()) return false;  // the rest waits for the next worker to come back
    ThreadPoolTask* task = queue.front();
    const bool forReturning = takers > 0 && queue.size() - lookers <= takers;
    // One thread on its way at a time; a task that must have a thread of its own does not
    // wait for it.
    const bool wakeOne = waking == 0 || extraThread;
    Worker* worker = takeIdle(forReturning && mayLeave);
    if (worker && !worker->spinning.load()) {
      if (!wakeOne) {
        idle.push_back(worker);
        return false;
      }
      ++waking;
      worker->counted.store(true);
    }
    if (worker) {
      wakes.add(worker);
      if (forReturning && !worker->spinning.load()) {
        worker->task.store(kLookAtQueue);
        ++lookers;
        continue;
      }
      worker->task.store(task);
    } else if (forReturning && mayLeave) {
      return true;
    } else if (wakeOne && (limit == 0 || workers.size() <= limit || extraThread)) {
      if (!startWorker(task)) return false;  // left queued for the next thread that comes back
      extraThread = false;
    } else {
      return false;  // a thread is on its way already, or the pool is at its limit
    }
    popStarted();
  }
  return false;
}

// A thread counted in waking is up: it hands out what was left for it.
void PoolState::arrive() {
  WakeList wakes;
  {
    std::lock_guard<SpinMutex> guard(mutex);
    --waking;
    dispatch(wakes);
  }
  wakes.wakeAll(wakeUps);
}

// Waits briefly, spinning, for the task at `place` in the queue to be taken by a returning
// worker; if none comes for it, hands it out as any other (waking a sleeper).
void PoolState::awaitTaken(uint64_t place) {
  auto taken = [&] { return takenTotal.load(std::memory_order_acquire) >= place || closing.load(); };
  if (kosync::detail::spinUntil(taken, spin.current() > 0 ? kLeaveNs : 0, nullptr)) return;
  WakeList wakes;
  {
    std::lock_guard<SpinMutex> guard(mutex);
    if (!taken()) dispatch(wakes);
  }
  wakes.wakeAll(wakeUps);
}

// With mutex held. The new thread finds its first task in its slot.
bool PoolState::startWorker(ThreadPoolTask* task) {
  try {
    Worker& worker = workers.emplace_back();
    worker.task.store(task);
    // On its way until it is up, like a woken one; counted before it can look.
    worker.counted.store(true);
    // Reserved now, so that a thread going idle never has to allocate.
    try {
      idle.reserve(workers.size());
    } catch (...) {
      workers.pop_back();
      return false;
    }
    gLiveWorkers.fetch_add(1);
    ++waking;
    try {
      worker.thread = std::thread([state = shared_from_this(), w = &worker]() mutable {
        state->workerMain(w);
        state.reset();
        gLiveWorkers.fetch_sub(1);
      });
    } catch (...) {
      --waking;
      gLiveWorkers.fetch_sub(1);
      workers.pop_back();
      return false;
    }
    peakThreads = std::max(peakThreads, static_cast<int>(workers.size()));
    return true;
  } catch (...) {
    return false;
  }
}

// A throwing task must not take the process down with it; it lost its record, not the pool.
void runTask(ThreadPoolTask* task, ThreadPoolContext* context) {
  try {
    task->descriptor->run(task, nullptr, context);
  } catch (...) {
    if (Logger* logger = kologGetLogger("KO.Platform")) {
      logger->log(5, __FILE__, __LINE__, "Thread pool task ended with an exception");
    }
  }
}

// An idle worker's wait: a short spin (the next task of a busy pool usually comes within
// it), then a sleep until dispatch or destroy wakes it. Null when the pool closes.
ThreadPoolTask* PoolState::waitForTask(Worker* self, bool spinFirst) {
  auto ready = [&] { return self->task.load(std::memory_order_acquire) != nullptr || closing.load(); };
  const Clock::time_point start = Clock::now();
  bool contended = false;
  const bool caught = kosync::detail::spinUntil(ready, spinFirst ? kosync::detail::spinForWait(spin.current()) : 0,
                                                nullptr, &contended);
  if (spinFirst) {
    self->spinning.store(false);
    spinningIdle.fetch_sub(1);
  }
  if (spinFirst) (caught ? spinCatches : sleeps).fetch_add(1, std::memory_order_relaxed);
  if (!caught) {
    parks.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->sleeping = true;
    while (!ready()) self->wake.wait(lock);
    self->sleeping = false;
  }
  if (spinFirst) {
    spin.learn(caught, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(), contended);
  }
  if (self->counted.exchange(false)) arrive();
  return self->task.exchange(nullptr);
}

// Back from a task, or woken to look at the queue (settle, under the mutex, says which):
// takes the next queued task itself, it being awake already, or goes idle and waits for
// one. Null when the pool closes.
template <typename Settle>
ThreadPoolTask* PoolState::comeBack(Worker* self, Settle&& settle) {
  ThreadPoolTask* task = nullptr;
  WakeList wakes;
  // Only one idle thread spins at a time: the one most recently back, whose pool is the
  // busiest it has been lately.
  bool spinFirst = false;
  {
    std::lock_guard<SpinMutex> guard(mutex);
    settle();
    if (closing.load()) return nullptr;
    if (!takeQueued(task)) {
      idle.push_back(self);
      spinFirst = spinningIdle.load() == 0 && spin.current() > 0;
      if (spinFirst) {
        spinningIdle.fetch_add(1);
        self->spinning.store(true);
      }
    }
    dispatch(wakes);
  }
  wakes.wakeAll(wakeUps);
  return task ? task : waitForTask(self, spinFirst);
}

void PoolState::workerMain(Worker* self) {
  ThreadPoolTask* task = waitForTask(self, false);
  while (task) {
    if (task == kLookAtQueue) {
      task = comeBack(self, [&] { --lookers; });
      continue;
    }
    TaskContext context(this);
    tRunning = &context;
    runTask(task, &context);
    tRunning = nullptr;
    task = comeBack(self, [&] {
      if (!context.finishLocked()) --returning;
    });
  }
}

}  // namespace

struct KoThreadPool {
  std::shared_ptr<PoolState> state;
};

KoThreadPool* koTPCreate(const uint32_t params[5]) {
  if (!params) return nullptr;
  try {
    auto pool = std::make_unique<KoThreadPool>();
    pool->state = std::make_shared<PoolState>();
    pool->state->limit = params[1];
    return pool.release();
  } catch (...) {
    return nullptr;
  }
}

int koTPEnqueue(KoThreadPool* pool, ThreadPoolTask* task, int) {
  if (!pool || !task || !task->descriptor || !task->descriptor->run) return -1;
  PoolState& state = *pool->state;
  WakeList wakes;
  // The task may have run, and its pool been destroyed, before this thread wakes a worker:
  // the workers' state must outlive the wake.
  std::shared_ptr<PoolState> keep;
  uint64_t place = 0;
  bool left = false;
  {
    std::lock_guard<SpinMutex> guard(state.mutex);
    if (state.closing.load()) return 1;
    try {
      state.queue.push_back(task);
    } catch (...) {
      return 2;
    }
    place = ++state.queuedTotal;
    const bool fromReturningTask = tRunning && tRunning->pool() == &state && tRunning->doneLocked();
    // A returning task queuing may be one of a chain of them, each waiting for the next to
    // start (completion callbacks starting runs): nothing is left to the others then.
    left = state.dispatch(wakes, fromReturningTask, fromReturningTask, !fromReturningTask);
    // A task can wait only for a thread that will come back for it.
    if (state.workers.empty()) {
      state.queue.pop_back();
      return 2;
    }
    if (!wakes.empty() || left) keep = state.shared_from_this();
  }
  wakes.wakeAll(state.wakeUps);
  if (left) state.awaitTaken(place);
  return 0;
}

void koTPDestroy(KoThreadPool* pool) {
  if (!pool) return;
  // The handle lives until the end: a running task may still try to queue on it.
  const std::shared_ptr<PoolState> state = pool->state;

  size_t dropped = 0;
  {
    std::lock_guard<SpinMutex> guard(state->mutex);
    state->closing.store(true);
    dropped = state->queue.size();
    for (ThreadPoolTask* task : state->queue) std::free(task);
    state->queue.clear();
    const std::thread::id self = std::this_thread::get_id();
    for (Worker& worker : state->workers) {
      // Joining itself would deadlock; the thread ends on its own once its task returns.
      if (worker.thread.joinable() && worker.thread.get_id() == self) worker.thread.detach();
    }
  }
  if (dropped > 0) {
    if (Logger* logger = kologGetLogger("KO.Platform")) {
      logger->log(4, __FILE__, __LINE__, "Thread pool destroyed with %zu queued tasks not started", dropped);
    }
  }
  // Closing stops dispatch from starting threads, so the list no longer changes, and the
  // workers never touch their own thread objects.
  for (Worker& worker : state->workers) worker.wakeUp();
  for (Worker& worker : state->workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  delete pool;
}

int kosync::testing::liveWorkerThreads() { return gLiveWorkers.load(); }

kosync::testing::PoolCounters kosync::testing::poolCounters(KoThreadPool* pool) {
  PoolCounters counters;
  if (!pool) return counters;
  PoolState& state = *pool->state;
  std::lock_guard<SpinMutex> guard(state.mutex);
  counters.threads = static_cast<int>(state.workers.size());
  counters.peakThreads = state.peakThreads;
  counters.idle = static_cast<int>(state.idle.size());
  counters.active = static_cast<int>(state.active);
  counters.queued = static_cast<int>(state.queue.size());
  counters.started = state.started;
  counters.spinCatches = state.spinCatches.load(std::memory_order_relaxed);
  counters.sleeps = state.sleeps.load(std::memory_order_relaxed);
  counters.parks = state.parks.load(std::memory_order_relaxed);
  counters.wakeUps = state.wakeUps.load(std::memory_order_relaxed);
  return counters;
}
