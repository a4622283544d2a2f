/*
 * Checks locks, events, atomics and thread pools by letting threads meet at events and then
 * comparing order, counts and return codes. A test wraps a Job in a heap record and queues it; a
 * pool worker frees the record, counts the run and calls the job's body, which reports back
 * through events and atomics. Waits that should succeed have a generous limit, so a lost wake-up
 * becomes a failure. Worker counts are compared with a baseline taken at the start of the test,
 * and the spin tests change counters shared by the whole process and put them back.
 */
#include <kosync.h>
#include <kosync/ko_spin.h>
#include <kosync/testing.h>

#include <kotrace/testing.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Long enough that only a bug runs into it; short enough that the bug fails, not hangs.
constexpr int64_t kLongMs = 10000;
// How long a "nothing happens" check looks.
constexpr int64_t kShortMs = 50;

// Owns one event that starts unset. It cannot be copied, since two owners would destroy the same
// event twice.
class Event {
 public:
  Event() : event_(koEventCreate(0)) {}
  ~Event() { koEventDestroy(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  KoEvent* get() { return event_; }
  void post() { koEventPost(event_, 1); }
  // True only when the event was set in time; a time-out (1) and a refused call (-1) both come out
  // as false. The event stays set afterwards until someone clears it.
  bool wait(int64_t ms = kLongMs) { return koEventWait(1, &event_, 1, ms, nullptr) == 0; }

 private:
  KoEvent* event_;
};

// Polls for conditions no event can report (a thread's exit), with a bound.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  // The condition is tested before the deadline, so it is tried at least once and once more after
  // each sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A wait on no events serves as a sleep of one millisecond.
    koEventWait(0, nullptr, 0, 1, nullptr);
  }
  return true;
}

// A task body owned by the test, so that a dropped task leaves nothing behind but its record.
struct Job {
  std::function<void(ThreadPoolContext*)> body;
  // Raised before the body runs, so 0 means that no worker ever picked the job up.
  std::atomic<int> runs{0};
};

// Reads the job out of the record before freeing it, and frees it before the body, which may block
// for long or even destroy the pool. The job itself stays the test's property.
void runJob(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  Job* job = static_cast<Job*>(task->data);
  std::free(task);
  job->runs.fetch_add(1);
  job->body(context);
}

const ThreadPoolTaskDescriptor kJobDescriptor{0, runJob};

