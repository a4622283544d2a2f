/*
 * Converts the milliseconds since the epoch in msSinceEpoch to local calendar fields and text, and
 * parses text or seconds back into them. The field getters and asString go through localFields,
 * which applies the time zone of the process, except that milliseconds come straight from the
 * number. The same date can therefore print differently in another zone. Both assign methods leave
 * the old value in place when they return false.
 */
#include <kocore/kob_date.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

// Rounds down where C++ division rounds toward zero: -1500 / 1000 gives -1, this gives -2. Times
// before 1970 need that to land in the right second.
int64_t floorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// The local broken-down time of the whole second; all fields 0 when the system cannot
// represent it.
struct tm localFields(int64_t ms) noexcept {
  struct tm out {};
  const time_t seconds = static_cast<time_t>(floorDiv(ms, 1000));
  // Real days start at 1, so tm_mday 0 marks a time that could not be converted. The year, month
  // and asString test for it.
  if (!localtime_r(&seconds, &out)) out = {};
  return out;
}

// The caller must make sure that pos + count lies within the text. Signs and blanks are refused,
// and out is written only on success.
bool readDigits(std::string_view text, size_t pos, size_t count, int& out) noexcept {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year by the 400 rule, while 1900
// is not.
int daysInMonth(int year, int month) noexcept {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

KobDate KobDate::now() noexcept {
  using namespace std::chrono;
  return KobDate(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int KobDate::year() const noexcept {
  const struct tm t = localFields(msSinceEpoch);
  // tm_year counts from 1900, so without this test a failed conversion would read as the year 1900
  // instead of 0.
  return t.tm_mday == 0 ? 0 : t.tm_year + 1900;
}
int KobDate::month() const noexcept {
  const struct tm t = localFields(msSinceEpoch);
  return t.tm_mday == 0 ? 0 : t.tm_mon + 1;
}
int KobDate::day() const noexcept { return localFields(msSinceEpoch).tm_mday; }
int KobDate::hour() const noexcept { return localFields(msSinceEpoch).tm_hour; }
int KobDate::minute() const noexcept { return localFields(msSinceEpoch).tm_min; }
int KobDate::second() const noexcept { return localFields(msSinceEpoch).tm_sec; }
// Stays within 0 to 999 before 1970 too: for -1 the floor is -1 second, and -1 + 1000 gives 999.
int KobDate::millisecond() const noexcept {
  return static_cast<int>(msSinceEpoch - floorDiv(msSinceEpoch, 1000) * 1000);
}

KobString KobDate::asString(bool withMs) const {
  const struct tm t = localFields(msSinceEpoch);
  const bool valid = t.tm_mday != 0;
  const int y = valid ? t.tm_year + 1900 : 0;
  const int mo = valid ? t.tm_mon + 1 : 0;
  // Such years do not fit the four fixed places of the template below, so they take the printf
  // route, whose width can grow.
  if (y < 0 || y > 9999) {
    if (withMs)
      return kobStringFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                             millisecond());
    return kobStringFormat("%04d-%02d-%02d %02d:%02d:%02d", y, mo, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  // By hand: every node's start and end are stamped, and printf is most of that cost.
  char text[24] = "0000-00-00 00:00:00.000";
  // Writes exactly width digits from right to left, so short values get leading zeros: put(5, 2,
  // 7) writes "07". Excess digits would be lost, which is why the year is checked first.
  auto put = [&](int at, int width, int value) {
    for (int i = at + width - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, y);
  put(5, 2, mo);
  put(8, 2, t.tm_mday);
  put(11, 2, t.tm_hour);
  put(14, 2, t.tm_min);
  put(17, 2, t.tm_sec);
  if (!withMs) return KobString(std::string_view(text, 19));
  put(20, 3, millisecond());
  return KobString(std::string_view(text, 23));
}

bool KobDate::assign(const KobString& text) noexcept {
  // YYYY-MM-DD HH:MM:SS[.mmm]
  const std::string_view v = text.view();
  // The length check must come first, as the fixed positions below are read without further bounds
  // checks.
  if (v.size() != 19 && v.size() != 23) return false;
  if (v[4] != '-' || v[7] != '-' || v[10] != ' ' || v[13] != ':' || v[16] != ':') return false;
  if (v.size() == 23 && v[19] != '.') return false;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!readDigits(v, 0, 4, y) || !readDigits(v, 5, 2, mo) || !readDigits(v, 8, 2, d) || !readDigits(v, 11, 2, h) ||
      !readDigits(v, 14, 2, mi) || !readDigits(v, 17, 2, s))
    return false;
  if (v.size() == 23 && !readDigits(v, 20, 3, ms)) return false;
  // The month is tested before daysInMonth uses it as an index. A leap second such as 23:59:60 is
  // refused, and so is 29 February outside leap years.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return false;

  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;  // let the zone rules decide, as the text carries no offset
  // mktime returns -1 both for failure and for the second before the epoch, so errno tells them
  // apart. It is cleared first to keep an older error from being taken for this one.
  errno = 0;
  const time_t seconds = mktime(&t);
  if (seconds == static_cast<time_t>(-1) && errno != 0) return false;
  msSinceEpoch = static_cast<int64_t>(seconds) * 1000 + ms;
  return true;
}

// Rounds to the nearest millisecond, halves away from zero: 0.0625 seconds is 62.5 and becomes 63.
// NaN has to be refused up front, because it would pass both range comparisons, and converting it
// to an integer is undefined.
bool KobDate::assign(double secondsSince1970) noexcept {
  if (!std::isfinite(secondsSince1970)) return false;
  const double ms = std::round(secondsSince1970 * 1000.0);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (ms >= 9223372036854775808.0 || ms < -9223372036854775808.0) return false;
  msSinceEpoch = static_cast<int64_t>(ms);
  return true;
}
