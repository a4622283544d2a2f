/*
 * Implements a string with a separate null state, along with comparison, search, number conversion
 * and formatting. Assigning or appending successfully clears the null flag, and setNull empties
 * the text as well, so the reading methods work on text_ without testing the flag. Comparisons
 * share one byte-wise routine. Numbers are read either strictly, with success reported through
 * `ok`, or leniently from the leading digits. Positions and sizes count bytes; only charLength
 * counts characters.
 */
#include <kocore/kob_string.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// Folds A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters are never
// altered.
unsigned char foldAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes are compared as unsigned, so those from 0x80 up sort after ASCII. With `exact`, "a" sorts
// after "B" (0x61 against 0x42); without it, before. If one text is the start of the other, the
// shorter comes first.
int compareViews(std::string_view a, std::string_view b, bool exact) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca == cb) continue;
    if (!exact) {
      ca = foldAscii(ca);
      cb = foldAscii(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view trimmed(std::string_view v) noexcept {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

// Strict integer parse over [blanks][sign]digits[blanks], range-checked.
template <typename T>
T strictInteger(std::string_view text, bool* ok) noexcept {
  std::string_view v = trimmed(text);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // After at most one sign a digit must follow, so "", "-" and "+-5" all fail.
  if (v.empty() || v.front() < '0' || v.front() > '9') {
    if (ok) *ok = false;
    return 0;
  }
  // Parse as unsigned magnitude so that the most negative value is reachable.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // The negative range reaches one further: for a 32-bit int the limit is 2147483648 with a minus
  // and 2147483647 without.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1ULL
                                            : static_cast<unsigned long long>(std::numeric_limits<T>::max());
  // The parse must use up the whole trimmed text, so "12x" fails instead of giving 12.
  if (ec != std::errc() || end != v.data() + v.size() || magnitude > limit) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  // The lowest value is returned directly, because its magnitude has no positive counterpart in T
  // and negating it would overflow.
  if (negative) return magnitude == limit ? std::numeric_limits<T>::min() : -static_cast<T>(magnitude);
  return static_cast<T>(magnitude);
}

// atoi-like: leading blanks, optional sign, leading digits; saturating.
template <typename T>
T lenientInteger(std::string_view v) noexcept {
  // Never reports an error: "  -12abc" gives -12, and a text without leading digits gives 0.
  size_t i = 0;
  while (i < v.size() && isBlank(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  using U = unsigned long long;
  const U limit =
      negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1ULL : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const U digit = static_cast<U>(v[i] - '0');
    // Checked before multiplying: the 64-bit limits are close enough to 2^64 to wrap.
    if (value > (limit - digit) / 10) {
      // Example for a 32-bit int: at value 214748364 a next digit 7 still fits, since (2147483647
      // - 7) / 10 is 214748364. A digit 8 lowers that bound to 214748363, so the result sticks at
      // the limit and the remaining digits are ignored.
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? std::numeric_limits<T>::min() : -static_cast<T>(value);
  return static_cast<T>(value);
}

}  // namespace

// A null pointer leaves the members at their defaults, whereas "" gives an empty text that is not
// null.
KobString::KobString(const char* text) {
  if (text) {
    text_ = text;
    null_ = false;
  }
}

KobString::KobString(std::string_view text) : text_(text), null_(false) {}
KobString::KobString(const std::string& text) : text_(text), null_(false) {}
KobString::KobString(std::string&& text) noexcept : text_(std::move(text)), null_(false) {}

void KobString::setNull() noexcept {
  text_.clear();
  null_ = true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 count as
// one character, because A9 is skipped. The encoding itself is not validated.
size_t KobString::charLength() const noexcept {
  size_t count = 0;
  for (unsigned char c : text_)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

int KobString::compare(std::string_view other, bool option) const noexcept {
  return compareViews(text_, other, option);
}

// The size test comes first so that the slice has exactly the prefix's length. An empty prefix
// always matches. `option` true means case matters, as in compare.
bool KobString::startsWith(std::string_view prefix, bool option) const noexcept {
  return text_.size() >= prefix.size() &&
         compareViews(std::string_view(text_).substr(0, prefix.size()), prefix, option) == 0;
}

bool KobString::endsWith(std::string_view suffix, bool option) const noexcept {
  return text_.size() >= suffix.size() &&
         compareViews(std::string_view(text_).substr(text_.size() - suffix.size()), suffix, option) == 0;
}

int64_t KobString::find(std::string_view text, size_t from) const noexcept {
  const size_t pos = text_.find(text, from);
  return pos == std::string::npos ? -1 : static_cast<int64_t>(pos);
}

int64_t KobString::rfind(char ch) const noexcept {
  const size_t pos = text_.rfind(ch);
  return pos == std::string::npos ? -1 : static_cast<int64_t>(pos);
}

KobString KobString::substr(size_t pos, size_t count) const {
  // std::string::substr throws for a position beyond the end; this test gives an empty text
  // instead.
  if (pos >= text_.size()) return KobString("");
  return KobString(text_.substr(pos, count));
}

KobString KobString::left(size_t count) const { return substr(0, count); }

// Cutting at least the whole length empties the text; the unsigned subtraction would otherwise
// wrap around.
void KobString::cutRight(size_t count) noexcept { text_.resize(count >= text_.size() ? 0 : text_.size() - count); }

void KobString::trim() noexcept {
  const std::string_view v = trimmed(text_);
  // The view points into text_, so the trimmed part is copied to a new string before text_ is
  // replaced.
  if (v.size() != text_.size()) text_ = std::string(v);
}

// Replaces from left to right and returns the number of replacements. Inserted text is not
// searched again: "aa" to "a" turns "aaaa" into "aa" with a count of 2. An empty `from` is refused
// because it matches everywhere and the search would never advance.
int KobString::replaceAll(std::string_view from, std::string_view to) {
  if (from.empty() || text_.empty()) return 0;
  std::string out;
  int count = 0;
  size_t start = 0;
  for (size_t pos = text_.find(from); pos != std::string::npos; pos = text_.find(from, start)) {
    out.append(text_, start, pos - start);
    out.append(to);
    start = pos + from.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text_, start, std::string::npos);
  text_ = std::move(out);
  return count;
}

// On failure the text and the null flag stay as they were. Appending an empty text still makes a
// null string non-null.
bool KobString::append(std::string_view text) noexcept {
  try {
    text_.append(text);
    null_ = false;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

void KobString::assign(int value) { assign(static_cast<int64_t>(value)); }

void KobString::assign(int64_t value) {
  text_ = std::to_string(value);
  null_ = false;
}

void KobString::assign(std::string_view text) {
  text_.assign(text.data(), text.size());
  null_ = false;
}

int KobString::asInt() const noexcept { return lenientInteger<int>(text_); }
int64_t KobString::asInt64() const noexcept { return lenientInteger<int64_t>(text_); }
int KobString::toInt(bool* ok) const noexcept { return strictInteger<int>(text_, ok); }
int64_t KobString::toInt64(bool* ok) const noexcept { return strictInteger<int64_t>(text_, ok); }

double KobString::toDouble(bool* ok) const noexcept {
  std::string_view v = trimmed(text_);
  // One sign at most, then a digit or a point: this keeps out "inf", "nan" and a second sign.
  // from_chars takes '-' itself but not '+'.
  const size_t digitAt = (!v.empty() && (v.front() == '+' || v.front() == '-')) ? 1 : 0;
  if (v.size() <= digitAt || !((v[digitAt] >= '0' && v[digitAt] <= '9') || v[digitAt] == '.')) {
    if (ok) *ok = false;
    return 0;
  }
  // The sign test above has already ensured that a digit or point follows, so removing '+' cannot
  // expose a second sign.
  if (v.front() == '+') v.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
  // Catches what the first-character test lets through: a lone ".", trailing text as in "1.5x",
  // and values out of range such as "1e999".
  if (ec != std::errc() || end != v.data() + v.size()) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  return value;
}

// The copy is built from the view, so a null left operand gives a result that is not null.
KobString operator+(const KobString& a, std::string_view b) {
  KobString out(a.view());
  out.append(b);
  return out;
}
KobString operator+(const KobString& a, const KobString& b) { return a + b.view(); }
KobString operator+(const KobString& a, const char* b) { return a + std::string_view(b ? b : ""); }

KobString kobErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return KobString(text ? text : "Unknown error");
}

KobString kobStringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass consumes its argument list, so it gets a copy and `args` stays fresh for
  // the pass that writes.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A format error gives a negative length; like a length of 0, it results in an empty text.
  if (needed > 0) {
    out.resize(static_cast<size_t>(needed));
    // The extra byte is for the terminating zero, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return KobString(std::move(out));
}