// Allocates a fresh record for each call, so one Job can be queued many times. Once the pool
// accepts it the record is no longer ours, and a worker may already have freed it; only after a
// refusal is it freed here.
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
    // Only the second entry varies between tests: 1, 2, 3 or 8 caps the tasks holding a slot, 0
    // sets no cap.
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
    // Clearing the member turns the destructor into a no-op, so from here on the caller must
    // destroy the pool, exactly once.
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
    // With the hold taken above, this makes two, and the next line a third. Two are given back by
    // the end of the block, so one hold remains for the checks below.
    KoLockGuard again(lock);  // re-entry must not deadlock
    EXPECT_EQ(koLockGet(lock, 1, 1), 0);
    EXPECT_EQ(koLockRelease(lock), 0);
  }

  Event taken, mayRelease;
  std::atomic<int> foreignRelease{0};
  std::thread other([&] {
    // This thread holds nothing yet, so the answer must be -1 and the main thread's hold must
    // survive. The result is kept and checked after the join.
    foreignRelease = koLockRelease(lock);  // not its lock to give back
    koLockGet(lock, 1, 1);
    taken.post();
    // Keeps the lock with this thread while the main thread tries its own foreign release.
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
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Two guards, so that each round also nests. Both must be undone before another thread
        // gets in; 4 threads times 2000 rounds give the 8000 below.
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
  // The return value and the flag run opposite ways: unset is 1 with flag 0, set is 0 with flag 1.
  // The flag starts at -1 to show that the call writes it.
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
  // The columns are: first set, second set, time limit, expected result, expected index. The row
  // {false, true, 20, 0, 1} needs just one of the two events; with both set the lower index wins.
  // A limit of -1 waits without end, and 0 only looks.
  const Case cases[] = {
      {false, false, 20, 1, -7}, {false, true, 20, 0, 1}, {true, false, 20, 0, 0},  {true, true, 20, 0, 0},
      {false, true, -1, 0, 1},   {true, true, 0, 0, 0},   {false, false, 0, 1, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << c.second << " ms " << c.ms);
    Event a, b;
    if (c.first) a.post();
    if (c.second) b.post();
    KoEvent* events[2] = {a.get(), b.get()};
    // A value no wait can give, so that the time-out rows prove the index is left untouched.
    int index = -7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(koEventWait(2, events, 0, c.ms, &index), c.result);
    EXPECT_EQ(index, c.index);
    if (c.result == 1) {
      // A time-out may come late on a loaded machine but not early, so only the lower bound is
      // checked.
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
    // Posted just before the wait begins, so the post of b may land shortly before it or during
    // it. Either way the wait must return index 1.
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
  // With no events a limited wait is a plain sleep that ends as a time-out; other tests here use
  // it as their pause.
  EXPECT_EQ(koEventWait(0, nullptr, 0, 15, nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  // Nothing could end it: refused rather than hanging.
  EXPECT_EQ(koEventWait(0, nullptr, 0, -1, nullptr), -1);
  // A null entry in the array and a null array with a count of 1 are both refused, even with a
  // limit of 0.
  KoEvent* none[1] = {nullptr};
  EXPECT_EQ(koEventWait(1, none, 1, 0, nullptr), -1);
  EXPECT_EQ(koEventWait(1, nullptr, 1, 0, nullptr), -1);
}

// ---- atomics ----

TEST(KoAtom, OperationsGiveNewValueAndSetSwapsOnlyOnMatch) {
  KoAtom word;
  ASSERT_EQ(koAtomInit(&word, 5), 0);
  EXPECT_EQ(koAtomGet(&word), 5);
  // The arguments are the expected and the new value: 0 means swapped, 1 means the word held
  // something else. Here the word is 5, so expecting 4 fails and expecting 5 below stores 7.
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
  // Passing the largest value wraps to the smallest, and the step back wraps again.
  EXPECT_EQ(koAtomAdd(&edge), INT32_MIN);
  EXPECT_EQ(koAtomSub(&edge), INT32_MAX);
}

TEST(KoAtom, CompareAndSetLoopsAndAddsAgreeUnderContention) {
  KoAtom counter, casCounter;
  koAtomInit(&counter, 0);
  koAtomInit(&casCounter, 0);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Up, down and up again adds one per round, so 4 threads times 5000 rounds give 20000. A
        // lost step in either direction would show in the total.
        koAtomAdd(&counter);
        koAtomSub(&counter);
        koAtomAdd(&counter);
        int32_t seen;
        // If another thread changed the word between the read and the set, the set fails and the
        // loop starts again from the new value. Each round thus adds exactly one.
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
  // The first two flags start at the failing value, so they pass only if the first task really got
  // as far as setting them.
  std::atomic<bool> startedEarly{true}, startedAfterDone{false}, finished{false};
  std::thread::id firstThread, secondThread;
  Job second{[&](ThreadPoolContext* context) {
    secondThread = std::this_thread::get_id();
    secondStarted.post();
    context->taskDone();
  }};
  // Filled in once the pool exists. The pool has to be declared after the jobs, yet the first job
  // needs it, so the lambda reads this variable when it runs.
  KoThreadPool* raw = nullptr;
  // Queued from the running task's own thread, as a run started by a completion callback is.
  Job first{[&](ThreadPoolContext* context) {
    firstThread = std::this_thread::get_id();
    if (enqueue(raw, &second) != 0) return;
    // Expected to time out: the running task has not called taskDone, so it still has the single
    // slot.
    startedEarly = secondStarted.wait(kShortMs);
    context->taskDone();
    // The slot is free now but this thread is still occupied, so the second task can start only on
    // another thread. That is why the two ids must differ.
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

// All tasks stop at a shared gate, so exactly as many as the limit can have started before it
// opens. The rest then follow as slots come free.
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
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // the value is stored or another thread has stored one at least as high.
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
      if (started.fetch_add(1) + 1 == static_cast<int>(limit)) limitReached.post();
      // The event stays set after one post, so it frees the tasks waiting here and lets the later
      // ones pass straight through.
      gate.wait();
      // Must come before taskDone. With a limit of 1 the next task could otherwise start and count
      // 2 while this one is still included.
      inFlight.fetch_sub(1);
      context->taskDone();
      if (done.fetch_add(1) + 1 == kTasks) allDone.post();
    };
  }
  Pool pool(limit);
  for (Job& job : jobs) ASSERT_EQ(enqueue(pool.get(), &job), 0);
  ASSERT_TRUE(limitReached.wait());
  // Gives a task beyond the limit time to show up before the count is taken.
  koEventWait(0, nullptr, 0, kShortMs, nullptr);
  EXPECT_EQ(started.load(), static_cast<int>(limit)) << "more tasks started than the limit allows";
  gate.post();
  ASSERT_TRUE(allDone.wait());
  EXPECT_EQ(maxInFlight.load(), static_cast<int>(limit));
  // With several slots, tasks that start in order may still reach the mutex in another order, so
  // the sequence is checked only for one at a time.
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
  // One job queued 32 times: each queueing has its own record, but they share this body and its
  // counters.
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
    // The inner block destroys the pool before the baseline is checked again at the end.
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
  // Returns without calling taskDone. With a limit of 1, the next job can run only if the return
  // itself gives the slot back.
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
  // Both blocked jobs are queued and the gate is shut, so a slot freed twice would show here as 2.
  EXPECT_EQ(started.load(), 1);
  gate.post();
  EXPECT_TRUE(bothDone.wait());
}

// The poller and the destroyer fill both slots, and a third task waits behind them. Once go is
// posted, one worker destroys the pool while the other keeps queuing until it is refused. Destroy
// must wait for the poller but not for the thread it runs on itself.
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
        // The first refusal ends the loop, so this holds the pool's answer once destroy has begun.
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
    // Read right after destroy returns: if the poller was joined, its flag is already set.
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
  // Has to happen before go is posted, since the destroyer job takes over destroying the pool and
  // the wrapper must not do it a second time.
  pool.release();
  go.post();
  ASSERT_TRUE(destroyReturned.wait()) << "destroy from a pool's own worker did not return";
  // The detached destroyer thread still uses this test's objects until it exits.
  ASSERT_TRUE(eventually([&] { return kosync::testing::liveWorkerThreads() == baseline; }));
  EXPECT_TRUE(pollerReturnedBeforeDestroyEnded.load()) << "destroy did not join the other worker";
  EXPECT_EQ(refusal.load(), 1);
  EXPECT_EQ(dropped.runs.load(), 0) << "a queued task ran after destroy";
  // One task was queued by the test itself and the rest by the poller: if that managed 4, the line
  // must read "with 5 queued tasks".
  const std::string line = "with " + std::to_string(1 + queuedByPoller.load()) + " queued tasks";
  EXPECT_TRUE(log.contains(line)) << "dropped count not logged: " << line;
}

TEST(KoThreadPool, RefusesBadArguments) {
  EXPECT_EQ(koTPCreate(nullptr), nullptr);
  Pool pool(0);
  ASSERT_NE(pool.get(), nullptr);
  EXPECT_EQ(koTPEnqueue(pool.get(), nullptr, 0), -1);
  // Lives on the stack, so the pool must refuse it without keeping or freeing it.
  ThreadPoolTask noDescriptor{nullptr, nullptr};
  EXPECT_EQ(koTPEnqueue(pool.get(), &noDescriptor, 0), -1);
  EXPECT_EQ(koTPEnqueue(nullptr, &noDescriptor, 0), -1);
  koTPDestroy(nullptr);
}

// ---- spinning before blocking ----

// A pause of one of three kinds, so that a hand-off is caught while spinning, just after
// the spin ends, or only once the waiter blocks (the spin never lasts 200 µs).
void pause(std::minstd_rand& random) {
  // One call in eight sleeps, two in eight spin for 0 to 59 microseconds, and five in eight go on
  // at once.
  switch (random() % 8) {
    case 0:
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      break;
    case 1:
    case 2: {
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 60);
      while (std::chrono::steady_clock::now() < end) {
      }
      break;
    }
    default:
      break;
  }
}

// A chain of tasks hopping across pools, each queuing the next before or after its
// taskDone; the last one posts done.
struct Hop {
  std::vector<KoThreadPool*>* pools;
  // Hops of this chain still to run, shared by all of them. Like the other pointers it belongs to
  // the test, which must keep it alive until the chain has ended.
  std::atomic<int>* left;
  KoEvent* done;
  std::atomic<int>* refused;
  // Passed on from hop to hop, so the pauses and choices of a chain follow from its first seed and
  // only the timing varies.
  unsigned seed;
};

// Declared ahead because the three need one another: the descriptor names runHop, queueHop uses
// the descriptor, and runHop calls queueHop.
void runHop(ThreadPoolTask* task, void*, ThreadPoolContext* context);
const ThreadPoolTaskDescriptor kHopDescriptor{0, runHop};

// Queues a heap copy of the hop on the pool picked by the remainder. If accepted, record and copy
// belong to runHop. If refused, both are freed here and done is posted, so that the test ends its
// wait at once and finds the reason in the refused count.
bool queueHop(const Hop& hop, size_t pool) {
  auto* task = static_cast<ThreadPoolTask*>(std::malloc(sizeof(ThreadPoolTask)));
  task->descriptor = &kHopDescriptor;
  task->data = new Hop(hop);
  if (koTPEnqueue((*hop.pools)[pool % hop.pools->size()], task, 0) == 0) return true;
  delete static_cast<Hop*>(task->data);
  std::free(task);
  hop.refused->fetch_add(1);
  koEventPost(hop.done, 0);
  return false;
}

void runHop(ThreadPoolTask* task, void*, ThreadPoolContext* context) {
  std::unique_ptr<Hop> hop(static_cast<Hop*>(task->data));
  std::free(task);
  std::minstd_rand random(hop->seed);
  // Drawn from the old seed, so the next hop makes other choices than this one.
  hop->seed = static_cast<unsigned>(random());
  pause(random);
  // fetch_sub gives the value before the subtraction, so 1 marks the last hop: of 600, the first
  // 599 queue a successor and the last one posts done.
  if (hop->left->fetch_sub(1) == 1) {
    context->taskDone();
    koEventPost(hop->done, 0);
    return;
  }
  // Queuing before taskDone means this task still holds its slot, so a successor on the same pool
  // with a limit of 1 must wait for it. Queuing afterwards finds the slot already given up.
  const bool afterDone = random() % 2 == 0;
  if (afterDone) context->taskDone();
  queueHop(*hop, random());
  if (!afterDone) context->taskDone();
}

TEST(KoSpin, NoWakeUpIsLostUnderManyShortHandOffsOnPoolsAndEventsAtOnce) {
  constexpr int kRoundTrips = 600;
  constexpr int kPairs = 4;
  constexpr int kChains = 3;
  constexpr int kHops = 600;

  std::atomic<int> timedOut{0}, refused{0};
  std::vector<std::unique_ptr<Event>> events;
  events.reserve(2 * kPairs + kChains);
  // Events 0 to 7 belong to the four pairs, two each, and 8 to 10 to the three chains.
  for (int i = 0; i < 2 * kPairs + kChains; ++i) events.push_back(std::make_unique<Event>());
  std::vector<std::unique_ptr<Pool>> owned;
  std::vector<KoThreadPool*> pools;
  for (uint32_t limit : {1u, 2u, 0u}) {
    owned.push_back(std::make_unique<Pool>(limit));
    pools.push_back(owned.back()->get());
  }

  // Event ping-pong: each side waits for the other's post, clears it and answers.
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    KoEvent* there = events[2 * static_cast<size_t>(p)]->get();
    KoEvent* back = events[2 * static_cast<size_t>(p) + 1]->get();
    // The starting side posts and then waits, the other waits and then posts, so exactly one post
    // is under way per pair. A side that times out stops, which soon leaves its partner without an
    // answer as well.
    auto side = [&timedOut](KoEvent* mine, KoEvent* theirs, bool starts, unsigned seed) {
      std::minstd_rand random(seed);
      for (int i = 0; i < kRoundTrips; ++i) {
        if (starts) koEventPost(theirs, 0);
        if (koEventWait(1, &mine, 1, kLongMs, nullptr) != 0) {
          timedOut.fetch_add(1);
          return;
        }
        // Cleared before the answer goes out. Afterwards the partner may post again at once, and a
        // late clear would wipe out that new post.
        koEventClear(mine);
        pause(random);
        if (!starts) koEventPost(theirs, 0);
      }
    };
    threads.emplace_back(side, back, there, true, 11u * p + 1);
    threads.emplace_back(side, there, back, false, 11u * p + 2);
  }
  // Chains of pool hand-offs, side by side with the ping-pong.
  std::vector<std::atomic<int>> left(kChains);
  for (int c = 0; c < kChains; ++c) {
    // Set before the first hop is queued, as that hop may count it down immediately.
    left[c] = kHops;
    // Chain 0 starts on the pool with limit 1, chain 1 on the one with limit 2 and chain 2 on the
    // unlimited one.
    ASSERT_TRUE(queueHop(Hop{&pools, &left[c], events[2 * kPairs + c]->get(), &refused, 7u * c + 3}, c));
  }
  for (int c = 0; c < kChains; ++c) {
    EXPECT_TRUE(events[2 * kPairs + c]->wait()) << "chain " << c << " lost a hand-off";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(timedOut.load(), 0) << "a posted event was not seen by its waiter";
  EXPECT_EQ(refused.load(), 0);
  for (int c = 0; c < kChains; ++c) EXPECT_EQ(left[c].load(), 0);
  // Only the events of the pairs are counted. At least one of their waits must have outlasted its
  // spin, so that both ways of being woken were in use.
  int64_t blocks = 0;
  for (int i = 0; i < 2 * kPairs; ++i) blocks += kosync::testing::eventCounters(events[i]->get()).blocks;
  EXPECT_GT(blocks, 0) << "no wait went on to block: the test missed half of what it is for";
}

// Pins the calling thread to one CPU for its lifetime; false where the system refuses.
bool pinTo(int cpu) {
  // The mask holds just this CPU, and a first argument of 0 means the calling thread. Threads
  // started later by that thread inherit the mask.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(KoSpin, ASpinWhoseCpuAnotherThreadWantsEndsEarlyAndSaysSo) {
  // The CPU the test runs on at this moment, so one it is allowed to use.
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> busyUp{false}, stop{false}, pinned{true};
  // The pinning is done on a thread of its own, so the test's main thread keeps its full choice of
  // CPUs for later tests.
  std::thread spinner([&] {
    if (!pinTo(cpu)) {
      pinned = false;
      return;
    }
    // A thread that wants the CPU as long as it may have it, on the spinner's own CPU.
    std::thread busy([&] {
      if (!pinTo(cpu)) pinned = false;
      busyUp = true;
      while (!stop.load()) {
      }
    });
    while (!busyUp.load()) std::this_thread::yield();
    kosync::detail::gBusyUntilNs.store(0);  // an earlier test may have found the machine busy
    bool contended = false;
    const auto start = std::chrono::steady_clock::now();
    // The condition never comes true and the budget is two seconds in nanoseconds, so a return
    // within one second can only be an early end.
    const bool caught = kosync::detail::spinUntil([] { return false; }, 2000000000, nullptr, &contended);
    const auto spun = std::chrono::steady_clock::now() - start;
    // Must precede the join, as the busy thread loops until it sees this flag.
    stop = true;
    busy.join();
    EXPECT_FALSE(caught);
    EXPECT_TRUE(contended);
    EXPECT_LT(spun, std::chrono::seconds(1)) << "the spin held the CPU for its whole budget";
  });
  spinner.join();
  if (!pinned.load()) GTEST_SKIP() << "threads cannot be pinned here";
}

// Once a spin has found the machine busy, or while as many threads spin as the limit
// allows, a long spin ends at once (at most one stretch between yields), without yielding
// and without saying the CPU was wanted.
TEST(KoSpin, ASpinIsCutShortWhileTheMachineIsBusyOrEnoughThreadsSpin) {
  namespace detail = kosync::detail;
  // Asks for a two-second spin on a condition that stays false and returns the time it really
  // took. The callers compare that with one second.
  const auto spinLong = [] {
    bool contended = false;
    const auto start = std::chrono::steady_clock::now();
    const bool caught = detail::spinUntil([] { return false; }, 2000000000, nullptr, &contended);
    EXPECT_FALSE(caught);
    EXPECT_FALSE(contended);
    return std::chrono::steady_clock::now() - start;
  };
  // Marks the machine as busy for the next minute, far longer than the spin asked for, so the mark
  // cannot run out during the check.
  detail::gBusyUntilNs.store(detail::sinceEpochNs(std::chrono::steady_clock::now()) + 60'000'000'000);
  EXPECT_LT(spinLong(), std::chrono::seconds(1)) << "a busy machine still got a long spin";
  // Taken back so that the second half depends on the number of spinners alone.
  detail::gBusyUntilNs.store(0);

  // Adding the whole limit leaves no room for one more spinner, whatever the count was before. The
  // old value is kept to show that the refused spin took its own count back.
  const int before = detail::gSpinners.fetch_add(detail::spinnerLimit());
  EXPECT_LT(spinLong(), std::chrono::seconds(1)) << "a spin beyond the limit went ahead";
  detail::gSpinners.fetch_sub(detail::spinnerLimit());
  EXPECT_EQ(detail::gSpinners.load(), before) << "a refused spin left its count behind";
}

TEST(KoSpin, PostWakesOnlyTheWaitersOfItsOwnEvent) {
  constexpr int kWaiters = 3;
  Event mine, theirs, other;
  std::atomic<int> mineReturned{0}, theirsReturned{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (!mine.wait()) failed.fetch_add(1);
      mineReturned.fetch_add(1);
    });
    threads.emplace_back([&] {
      // These waiters register with two events, but only the second is ever posted, so the
      // expected index is 1.
      KoEvent* events[2] = {other.get(), theirs.get()};
      int index = -1;
      if (koEventWait(2, events, 0, kLongMs, &index) != 0 || index != 1) failed.fetch_add(1);
      theirsReturned.fetch_add(1);
    });
  }
  // Everybody must be registered before the first post. A waiter arriving later would find the
  // event already set and return without being woken, and the wake-up counts would fall short.
  ASSERT_TRUE(eventually([&] {
    return kosync::testing::eventCounters(mine.get()).waiters == kWaiters &&
           kosync::testing::eventCounters(theirs.get()).waiters == kWaiters;
  }));
  mine.post();
  ASSERT_TRUE(eventually([&] { return mineReturned.load() == kWaiters; }));
  // Time for a wrongly woken waiter to show itself before the counters are read.
  koEventWait(0, nullptr, 0, kShortMs, nullptr);
  const kosync::testing::EventCounters untouched = kosync::testing::eventCounters(theirs.get());
  EXPECT_EQ(theirsReturned.load(), 0);
  EXPECT_EQ(untouched.waiters, kWaiters) << "a post of another event took its waiters off";
  EXPECT_EQ(untouched.wakeUps, 0);
  EXPECT_EQ(kosync::testing::eventCounters(mine.get()).wakeUps, kWaiters);
  EXPECT_EQ(kosync::testing::eventCounters(other.get()).wakeUps, 0);

  theirs.post();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(kosync::testing::eventCounters(theirs.get()).wakeUps, kWaiters);
  // The waiters were woken through their other event, so each must also have removed itself from
  // this one, which was never posted.
  EXPECT_EQ(kosync::testing::eventCounters(other.get()).waiters, 0) << "a woken waiter left a registration behind";
}

TEST(KoSpin, CancelDuringTheSpinEndsTheWaitAndShortTimeOutsStillExpire) {
  constexpr int kAttempts = 200;
  Event work, cancel;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kAttempts; ++i) {
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      KoEvent* events[2] = {work.get(), cancel.get()};
      int index = -1;
      waiting = true;
      // Work is never posted, so a correct wait can end only through cancel, at index 1.
      if (koEventWait(2, events, 0, kLongMs, &index) != 0 || index != 1) wrong.fetch_add(1);
    });
    while (!waiting.load()) std::this_thread::yield();
    cancel.post();  // most often while the waiter still spins
    // Joined before the clear below, since clearing first could take the event away before the
    // waiter has seen it. Without the clear, the next round's wait would return at once.
    waiter.join();
    koEventClear(cancel.get());
  }
  EXPECT_EQ(wrong.load(), 0);

  struct Case {
    int64_t ms;
  };
  for (const Case& c : {Case{1}, Case{2}, Case{5}}) {
    SCOPED_TRACE(c.ms);
    const auto start = std::chrono::steady_clock::now();
    // The temporary array lives until the end of the whole expression, so its pointer holds for
    // the duration of the call.
    EXPECT_EQ(koEventWait(1, std::array<KoEvent*, 1>{work.get()}.data(), 1, c.ms, nullptr), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.ms));
  }
}

