/*
 * Reads the monotonic clock, subtracts its stamps and formats calendar seconds as local text.
 * Monotonic stamps have an unspecified start, so they serve for differences and not as input to
 * np_tix_write.
 */
#include <koplat/np_stamp.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

namespace {

// Floor division: the remainder is always in [0, base).
void carry(int64_t* low, int64_t* high, int64_t base) {
  // C++ division truncates towards zero, so -1 with base 1000 gives q 0 and r -1; the step below
  // turns that into r 999 and a carry of -1.
  int64_t q = *low / base;
  int64_t r = *low % base;
  if (r < 0) {
    r += base;
    --q;
  }
  *low = r;
  *high += q;
}

}  // namespace

void np_stamp_current(NpStamp* out) {
  if (!out) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  out->sec = now.tv_sec;
  out->ms = static_cast<int32_t>(now.tv_nsec / 1000000);
  // 123456789 ns gives ms 123 and us 456; the last 789 ns are dropped.
  out->us = static_cast<int32_t>(now.tv_nsec / 1000 % 1000);
}

void np_stamp_diff(const NpStamp* later, const NpStamp* earlier, NpStamp* out) {
  if (!later || !earlier || !out) return;
  int64_t sec = later->sec - earlier->sec;
  int64_t ms = int64_t{later->ms} - earlier->ms;
  int64_t us = int64_t{later->us} - earlier->us;
  // Microseconds go first because their borrow changes ms. {5, 0, 0} minus {4, 999, 999} starts as
  // 1, -999, -999, becomes 1, -1000, 1 and ends as {0, 0, 1}.
  carry(&us, &ms, 1000);
  carry(&ms, &sec, 1000);
  out->sec = sec;
  out->ms = static_cast<int32_t>(ms);
  out->us = static_cast<int32_t>(us);
}

int np_tix_write(int64_t t, int /*flags*/, KobString& out) {
  out.setNull();
  const time_t when = static_cast<time_t>(t);
  tm local{};
  // The cast back catches a time_t too narrow for t; the year limits keep the text at four year
  // digits.
  if (static_cast<int64_t>(when) != t || !localtime_r(&when, &local) || local.tm_year + 1900 > 9999 ||
      local.tm_year + 1900 < 0)
    return 1000 + EOVERFLOW;
  char text[80];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  try {
    out = KobString(text);
  } catch (const std::bad_alloc&) {
    return 1000 + ENOMEM;
  }
  return 0;
}
