/*
 * Makes and checks the texts that become file names and URI parts. A new table gets its name from
 * a random id, and tablePath joins folder, key and name into the path that readers and writers
 * share.
 */
#include "kwt_names.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace kwt {

bool isValidName(const KobString& text) {
  const std::string_view s = text.view();
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KobString invalidNameText(const KobString& text) { return KobString("invalid work-table name '") + text + "'"; }

bool newTableId(int64_t& id) {
  // Loops again when a signal interrupts the call or when the bits come out as zero, which is not
  // a valid id. A short read counts as failure.
  for (;;) {
    uint64_t bits = 0;
    ssize_t got = getrandom(&bits, sizeof bits, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof bits)) return false;
    // Clearing the top bit keeps the value positive as int64_t: 0x8000000000000005 becomes 5.
    bits &= 0x7fffffffffffffffULL;
    if (bits != 0) {
      id = static_cast<int64_t>(bits);
      return true;
    }
  }
}

KobString tableNameForId(int64_t id) {
  // "WT", 16 digits and the terminator take 19 bytes. Id 255 gives WT00000000000000ff.
  char buf[24];
  std::snprintf(buf, sizeof buf, "WT%016" PRIx64, static_cast<uint64_t>(id));
  return KobString(buf);
}

std::string tablePath(const std::string& folder, const KobString& key, const KobString& name) {
  std::string path;
  // The 6 extra bytes are the slash, the dot and ".kwt".
  path.reserve(folder.size() + key.length() + name.length() + 6);
  path += folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += key.view();
  path += '.';
  path += name.view();
  path += ".kwt";
  return path;
}

void appendUriEncoded(KobString& out, std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, because a negative char would give a negative index into hex. The UTF-8 bytes C3
    // A9 come out as "%C3%A9".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '~' || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace kwt