TEST(KoSpin, DestroyEndsWorkersThatSpinOrSleepIdle) {
  const int baseline = kosync::testing::liveWorkerThreads();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Event ran, destroyed;
    Job job{[&](ThreadPoolContext* context) {
      context->taskDone();
      ran.post();
    }};
    // Even rounds use a pool with a limit of 1, odd rounds an unlimited one.
    Pool pool(i % 2 == 0 ? 1 : 0);
    ASSERT_EQ(enqueue(pool.get(), &job), 0);
    ASSERT_TRUE(ran.wait());
    // Right away the worker is still spinning; every eighth time it has gone to sleep.
    if (i % 8 == 7) koEventWait(0, nullptr, 0, 2, nullptr);
    KoThreadPool* raw = pool.release();
    // Destroy runs on a thread of its own so that a hang there turns into a failed wait here. In
    // that case the thread is detached, because joining it would hang the test too.
    std::thread destroyer([&] {
      koTPDestroy(raw);
      destroyed.post();
    });
    if (!destroyed.wait()) {
      destroyer.detach();
      FAIL() << "destroy did not end an idle worker";
    }
    destroyer.join();
  }
  EXPECT_EQ(kosync::testing::liveWorkerThreads(), baseline);
}

// ---- threads of a limited pool ----

