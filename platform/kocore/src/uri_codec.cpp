/*
 * Recognises URI schemes, converts percent escapes in both directions and reads integers.
 * percentDecode copies a malformed escape through unchanged, so hasValidEscapes must run first
 * wherever such text has to be refused.
 */
#include "uri_codec.h"

#include <charconv>

namespace kocore::detail {

size_t schemeLength(std::string_view text) {
  auto isAlpha = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); };
  if (text.empty() || !isAlpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (isAlpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  if (i < 2 || i >= text.size() || text[i] != ':') return 0;
  return i;
}

bool hasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must exist: "%4" has size 2, so i + 2 is already past the end.
    if (i + 2 >= text.size()) return false;
    if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoding is done once only: "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xE9 could give a negative index into
    // kHex.
    auto byte = static_cast<unsigned char>(ch);
    if (isUnreserved(byte) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool parseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Overflow sets `ec`, and trailing text leaves `ptr` short of the end. For "12x" `out` already
  // holds 12, so use it only when the result is true.
  return ec == std::errc() && ptr == end;
}

}  // namespace kocore::detail
