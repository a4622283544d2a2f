#include <kosync/ko_event.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace {

// One mutex and condition variable serve every event: a wait on several events then needs
// no registration, and posts are rare enough that waking all waiters costs little.
std::mutex& eventMutex() {
  static std::mutex m;
  return m;
}

std::condition_variable& eventCondition() {
  static std::condition_variable cv;
  return cv;
}

using Clock = std::chrono::steady_clock;

// No deadline for a negative time, nor for one too far off to represent.
std::optional<Clock::time_point> deadlineAfter(int64_t ms) {
  if (ms < 0) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= room.count()) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

struct KoEvent {
  // Guarded by eventMutex().
  bool set = false;
};

KoEvent* koEventCreate(int) { return new (std::nothrow) KoEvent; }

int koEventPost(KoEvent* event, int) {
  if (!event) return -1;
  {
    std::lock_guard<std::mutex> guard(eventMutex());
    event->set = true;
  }
  eventCondition().notify_all();
  return 0;
}

int koEventClear(KoEvent* event) {
  if (!event) return -1;
  std::lock_guard<std::mutex> guard(eventMutex());
  event->set = false;
  return 0;
}

int koEventTest(KoEvent* event, int* flag) {
  if (flag) *flag = 0;
  if (!event) return -1;
  std::lock_guard<std::mutex> guard(eventMutex());
  if (flag) *flag = event->set ? 1 : 0;
  return event->set ? 0 : 1;
}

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
  auto lowestSet = [&]() -> int {
    for (int i = 0; i < count; ++i) {
      if (events[i]->set) return i;
    }
    return -1;
  };
  std::unique_lock<std::mutex> lock(eventMutex());
  int found = lowestSet();
  while (found < 0) {
    if (!deadline) {
      eventCondition().wait(lock);
    } else if (eventCondition().wait_until(lock, *deadline) == std::cv_status::timeout) {
      found = lowestSet();
      if (found < 0) return 1;
      break;
    }
    found = lowestSet();
  }
  if (index) *index = found;
  return 0;
}

void koEventDestroy(KoEvent* event) { delete event; }