TEST(KoThreadPool, PoolFedFasterThanItDrainsKeepsAtMostOneThreadOverItsLimit) {
  constexpr int kTasks = 10000;
  constexpr uint32_t kLimit = 8;
  Event allDone;
  std::atomic<int> done{0};
  // Work on both sides of taskDone, so that returning tasks overlap the next starts.
  Job job{[&](ThreadPoolContext* context) {
    std::this_thread::yield();
    context->taskDone();
    std::this_thread::yield();
    if (done.fetch_add(1) + 1 == kTasks) allDone.post();
  }};
  Pool pool(kLimit);
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(enqueue(pool.get(), &job), 0);
  ASSERT_TRUE(allDone.wait());
  const kosync::testing::PoolCounters counters = kosync::testing::poolCounters(pool.get());
  // After the last task has reported, none may be lost or left in the queue: 10000 started, 0
  // waiting.
  EXPECT_EQ(counters.started, kTasks);
  EXPECT_EQ(counters.queued, 0);
  // At most 9 threads for a limit of 8: the extra one covers tasks that have given up their slot
  // but are still on their way back.
  EXPECT_LE(counters.peakThreads, static_cast<int>(kLimit) + 1);
  EXPECT_GE(counters.peakThreads, 1);
  EXPECT_EQ(counters.threads, counters.peakThreads) << "threads stay until destroy";
}

