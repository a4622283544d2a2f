#pragma once
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// A point in time, in milliseconds since 1970-01-01 00:00:00 UTC. The fields and the texts
// are in local time. The layout { int64_t } is frozen.
class KO_API KobDate {
 public:
  int64_t msSinceEpoch = 0;

  KobDate() noexcept = default;
  explicit KobDate(int64_t ms) noexcept : msSinceEpoch(ms) {}

  static KobDate now() noexcept;

  int year() const noexcept;
  int month() const noexcept;  // 1-12
  int day() const noexcept;    // 1-31
  int hour() const noexcept;
  int minute() const noexcept;
  int second() const noexcept;
  int millisecond() const noexcept;

  // "YYYY-MM-DD HH:MM:SS.mmm" (23 characters) with milliseconds, else "YYYY-MM-DD HH:MM:SS".
  KobString asString(bool withMs) const;

  // Reads either form of asString as local time. False, and the date unchanged, for any
  // other text or a field out of range.
  bool assign(const KobString& text) noexcept;
  // Seconds since 1970 UTC, with a fraction; rounded to the millisecond. False, and the
  // date unchanged, when not finite or out of range.
  bool assign(double secondsSince1970) noexcept;
};
