#pragma once
// The spin before a block, shared by events and pool workers. A blocked thread's wake-up
// costs tens of microseconds on a virtual machine whose idle CPUs halt, so a hand-off is
// best caught while still spinning; an idle thread must still cost nothing, so the spin is
// short and bounded, and shrinks where it keeps failing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kosync::detail {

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

  // Nothing to gain on one CPU: the thread that would end the spin cannot run meanwhile.
  int32_t current() const { return oneCpu() ? 0 : ns_.load(std::memory_order_relaxed); }

  // A wait that was over after `waitedNs`: grow when the spin caught it, or might have
  // with a longer one; shrink only when it was long. A blocked wait's length includes the
  // wake-up, which on a virtual machine with halted idle CPUs can take a hundred
  // microseconds: judged by that, a pair of threads that hand off to each other would
  // teach each other to block, each block making the next one look long.
  void learn(bool caughtSpinning, int64_t waitedNs) {
    const int32_t now = ns_.load(std::memory_order_relaxed);
    int32_t next = now;
    if (caughtSpinning || waitedNs < kLongWaitNs) {
      next = now >= kMaxNs / 2 ? kMaxNs : now * 2;
    } else {
      next = now / 2 < kMinNs ? kMinNs : now / 2;
    }
    if (next != now) ns_.store(next, std::memory_order_relaxed);
  }

 private:
  static bool oneCpu() {
    static const bool one = std::thread::hardware_concurrency() == 1;
    return one;
  }
  std::atomic<int32_t> ns_{kMaxNs};
};

// Spins until ready() or `budgetNs` (or the deadline, when sooner) has passed. True when
// ready() was seen.
template <typename Ready>
bool spinUntil(Ready&& ready, int32_t budgetNs, const Clock::time_point* deadline) {
  if (ready()) return true;
  if (budgetNs <= 0) return false;
  Clock::time_point end = Clock::now() + std::chrono::nanoseconds(budgetNs);
  if (deadline && *deadline < end) end = *deadline;
  for (unsigned i = 1;; ++i) {
    cpuRelax();
    if (ready()) return true;
    // The clock is read now and then only: a read costs as much as a few dozen pauses.
    if ((i & 15) == 0 && Clock::now() >= end) return ready();
  }
}

}  // namespace kosync::detail