// The next task may be left to a returning task's thread, which is usually back first; one
// that does not come back must not hold it while another thread sleeps idle.
TEST(KoThreadPool, QueuedTaskStartsOnASleepingThreadWhileTheReturningOneStaysBusy) {
  Pool pool(1);
  KoThreadPool* raw = pool.get();
  Event secondStarted, bothIdle, gate, returningStarted, nextStarted;
  // Two threads, both idle and asleep.
  Job second{[&](ThreadPoolContext* context) {
    secondStarted.post();
    context->taskDone();
  }};
  // Gives up its slot, then stays busy until the second job has started. That forces the pool to
  // make a second thread, and both end up idle.
  Job first{[&](ThreadPoolContext* context) {
    context->taskDone();
    if (enqueue(raw, &second) == 0) secondStarted.wait();
  }};
  ASSERT_EQ(enqueue(raw, &first), 0);
  ASSERT_TRUE(secondStarted.wait());
  ASSERT_TRUE(eventually([&] { return kosync::testing::poolCounters(raw).idle == 2; }));
  // A short pause beyond being idle, so that both threads have stopped spinning and are asleep.
  koEventWait(0, nullptr, 0, 5, nullptr);

  // Frees the slot but keeps its thread at the gate, so the next task is allowed to run and must
  // do so on the other, sleeping thread.
  Job returning{[&](ThreadPoolContext* context) {
    context->taskDone();
    returningStarted.post();
    gate.wait();
  }};
  Job next{[&](ThreadPoolContext* context) {
    nextStarted.post();
    context->taskDone();
  }};
  ASSERT_EQ(enqueue(raw, &returning), 0);
  ASSERT_TRUE(returningStarted.wait());
  ASSERT_EQ(enqueue(raw, &next), 0);
  EXPECT_TRUE(nextStarted.wait()) << "the task waited for a thread still busy after taskDone";
  gate.post();
  ASSERT_TRUE(eventually([&] { return kosync::testing::poolCounters(raw).idle == 2; }));
  // Still 2: the sleeping thread was used and no third one was made.
  EXPECT_EQ(kosync::testing::poolCounters(raw).peakThreads, 2);
}

