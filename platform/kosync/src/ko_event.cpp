#include <kosync/ko_event.h>
#include <kosync/ko_spin.h>
#include <kosync/testing.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

using kosync::detail::Clock;
using kosync::detail::SpinBudget;
using kosync::detail::SpinMutex;

namespace {

// No deadline for a negative time, nor for one too far off to represent.
std::optional<Clock::time_point> deadlineAfter(int64_t ms) {
  if (ms < 0) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= room.count()) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

// A thread blocked in koEventWait, on its stack. Posts wake it through its own condition
// variable, so that a post wakes the waiters of its event and nobody else.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  bool woken = false;
  // Posts that took this waiter off a list and are still waking it. The waiter leaves (and
  // its memory goes) only once they are done, so a post may wake it without holding the
  // event's mutex.
  std::atomic<int> wakersInFlight{0};
};

// One waiter's place in one event's list.
struct WaitLink {
  Waiter* waiter = nullptr;
  // Guarded by the event's mutex while listed; a post that takes the link off reads next
  // afterwards, which nobody changes until the waiter is done with its wakers.
  WaitLink* next = nullptr;
  WaitLink* prev = nullptr;
  bool listed = false;
};

}  // namespace

struct KoEvent {
  // Written under mutex by posts (so that destroy can wait for a post still running), read
  // anywhere; cleared without it.
  std::atomic<bool> set{false};
  SpinBudget spin;

  SpinMutex mutex;
  // Guarded by mutex.
  WaitLink* waiters = nullptr;
  int waiterCount = 0;

  // What the tests look at; relaxed.
  std::atomic<int64_t> spinCatches{0};
  std::atomic<int64_t> blocks{0};
  std::atomic<int64_t> wakeUps{0};
};

KoEvent* koEventCreate(int) { return new (std::nothrow) KoEvent; }

int koEventPost(KoEvent* event, int) {
  if (!event) return -1;
  WaitLink* taken = nullptr;
  {
    std::lock_guard<SpinMutex> guard(event->mutex);
    // Already set: whoever is listed registered after it was set and sees it by itself.
    if (event->set.exchange(true)) return 0;
    taken = event->waiters;
    event->waiters = nullptr;
    for (WaitLink* link = taken; link; link = link->next) {
      link->listed = false;
      link->waiter->wakersInFlight.fetch_add(1);
    }
    event->wakeUps.fetch_add(event->waiterCount, std::memory_order_relaxed);
    event->waiterCount = 0;
  }
  // Woken after the event's mutex is released: a woken waiter then never blocks on it.
  if (taken) kosync::detail::noteWokeBlocked();
  while (taken) {
    WaitLink* next = taken->next;  // read while the waiter must still wait for us
    Waiter* waiter = taken->waiter;
    {
      std::lock_guard<std::mutex> guard(waiter->mutex);
      waiter->woken = true;
    }
    waiter->wake.notify_one();
    waiter->wakersInFlight.fetch_sub(1);
    taken = next;
  }
  return 0;
}

int koEventClear(KoEvent* event) {
  if (!event) return -1;
  event->set.store(false);
  return 0;
}

int koEventTest(KoEvent* event, int* flag) {
  if (flag) *flag = 0;
  if (!event) return -1;
  const bool set = event->set.load();
  if (flag) *flag = set ? 1 : 0;
  return set ? 0 : 1;
}

