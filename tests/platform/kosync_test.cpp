#include <kosync.h>
#include <kosync/testing.h>

#include <kotrace/testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Long enough that only a bug runs into it; short enough that the bug fails, not hangs.
constexpr int64_t kLongMs = 10000;
// How long a "nothing happens" check looks.
constexpr int64_t kShortMs = 50;

class Event {
 public:
  Event() : event_(koEventCreate(0)) {}
  ~Event() { koEventDestroy(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  KoEvent* get() { return event_; }
  void post() { koEventPost(event_, 1); }
  bool wait(int64_t ms = kLongMs) { return koEventWait(1, &event_, 1, ms, nullptr) == 0; }

 private:
  KoEvent* event_;
};

// Polls for conditions no event can report (a thread's exit), with a bound.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    koEventWait(0, nullptr, 0, 1, nullptr);
  }
  return true;
}

// A task body owned by the test, so that a dropped task leaves nothing behind but its record.
struct Job {
  std::function<void(ThreadPoolContext*)> body;
  std::atomic<int> runs{0};
};

void runJob(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  Job* job = static_cast<Job*>(task->data);
  std::free(task);
  job->runs.fetch_add(1);
  job->body(context);
}

const ThreadPoolTaskDescriptor kJobDescriptor{0, runJob};

int enqueue(KoThreadPool* pool, Job* job) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  task->descriptor = &kJobDescriptor;
  task->data = job;
  const int result = koTPEnqueue(pool, task, 0);
  if (result != 0) std::free(task);
  return result;
}