// A completion callback starts the next run and waits for it to start, and its thread
// stays busy while the next run's callback does the same: each needs a thread of its own.
TEST(KoThreadPool, TasksQueuedAfterTaskDoneStartEvenWhileEveryThreadIsStillReturning) {
  // Five jobs, 0 to 4. Each of the first four occupies its thread until release, so the deepest
  // one needs a fifth thread although the limit is 1.
  constexpr int kDepth = 4;
  Pool pool(1);
  KoThreadPool* raw = pool.get();
  std::vector<std::unique_ptr<Event>> started;
  for (int i = 0; i <= kDepth; ++i) started.push_back(std::make_unique<Event>());
  Event release;
  std::atomic<int> failures{0};
  // Sized once and never grown: the jobs are queued by address, and an atomic member cannot be
  // moved.
  std::vector<Job> jobs(kDepth + 1);
  for (int i = 0; i <= kDepth; ++i) {
    jobs[i].body = [&, i](ThreadPoolContext* context) {
      started[i]->post();
      context->taskDone();
      if (i == kDepth) return;
      // Waits for the next job to start while its own thread is still taken, so each level depends
      // on the pool finding one more thread.
      if (enqueue(raw, &jobs[i + 1]) != 0 || !started[i + 1]->wait()) failures.fetch_add(1);
      // Still returning: held until the deepest one has started.
      if (!release.wait()) failures.fetch_add(1);
    };
  }
  ASSERT_EQ(enqueue(raw, &jobs[0]), 0);
  EXPECT_TRUE(started[kDepth]->wait()) << "a task queued after taskDone found no thread";
  // One post frees all four held jobs, as the event stays set.
  release.post();
  // Once all threads are idle, every body has returned and the failure count is final.
  ASSERT_TRUE(eventually(
      [&] { return kosync::testing::poolCounters(raw).idle == kosync::testing::poolCounters(raw).threads; }));
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
