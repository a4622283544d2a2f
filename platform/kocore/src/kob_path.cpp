/*
 * Joins and splits '/' paths as plain text, without looking at the file system, and builds random
 * UUIDs from the system's random bytes.
 */
#include <kocore/kob_path.h>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace {

// Fills `buffer` from the kernel's generator; /dev/urandom where getrandom is missing.
bool randomBytes(unsigned char* buffer, size_t size) noexcept {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(buffer + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Any failure other than an interrupted call ends the loop; the device read below then
      // carries on at `done` and keeps the bytes already received.
      break;
    }
  }
  if (done == size) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    const ssize_t got = read(fd, buffer + done, size - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
  return done == size;
}

}  // namespace

KobString kobConcatPath(const KobString& folder, const KobString& name) {
  // With no folder the name is returned unchanged, including any leading '/'.
  if (folder.isEmpty()) return name;
  std::string_view head = folder.view();
  std::string_view tail = name.view();
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  std::string out(head);
  // A root folder already ends in its slash: "/" and "a" give "/a", while "a//" and "/b" give
  // "a/b".
  if (out != "/") out += '/';
  out.append(tail);
  return KobString(std::move(out));
}

// Cuts at the last slash: "a/b/c" gives "a/b", and "a/b/" gives "a/b" too. The slash at position 0
// is kept, since "/c" lies in "/".
KobString kobParsePath(const KobString& path) {
  const std::string_view text = path.view();
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return KobString("");
  if (slash == 0) return KobString("/");
  return KobString(text.substr(0, slash));
}

KobString kobGetUUID() {
  unsigned char bytes[16];
  if (!randomBytes(bytes, sizeof bytes)) return KobString();
  // Keeps the low four bits and sets the high four to 4, so 0xFF becomes 0x4F.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes make the
    // reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return KobString(std::move(out));
}

void* kobSubjectAccess() noexcept { return nullptr; }

void kobSubjectRelease(void* /*subject*/) noexcept {}
