#pragma once
// Percent-encoding helpers shared by the URI classes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kocore::detail {

inline bool isUnreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
         ch == '~' || ch == '-';
}

inline int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// ASCII case-insensitive equality; bytes >= 0x80 compare as they are.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Length of a leading scheme `[A-Za-z][A-Za-z0-9+.-]+` followed by ':', else 0. One
// letter is no scheme, so "C:\x" stays a file name.
size_t schemeLength(std::string_view text);

// Every '%' starts two hex digits.
bool hasValidEscapes(std::string_view text);

// %XX becomes its byte; '+' stays '+'. Escapes must have been checked.
std::string percentDecode(std::string_view text);

// Every byte outside `keep` and [A-Za-z0-9._~-] becomes %XX.
std::string percentEncode(std::string_view text, std::string_view keep = {});

// Decimal integer, the whole text, no sign other than a leading '-', in range.
bool parseInt64(std::string_view text, int64_t& out);

}  // namespace kocore::detail
