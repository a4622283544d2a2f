#pragma once
#include <cstdint>

#include <kocore.h>

// A point on the monotonic clock, or a span between two: normalised, ms and us are
// always in [0, 999], so a value is sec + ms/1e3 + us/1e6.
struct NpStamp {
  int64_t sec;
  int32_t ms;
  int32_t us;
};

// Reads CLOCK_MONOTONIC: elapsed times never jump with the wall clock.
KO_API void np_stamp_current(NpStamp* out);

// out = later - earlier, normalised. A negative span has a negative sec (-1 us is
// {-1, 999, 999}).
KO_API void np_stamp_diff(const NpStamp* later, const NpStamp* earlier, NpStamp* out);

// Seconds since 1970 as local "YYYY-MM-DD HH:MM:SS". Returns 0; a time the calendar
// cannot hold gives 1000 + EOVERFLOW and a null text. `flags` is ignored.
KO_API int np_tix_write(int64_t t, int flags, KobString& out);
