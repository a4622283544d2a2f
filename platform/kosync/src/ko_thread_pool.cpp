#include <kosync/ko_thread_pool.h>
#include <kosync/testing.h>

#include <kotrace.h>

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

namespace {

std::atomic<int> gLiveWorkers{0};

struct PoolState;

struct Worker {
  // Constant after the thread starts, until destroy joins or detaches it.
  std::thread thread;
  // Guarded by PoolState::mutex.
  ThreadPoolTask* task = nullptr;  // handed over by dispatch, taken by the worker
  std::condition_variable wake;
};

// Shared by the handle and every worker, so that a worker detached by a destroy on its own
// thread still has valid state to finish with.
struct PoolState : std::enable_shared_from_this<PoolState> {
  // Constant after construction.
  uint32_t limit = 0;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<ThreadPoolTask*> queue;  // queued, not yet started
  std::list<Worker> workers;          // every thread ever started, until the state dies
  std::vector<Worker*> idle;          // waiting for a task
  uint32_t active = 0;                // started and not yet done
  bool closing = false;

  void dispatch();
  bool startWorker(ThreadPoolTask* task);
  void workerMain(Worker* self);
  void finishTask(bool& done);
};

// One per started task, on its worker's stack.
class TaskContext final : public ThreadPoolContext {
 public:
  explicit TaskContext(PoolState* pool) : pool_(pool) {}
  void reserved1() override {}
  void reserved2() override {}
  void taskDone() override {
    std::lock_guard<std::mutex> guard(pool_->mutex);
    pool_->finishTask(done_);
  }
  // Called by the worker after the run function returned, with the pool mutex held.
  void finishLocked() { pool_->finishTask(done_); }

 private:
  PoolState* pool_;
  // Guarded by the pool mutex.
  bool done_ = false;
};

// With mutex held. Hands queued tasks to idle threads, or new ones, while the limit allows.
void PoolState::dispatch() {
  while (!closing && !queue.empty() && (limit == 0 || active < limit)) {
    ThreadPoolTask* task = queue.front();
    if (!idle.empty()) {
      Worker* worker = idle.back();
      idle.pop_back();
      worker->task = task;
      worker->wake.notify_one();
    } else if (!startWorker(task)) {
      return;  // left queued for the next thread that becomes idle
    }
    queue.pop_front();
    ++active;
  }
}

// With mutex held. The new thread waits for the mutex before it looks at its task.
bool PoolState::startWorker(ThreadPoolTask* task) {
  try {
    Worker& worker = workers.emplace_back();
    worker.task = task;
    // Reserved now, so that a thread going idle never has to allocate.
    try {
      idle.reserve(workers.size());
    } catch (...) {
      workers.pop_back();
      return false;
    }
    gLiveWorkers.fetch_add(1);
    try {
      worker.thread = std::thread([state = shared_from_this(), w = &worker]() mutable {
        state->workerMain(w);
        state.reset();
        gLiveWorkers.fetch_sub(1);
      });
    } catch (...) {
      gLiveWorkers.fetch_sub(1);
      workers.pop_back();
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// With mutex held. The first call for a task frees its slot; later ones do nothing.
void PoolState::finishTask(bool& done) {
  if (done) return;
  done = true;
  --active;
  dispatch();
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

void PoolState::workerMain(Worker* self) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    while (!self->task && !closing) self->wake.wait(lock);
    if (!self->task) return;
    ThreadPoolTask* task = self->task;
    self->task = nullptr;
    TaskContext context(this);
    lock.unlock();
    runTask(task, &context);
    lock.lock();
    context.finishLocked();
    if (closing) return;
    // Idle before dispatching, so that this thread, not a new one, takes the next task.
    idle.push_back(self);
    dispatch();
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
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.closing) return 1;
  try {
    state.queue.push_back(task);
  } catch (...) {
    return 2;
  }
  state.dispatch();
  // A task can wait only for a thread that will come back for it.
  if (state.workers.empty()) {
    state.queue.pop_back();
    return 2;
  }
  return 0;
}

void koTPDestroy(KoThreadPool* pool) {
  if (!pool) return;
  // The handle lives until the end: a running task may still try to queue on it.
  const std::shared_ptr<PoolState> state = pool->state;

  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->closing = true;
    dropped = state->queue.size();
    for (ThreadPoolTask* task : state->queue) std::free(task);
    state->queue.clear();
    const std::thread::id self = std::this_thread::get_id();
    for (Worker& worker : state->workers) {
      worker.wake.notify_one();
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
  for (Worker& worker : state->workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  delete pool;
}

int kosync::testing::liveWorkerThreads() { return gLiveWorkers.load(); }
