#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <kocore/ko_api.h>

// The text type of the whole system: UTF-8, binary-safe, and able to be null, which is
// distinct from empty (an absent job input is null, a blank one is "").
// The layout { std::string; bool } is frozen: plugins and hosts are compiled against it.
class KO_API KobString {
 public:
  static constexpr size_t npos = std::string::npos;

  KobString() noexcept = default;  // null
  KobString(std::nullptr_t) noexcept {}
  KobString(const char* text);  // a null pointer gives a null string
  KobString(std::string_view text);
  KobString(const std::string& text);
  KobString(std::string&& text) noexcept;
  KobString(const KobString&) = default;
  KobString(KobString&&) noexcept = default;
  KobString& operator=(const KobString&) = default;
  KobString& operator=(KobString&&) noexcept = default;

  bool isNull() const noexcept { return null_; }
  bool isEmpty() const noexcept { return text_.empty(); }  // null or ""
  void setNull() noexcept;
  const char* c_str() const noexcept { return text_.c_str(); }  // "" for null
  std::string_view view() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  size_t length() const noexcept { return text_.size(); }  // bytes
  size_t charLength() const noexcept;                      // UTF-8 code points

  // option on: exact bytes. option off: ASCII case-insensitive, bytes >= 0x80 as they are.
  // Null equals "" under both options.
  int compare(std::string_view other, bool option) const noexcept;
  int compare(const KobString& other, bool option) const noexcept { return compare(other.view(), option); }
  int compare(const char* other, bool option) const noexcept {
    return compare(std::string_view(other ? other : ""), option);
  }
  int compare(const std::string& other, bool option) const noexcept { return compare(std::string_view(other), option); }
  bool startsWith(std::string_view prefix, bool option) const noexcept;
  bool endsWith(std::string_view suffix, bool option) const noexcept;

  // Byte order; null and "" are equal.
  bool operator==(const KobString& other) const noexcept { return text_ == other.text_; }
  bool operator==(std::string_view other) const noexcept { return view() == other; }
  bool operator==(const char* other) const noexcept { return view() == std::string_view(other ? other : ""); }
  bool operator==(const std::string& other) const noexcept { return text_ == other; }
  bool operator<(const KobString& other) const noexcept { return text_ < other.text_; }

  // Index of the first occurrence at or after `from`, or -1.
  int64_t find(std::string_view text, size_t from = 0) const noexcept;
  int64_t rfind(char ch) const noexcept;
  KobString substr(size_t pos, size_t count = npos) const;
  KobString left(size_t count) const;
  void cutRight(size_t count) noexcept;  // drops the last `count` bytes
  void trim() noexcept;                  // space, tab, CR, LF at both ends

  // Replaces every occurrence, scanning left to right; returns the number replaced.
  int replaceAll(std::string_view from, std::string_view to);

  // False only when memory runs out; the text is then unchanged.
  bool append(std::string_view text) noexcept;
  bool append(char ch) noexcept { return append(std::string_view(&ch, 1)); }
  KobString& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  KobString& operator+=(const KobString& text) {
    append(text.view());
    return *this;
  }
  KobString& operator+=(const char* text) {
    append(std::string_view(text ? text : ""));
    return *this;
  }
  KobString& operator+=(char ch) {
    append(ch);
    return *this;
  }
  KobString& operator+=(const std::string& text) {
    append(text);
    return *this;
  }

  void assign(int value);
  void assign(int64_t value);
  void assign(std::string_view text);

  // atoi-like: leading blanks, sign, leading digits, anything else ignored; 0 when none;
  // saturates at the type's limits.
  int asInt() const noexcept;
  int64_t asInt64() const noexcept;

  // Strict: blanks, sign, digits (double: a decimal number), blanks, and in range.
  // Anything else sets *ok to false and gives 0. Locale-free.
  int toInt(bool* ok) const noexcept;
  int64_t toInt64(bool* ok) const noexcept;
  double toDouble(bool* ok) const noexcept;

 private:
  std::string text_;
  bool null_ = true;
};

KO_API KobString operator+(const KobString& a, std::string_view b);
KO_API KobString operator+(const KobString& a, const KobString& b);
KO_API KobString operator+(const KobString& a, const char* b);
inline KobString operator+(const KobString& a, const std::string& b) { return a + std::string_view(b); }

// printf into a new string; 64-bit arguments use PRId64.
KO_API KobString kobStringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value; safe on any thread (strerror is not).
KO_API KobString kobErrnoText(int err);
