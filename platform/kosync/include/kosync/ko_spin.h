#pragma once
// The spin before a block, shared by events, pool workers and the node host's channel (not
// part of the umbrella header: it serves the platform libraries). A blocked thread's wake-up
// costs tens of microseconds on a virtual machine whose idle CPUs halt, so a hand-off is
// best caught while still spinning; an idle thread must still cost nothing, so the spin is
// short and bounded, and shrinks where it keeps failing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kosync::detail {

// Nothing to gain from a spin on one CPU: the thread that would end it cannot run meanwhile.
inline bool oneCpu() {
  static const bool one = std::thread::hardware_concurrency() == 1;
  return one;
}

using Clock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// A mutex for short critical sections that spins briefly before it blocks: a thread that
// blocks on one pays a wake-up that costs far more than the section it waited for, and in
// a hand-off both sides reach for the same mutex at about the same moment.
class SpinMutex {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      cpuRelax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 256;  // some microseconds
  std::mutex mutex_;
};

// How long to spin, learned per object (an event, a pool) from how its waits ended.
class SpinBudget {
 public:
  static constexpr int32_t kMaxNs = 200000;
  static constexpr int32_t kMinNs = 2000;
  // A wait this long had nothing to gain from spinning.
  static constexpr int64_t kLongWaitNs = 1000000;

  int32_t current() const { return oneCpu() ? 0 : ns_.load(std::memory_order_relaxed); }

  // A wait that was over after `waitedNs`: grow when the spin caught it, or might have
  // with a longer one; shrink only when it was long. A blocked wait's length includes the
  // wake-up, which on a virtual machine with halted idle CPUs can take a hundred
  // microseconds: judged by that, a pair of threads that hand off to each other would
  // teach each other to block, each block making the next one look long.
  // A spin ended early because other threads wanted its CPU (see spinUntil) shrinks it as
  // a long wait does: on a busy machine a spinner only delays them, and its partner.
  void learn(bool caughtSpinning, int64_t waitedNs, bool contended = false) {
    const int32_t now = ns_.load(std::memory_order_relaxed);
    int32_t next = now;
    if (!contended && (caughtSpinning || waitedNs < kLongWaitNs)) {
      next = now >= kMaxNs / 2 ? kMaxNs : now * 2;
    } else {
      next = now / 2 < kMinNs ? kMinNs : now / 2;
    }
    if (next != now) ns_.store(next, std::memory_order_relaxed);
  }

 private:
  std::atomic<int32_t> ns_{kMaxNs};
};

// A thread that has just woken a blocked one most often waits next for that thread's
// answer, which comes only after its wake-up: on a virtual machine whose idle CPUs halt,
// that takes hundreds of microseconds, longer than a spin short enough for idle waits. A
// wait that blocks there wakes late in turn, so that each wake-up makes the other side's
// next wait too long, and they chain. A wait that starts soon after this thread woke one
// spins for as long as a wake-up can take.
inline constexpr int32_t kAfterWakeNs = 2000000;
inline constexpr int64_t kAfterWakeWindowNs = 1000000;
inline thread_local Clock::time_point tWokeBlockedAt{};

inline void noteWokeBlocked() { tWokeBlockedAt = Clock::now(); }

// The spin of a wait starting now, from its object's budget; longer only where spinning
// has been paying (the budget is whole).
inline int32_t spinForWait(int32_t budgetNs) {
  if (budgetNs < SpinBudget::kMaxNs) return budgetNs;
  if (Clock::now() - tWokeBlockedAt < std::chrono::nanoseconds(kAfterWakeWindowNs)) return kAfterWakeNs;
  return budgetNs;
}

// The thread that ends a spin may have been woken onto the spinner's own CPU, where it
// waits behind the spin: the spinner offers the CPU this often. A yield that kept it away
// this long found the CPU wanted by others: the spin ends then, and says so.
inline constexpr int64_t kYieldEveryNs = 20000;
inline constexpr int64_t kContendedNs = 50000;

// A spin that found its CPU wanted by others tells every spin of the process, for this
// long, that the machine is busy: they stay short enough never to yield. On a busy machine
// a yield can keep the spinner away for milliseconds, long after its wait was over, and the
// spinner holds a CPU that others are waiting for. Waits on objects of their own (a run's
// first wait on a new event) would otherwise each learn it again.
inline constexpr int64_t kBusyForNs = 10000000;
inline std::atomic<int64_t> gBusyUntilNs{0};  // steady clock, nanoseconds since its epoch

inline int64_t sinceEpochNs(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// At most this many threads of the process spin at once, half the CPUs: a process with
// more threads waiting than that (many runs at once) would otherwise fill every CPU with
// spinners, and the threads they wait for would wait for a CPU. The others block at once.
inline int spinnerLimit() {
  static const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  return limit;
}
inline std::atomic<int> gSpinners{0};

// Spins until ready() or `budgetNs` (or the deadline, when sooner) has passed. True when
// ready() was seen; *contended (when given) is set when the spin ended for a busy CPU.
template <typename Ready>
bool spinUntil(Ready&& ready, int32_t budgetNs, const Clock::time_point* deadline, bool* contended = nullptr) {
  if (ready()) return true;
  if (budgetNs <= 0) return false;
  if (gSpinners.fetch_add(1, std::memory_order_relaxed) >= spinnerLimit()) {
    gSpinners.fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  struct Leave {
    ~Leave() { gSpinners.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  const Clock::time_point start = Clock::now();
  if (budgetNs > kYieldEveryNs && sinceEpochNs(start) < gBusyUntilNs.load(std::memory_order_relaxed)) {
    budgetNs = static_cast<int32_t>(kYieldEveryNs);
  }
  Clock::time_point end = start + std::chrono::nanoseconds(budgetNs);
  if (deadline && *deadline < end) end = *deadline;
  Clock::time_point nextYield = start + std::chrono::nanoseconds(kYieldEveryNs);
  for (unsigned i = 1;; ++i) {
    cpuRelax();
    if (ready()) return true;
    // The clock is read now and then only: a read costs as much as a few dozen pauses.
    if ((i & 15) != 0) continue;
    const Clock::time_point now = Clock::now();
    if (now >= end) return ready();
    if (now >= nextYield) {
      std::this_thread::yield();
      const Clock::time_point back = Clock::now();
      if (ready()) return true;
      if (back - now >= std::chrono::nanoseconds(kContendedNs)) {
        gBusyUntilNs.store(sinceEpochNs(back) + kBusyForNs, std::memory_order_relaxed);
        if (contended) *contended = true;
        return false;
      }
      nextYield = back + std::chrono::nanoseconds(kYieldEveryNs);
    }
  }
}

}  // namespace kosync::detail