namespace {

class Registration {
 public:
  Registration(int count, KoEvent** events, Waiter* waiter) : count_(count), events_(events) {
    if (count <= kInline) {
      links_ = inline_;
    } else {
      owned_.reset(new (std::nothrow) WaitLink[count]);
      links_ = owned_.get();
    }
    if (!links_) return;
    for (int i = 0; i < count_; ++i) links_[i].waiter = waiter;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  bool ok() const { return links_ != nullptr; }

  void add() {
    for (int i = 0; i < count_; ++i) {
      KoEvent* event = events_[i];
      WaitLink& link = links_[i];
      std::lock_guard<SpinMutex> guard(event->mutex);
      link.prev = nullptr;
      link.next = event->waiters;
      if (event->waiters) event->waiters->prev = &link;
      event->waiters = &link;
      link.listed = true;
      ++event->waiterCount;
    }
  }

  // Off every list a post has not taken it from.
  void remove() {
    for (int i = 0; i < count_; ++i) {
      KoEvent* event = events_[i];
      WaitLink& link = links_[i];
      std::lock_guard<SpinMutex> guard(event->mutex);
      if (!link.listed) continue;
      if (link.prev)
        link.prev->next = link.next;
      else
        event->waiters = link.next;
      if (link.next) link.next->prev = link.prev;
      link.listed = false;
      --event->waiterCount;
    }
  }

 private:
  static constexpr int kInline = 4;
  int count_;
  KoEvent** events_;
  WaitLink inline_[kInline];
  WaitLink* links_ = nullptr;
  std::unique_ptr<WaitLink[]> owned_;
};

}  // namespace

int koEventWait(int count, KoEvent** events, int, int64_t ms, int* index) {
  if (count < 0 || (count > 0 && !events)) return -1;
  for (int i = 0; i < count; ++i) {
    if (!events[i]) return -1;
  }
  const std::optional<Clock::time_point> deadline = deadlineAfter(ms);
  if (count == 0) {
    // Nothing could ever end a wait without a limit.
    if (!deadline) return -1;
    std::this_thread::sleep_until(*deadline);
    return 1;
  }
  int found = -1;
  auto anySet = [&]() {
    for (int i = 0; i < count; ++i) {
      if (events[i]->set.load()) {
        found = i;
        return true;
      }
    }
    return false;
  };
  auto give = [&](int result) {
    if (result == 0 && index) *index = found;
    return result;
  };
  if (anySet()) return give(0);
  if (ms == 0) return 1;

  // The first event learns how long spinning pays; the engine's waits have one event.
  KoEvent* learner = events[0];
  const Clock::time_point start = Clock::now();
  const Clock::time_point* spinDeadline = deadline ? &*deadline : nullptr;
  bool contended = false;
  if (kosync::detail::spinUntil(anySet, kosync::detail::spinForWait(learner->spin.current()), spinDeadline,
                                &contended)) {
    learner->spin.learn(true, 0);
    learner->spinCatches.fetch_add(1, std::memory_order_relaxed);
    return give(0);
  }
  auto waitedNs = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); };
  if (deadline && Clock::now() >= *deadline) {
    learner->spin.learn(false, waitedNs(), contended);
    return 1;
  }
  learner->blocks.fetch_add(1, std::memory_order_relaxed);

  Waiter waiter;
  Registration registration(count, events, &waiter);
  if (!registration.ok()) return -1;
  int result = 1;
  for (;;) {
    registration.add();
    // A post before the registration set its flag first: seen here. One after it finds us.
    if (!anySet()) {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      while (!waiter.woken) {
        if (!deadline) {
          waiter.wake.wait(lock);
        } else if (waiter.wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
          break;
        }
      }
    }
    registration.remove();
    // A waker is done with us within its notify's return, most often: pause a little
    // before giving up the CPU to it.
    for (int i = 0; waiter.wakersInFlight.load() != 0; ++i) {
      if (i < 256) {
        kosync::detail::cpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
    {
      // A waker still in flight above may have set it after the wait ended.
      std::lock_guard<std::mutex> guard(waiter.mutex);
      waiter.woken = false;
    }
    if (anySet()) {
      result = 0;
      break;
    }
    // Woken by a post that a clear undid before we looked: wait on, unless time is up.
    if (deadline && Clock::now() >= *deadline) break;
  }
  learner->spin.learn(false, waitedNs(), contended);
  return give(result);
}

void koEventDestroy(KoEvent* event) {
  if (!event) return;
  {
    // A post that set the event may still be unlocking; its waiter may already be here.
    std::lock_guard<SpinMutex> guard(event->mutex);
  }
  delete event;
}

kosync::testing::EventCounters kosync::testing::eventCounters(KoEvent* event) {
  EventCounters counters;
  if (!event) return counters;
  std::lock_guard<SpinMutex> guard(event->mutex);
  counters.waiters = event->waiterCount;
  counters.spinCatches = event->spinCatches.load(std::memory_order_relaxed);
  counters.blocks = event->blocks.load(std::memory_order_relaxed);
  counters.wakeUps = event->wakeUps.load(std::memory_order_relaxed);
  return counters;
}
