// The plugin cache's text form: a versioned prefix and base64.
#include <kocore/kob_cache.h>

#include <cstdint>
#include <string>

namespace {

// The decoder demands this exact prefix, so changing it makes texts stored earlier undecodable.
constexpr std::string_view kPrefix = "KWFC1:";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; the two must change together. "=" gives -1 like other foreign
// characters, so padding has to be recognised before this is called.
int sextet(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

// Three bytes become four characters: "Hi!" is 0x486921, which splits into 18, 6, 36, 33 and gives
// "SGkh". The casts through unsigned char keep bytes above 0x7F from being sign-extended over
// their neighbours.
KobString kobEncodeCacheText(const KobString& text) {
  try {
    std::string_view in = text.view();
    std::string out;
    out.reserve(kPrefix.size() + (in.size() + 2) / 3 * 4);
    out.append(kPrefix);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
      uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
      out.push_back(kAlphabet[bits >> 18 & 63]);
      out.push_back(kAlphabet[bits >> 12 & 63]);
      out.push_back(kAlphabet[bits >> 6 & 63]);
      out.push_back(kAlphabet[bits & 63]);
    }
    // One or two bytes may remain, and "=" fills the group up to four characters: "A" alone
    // becomes "QQ==".
    size_t left = in.size() - i;
    if (left > 0) {
      uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
      if (left == 2) bits |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
      out.push_back(kAlphabet[bits >> 18 & 63]);
      out.push_back(kAlphabet[bits >> 12 & 63]);
      out.push_back(left == 2 ? kAlphabet[bits >> 6 & 63] : '=');
      out.push_back('=');
    }
    return KobString(std::move(out));
  } catch (...) {
    return KobString();
  }
}

// Any malformed input gives a default KobString, the same result as running out of memory. A bare
// prefix decodes to empty text.
KobString kobDecodeCacheText(const KobString& text) {
  try {
    std::string_view in = text.view();
    if (in.substr(0, kPrefix.size()) != kPrefix) return KobString();
    in.remove_prefix(kPrefix.size());
    if (in.size() % 4 != 0) return KobString();
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
      bool last = i + 4 == in.size();
      int pad = 0;
      // Padding counts only in the last group. Elsewhere "=" reaches sextet, gives -1 and refuses
      // the whole text.
      if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
      int a = sextet(in[i]);
      int b = sextet(in[i + 1]);
      int c = pad >= 2 ? 0 : sextet(in[i + 2]);
      int d = pad >= 1 ? 0 : sextet(in[i + 3]);
      if (a < 0 || b < 0 || c < 0 || d < 0) return KobString();
      // "QQ==" gives 0x410000, whose low 16 bits are zero, and decodes to "A". "QR==" gives
      // 0x411000 and is refused below.
      uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                      static_cast<uint32_t>(d);
      // Bits that padding drops must be zero, so every text has exactly one encoding.
      if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return KobString();
      out.push_back(static_cast<char>(bits >> 16 & 0xFF));
      if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
      if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return KobString(std::move(out));
  } catch (...) {
    return KobString();
  }
}