// Declared after the jobs and events its tasks use, so that it is destroyed (joined) first.
class Pool {
 public:
  explicit Pool(uint32_t limit) {
    const uint32_t params[5] = {1, limit, 0, 5000000, 0x40000000};
    pool_ = koTPCreate(params);
  }
  ~Pool() {
    if (pool_) koTPDestroy(pool_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  KoThreadPool* get() { return pool_; }
  // For a test that destroys the pool itself.
  KoThreadPool* release() {
    KoThreadPool* pool = pool_;
    pool_ = nullptr;
    return pool;
  }

 private:
  KoThreadPool* pool_;
};

// ---- locks ----

TEST(KoLock, IsRecursiveAndExcludesOtherThreads) {
  KoLock* lock = koLockCreate(0, 0);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(koLockGet(lock, 1, 1), 0);
  {
    KoLockGuard again(lock);  // re-entry must not deadlock
    EXPECT_EQ(koLockGet(lock, 1, 1), 0);
    EXPECT_EQ(koLockRelease(lock), 0);
  }

  Event taken, mayRelease;
  std::atomic<int> foreignRelease{0};
  std::thread other([&] {
    foreignRelease = koLockRelease(lock);  // not its lock to give back
    koLockGet(lock, 1, 1);
    taken.post();
    mayRelease.wait();
    koLockRelease(lock);
  });
  EXPECT_FALSE(taken.wait(kShortMs)) << "second thread got a held lock";
  ASSERT_EQ(koLockRelease(lock), 0);
  EXPECT_TRUE(taken.wait()) << "lock not handed on after the last release";
  EXPECT_EQ(koLockRelease(lock), -1) << "release by a thread that does not hold it";
  mayRelease.post();
  other.join();
  EXPECT_EQ(foreignRelease.load(), -1);

  // Free again for this thread.
  EXPECT_EQ(koLockGet(lock, 1, 1), 0);
  EXPECT_EQ(koLockRelease(lock), 0);
  koLockDestroy(lock);
}

TEST(KoLock, GuardsMutualExclusionUnderContention) {
  KoLock* lock = koLockCreate(0, 0);
  ASSERT_NE(lock, nullptr);
  int counter = 0;  // plain on purpose: only the lock keeps it consistent
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KoLockGuard outer(lock);
        KoLockGuard inner(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
  koLockDestroy(lock);
  EXPECT_EQ(koLockGet(nullptr, 1, 1), -1);
  EXPECT_EQ(koLockRelease(nullptr), -1);
}

// ---- events ----

TEST(KoEvent, IsManualReset) {
  Event event;
  int flag = -1;
  EXPECT_EQ(koEventTest(event.get(), &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(koEventPost(event.get(), 3), 0);
  EXPECT_TRUE(event.wait(0));
  EXPECT_TRUE(event.wait(0)) << "a wait must not consume the event";
  EXPECT_EQ(koEventTest(event.get(), &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(koEventClear(event.get()), 0);
  EXPECT_EQ(koEventTest(event.get(), &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_FALSE(event.wait(0));
  EXPECT_EQ(koEventTest(nullptr, &flag), -1);
}

TEST(KoEvent, WaitOnTwoGivesLowestSetOrTimeOut) {
  struct Case {
    bool first, second;
    int64_t ms;
    int result, index;
  };
  const Case cases[] = {
      {false, false, 20, 1, -7}, {false, true, 20, 0, 1}, {true, false, 20, 0, 0},
      {true, true, 20, 0, 0},    {false, true, -1, 0, 1}, {true, true, 0, 0, 0},
      {false, false, 0, 1, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << c.second << " ms " << c.ms);
    Event a, b;
    if (c.first) a.post();
    if (c.second) b.post();
    KoEvent* events[2] = {a.get(), b.get()};
    int index = -7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(koEventWait(2, events, 0, c.ms, &index), c.result);
    EXPECT_EQ(index, c.index);
    if (c.result == 1) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.ms));
    }
  }
}

TEST(KoEvent, UnlimitedWaitWakesOnPostFromAnotherThread) {
  Event a, b, waiting;
  std::atomic<int> result{-9}, index{-9};
  std::thread waiter([&] {
    KoEvent* events[2] = {a.get(), b.get()};
    int i = -9;
    waiting.post();
    result = koEventWait(2, events, 0, -1, &i);
    index = i;
  });
  ASSERT_TRUE(waiting.wait());
  b.post();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(index.load(), 1);
}

TEST(KoEvent, WaitOnNoEventSleepsThenTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(koEventWait(0, nullptr, 0, 15, nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  // Nothing could end it: refused rather than hanging.
  EXPECT_EQ(koEventWait(0, nullptr, 0, -1, nullptr), -1);
  KoEvent* none[1] = {nullptr};
  EXPECT_EQ(koEventWait(1, none, 1, 0, nullptr), -1);
  EXPECT_EQ(koEventWait(1, nullptr, 1, 0, nullptr), -1);
}

// ---- atomics ----

TEST(KoAtom, OperationsGiveNewValueAndSetSwapsOnlyOnMatch) {
  KoAtom word;
  ASSERT_EQ(koAtomInit(&word, 5), 0);
  EXPECT_EQ(koAtomGet(&word), 5);
  EXPECT_EQ(koAtomSet(&word, 4, 9), 1);
  EXPECT_EQ(koAtomGet(&word), 5) << "a failed set must not change the word";
  EXPECT_EQ(koAtomSet(&word, 5, 7), 0);
  EXPECT_EQ(koAtomGet(&word), 7);
  EXPECT_EQ(koAtomOr(&word, 0x40000000), 0x40000007);
  EXPECT_EQ(koAtomAdd(&word), 0x40000008);
  EXPECT_EQ(koAtomSub(&word), 0x40000007);
  koAtomDestroy(&word);

  KoAtom edge;
  koAtomInit(&edge, INT32_MAX);
  EXPECT_EQ(koAtomAdd(&edge), INT32_MIN);
  EXPECT_EQ(koAtomSub(&edge), INT32_MAX);
}

TEST(KoAtom, CompareAndSetLoopsAndAddsAgreeUnderContention) {
  KoAtom counter, casCounter;
  koAtomInit(&counter, 0);
  koAtomInit(&casCounter, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        koAtomAdd(&counter);
        koAtomSub(&counter);
        koAtomAdd(&counter);
        int32_t seen;
        do {
          seen = koAtomGet(&casCounter);
        } while (koAtomSet(&casCounter, seen, seen + 1) != 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(koAtomGet(&counter), 20000);
  EXPECT_EQ(koAtomGet(&casCounter), 20000);
}

// ---- thread pools ----

TEST(KoThreadPool, LimitOneStartsNextTaskAfterTaskDoneWhileFirstThreadRuns) {
  Event secondStarted;
  std::atomic<bool> startedEarly{true}, startedAfterDone{false}, finished{false};
  std::thread::id firstThread, secondThread;
  Job second{[&](ThreadPoolContext* context) {
    secondThread = std::this_thread::get_id();
    secondStarted.post();
    context->taskDone();
  }};
  KoThreadPool* raw = nullptr;
  // Queued from the running task's own thread, as a run started by a completion callback is.
  Job first{[&](ThreadPoolContext* context) {
    firstThread = std::this_thread::get_id();
    if (enqueue(raw, &second) != 0) return;
    startedEarly = secondStarted.wait(kShortMs);
    context->taskDone();
    startedAfterDone = secondStarted.wait();
    finished = true;
  }};
  Pool pool(1);
  raw = pool.get();
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(enqueue(raw, &first), 0);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_FALSE(startedEarly.load()) << "second task started while the first held the only slot";
  EXPECT_TRUE(startedAfterDone.load()) << "second task did not start while the first thread ran on";
  EXPECT_NE(firstThread, secondThread);
}

class KoThreadPoolLimit : public testing::TestWithParam<uint32_t> {};

TEST_P(KoThreadPoolLimit, LimitCountsTasksUntilTaskDoneAndStartsThemInOrder) {
  const uint32_t limit = GetParam();
  constexpr int kTasks = 7;
  Event gate, limitReached, allDone;
  std::atomic<int> started{0}, inFlight{0}, maxInFlight{0}, done{0};
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<Job> jobs(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    jobs[i].body = [&, i](ThreadPoolContext* context) {
      {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(i);
      }
      const int now = inFlight.fetch_add(1) + 1;
      int seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
      if (started.fetch_add(1) + 1 == static_cast<int>(limit)) limitReached.post();
      gate.wait();
      inFlight.fetch_sub(1);
      context->taskDone();
      if (done.fetch_add(1) + 1 == kTasks) allDone.post();
    };
  }
  Pool pool(limit);
  for (Job& job : jobs) ASSERT_EQ(enqueue(pool.get(), &job), 0);
  ASSERT_TRUE(limitReached.wait());
  koEventWait(0, nullptr, 0, kShortMs, nullptr);
  EXPECT_EQ(started.load(), static_cast<int>(limit)) << "more tasks started than the limit allows";
  gate.post();
  ASSERT_TRUE(allDone.wait());
  EXPECT_EQ(maxInFlight.load(), static_cast<int>(limit));
  if (limit == 1) {
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, KoThreadPoolLimit, testing::Values(1u, 3u));

TEST(KoThreadPool, UnlimitedPoolRunsThirtyTwoMutuallyBlockingTasksAndKeepsIdleThreads) {
  constexpr int kTasks = 32;
  const int baseline = kosync::testing::liveWorkerThreads();
  Event allArrived, allDone;
  std::atomic<int> arrived{0}, sawAll{0}, done{0};
  Job job{[&](ThreadPoolContext* context) {
    if (arrived.fetch_add(1) + 1 == kTasks) allArrived.post();
    // Each task waits for every other one: only side-by-side threads get past this.
    if (allArrived.wait()) sawAll.fetch_add(1);
    context->taskDone();
    if (done.fetch_add(1) + 1 == kTasks) allDone.post();
  }};
  Event again;
  Job another{[&](ThreadPoolContext* context) {
    context->taskDone();
    again.post();
  }};
  {
    Pool pool(0);
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(enqueue(pool.get(), &job), 0);
    ASSERT_TRUE(allDone.wait());
    EXPECT_EQ(sawAll.load(), kTasks);
    EXPECT_EQ(kosync::testing::liveWorkerThreads() - baseline, kTasks) << "idle threads must stay";
    ASSERT_EQ(enqueue(pool.get(), &another), 0);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(kosync::testing::liveWorkerThreads() - baseline, kTasks) << "an idle thread must be reused";
  }
  EXPECT_EQ(kosync::testing::liveWorkerThreads(), baseline) << "destroy must join every thread";
}

TEST(KoThreadPool, ReturnWithoutTaskDoneFreesSlotAndSecondTaskDoneIsIgnored) {
  Event noDoneRan, twiceRan, gate, firstBlocked, bothDone;
  Job noDone{[&](ThreadPoolContext*) { noDoneRan.post(); }};
  Job twice{[&](ThreadPoolContext* context) {
    context->taskDone();
    context->taskDone();
    twiceRan.post();
  }};
  std::atomic<int> started{0}, done{0};
  Job blocked{[&](ThreadPoolContext* context) {
    started.fetch_add(1);
    firstBlocked.post();
    gate.wait();
    context->taskDone();
    if (done.fetch_add(1) + 1 == 2) bothDone.post();
  }};
  Pool pool(1);
  ASSERT_EQ(enqueue(pool.get(), &noDone), 0);
  ASSERT_EQ(enqueue(pool.get(), &twice), 0);
  ASSERT_TRUE(noDoneRan.wait());
  EXPECT_TRUE(twiceRan.wait()) << "a return without taskDone kept its slot";
  // Had the second taskDone counted, two of these would run side by side.
  ASSERT_EQ(enqueue(pool.get(), &blocked), 0);
  ASSERT_EQ(enqueue(pool.get(), &blocked), 0);
  ASSERT_TRUE(firstBlocked.wait());
  koEventWait(0, nullptr, 0, kShortMs, nullptr);
  EXPECT_EQ(started.load(), 1);
  gate.post();
  EXPECT_TRUE(bothDone.wait());
}

TEST(KoThreadPool, DestroyFromOwnWorkerJoinsOthersDropsQueuedAndRefusesNewTasks) {
  const int baseline = kosync::testing::liveWorkerThreads();
  Event destroyerStarted, pollerStarted, go, destroyReturned;
  std::atomic<bool> pollerReturned{false}, pollerReturnedBeforeDestroyEnded{false};
  std::atomic<int> refusal{0}, queuedByPoller{0};
  Job dropped{[](ThreadPoolContext*) {}};
  KoThreadPool* raw = nullptr;
  // Queues until destroy has begun; all it managed to queue must be dropped.
  Job poller{[&](ThreadPoolContext*) {
    pollerStarted.post();
    go.wait();
    eventually([&] {
      const int result = enqueue(raw, &dropped);
      if (result != 0) {
        refusal = result;
      } else {
        queuedByPoller.fetch_add(1);
      }
      return result != 0;
    });
    pollerReturned = true;
  }};
  Job destroyer{[&](ThreadPoolContext*) {
    destroyerStarted.post();
    go.wait();
    koTPDestroy(raw);
    pollerReturnedBeforeDestroyEnded = pollerReturned.load();
    destroyReturned.post();
  }};
  kotrace::CaptureSink log;
  Pool pool(2);
  raw = pool.get();
  ASSERT_EQ(enqueue(raw, &poller), 0);
  ASSERT_EQ(enqueue(raw, &destroyer), 0);
  ASSERT_TRUE(pollerStarted.wait());
  ASSERT_TRUE(destroyerStarted.wait());
  ASSERT_EQ(enqueue(raw, &dropped), 0);  // queued behind the limit
  pool.release();
  go.post();
  ASSERT_TRUE(destroyReturned.wait()) << "destroy from a pool's own worker did not return";
  // The detached destroyer thread still uses this test's objects until it exits.
  ASSERT_TRUE(eventually([&] { return kosync::testing::liveWorkerThreads() == baseline; }));
  EXPECT_TRUE(pollerReturnedBeforeDestroyEnded.load()) << "destroy did not join the other worker";
  EXPECT_EQ(refusal.load(), 1);
  EXPECT_EQ(dropped.runs.load(), 0) << "a queued task ran after destroy";
  const std::string line = "with " + std::to_string(1 + queuedByPoller.load()) + " queued tasks";
  EXPECT_TRUE(log.contains(line)) << "dropped count not logged: " << line;
}

TEST(KoThreadPool, RefusesBadArguments) {
  EXPECT_EQ(koTPCreate(nullptr), nullptr);
  Pool pool(0);
  ASSERT_NE(pool.get(), nullptr);
  EXPECT_EQ(koTPEnqueue(pool.get(), nullptr, 0), -1);
  ThreadPoolTask noDescriptor{nullptr, nullptr};
  EXPECT_EQ(koTPEnqueue(pool.get(), &noDescriptor, 0), -1);
  EXPECT_EQ(koTPEnqueue(nullptr, &noDescriptor, 0), -1);
  koTPDestroy(nullptr);
}

}  // namespace
