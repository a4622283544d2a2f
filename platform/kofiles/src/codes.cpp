/*
 * Translates between errno values, result codes and their texts, and holds the path helpers used
 * before system calls. Failures of a system call pass through codeFromErrno on the way out, and
 * describe turns the resulting code back into text. Both description functions share it, so a code
 * reads the same from either.
 */
#include <kofiles/np_codes.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "kofiles_internal.h"

namespace kofiles::detail {

int codeFromErrno(int err) noexcept {
  switch (err) {
    case ENOENT:
      return kNpNotFound;
    case ENOTDIR:
      return kNpNotFolder;
    case EACCES:
    case EPERM:
      return kNpAccessDenied;
    default:
      // Keeps the errno recoverable: with a base of 1000, EINVAL (22) becomes 1022, and describe
      // subtracts the base again.
      return kNpErrnoBase + err;
  }
}

bool validPath(const KobString& path) noexcept { return path.view().find('\0') == std::string_view::npos; }

bool validPrefix(std::string_view prefix) noexcept {
  for (char ch : prefix) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be refused.
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace kofiles::detail

namespace {

KobString describe(int code) {
  try {
    switch (code) {
      case kNpOk:
        return KobString("No error");
      case kNpNotFound:
        return KobString("Not found");
      case kNpNotFolder:
        return KobString("Not a folder");
      case kNpAccessDenied:
        return KobString("Access denied");
      case kNpEndOfListing:
        return KobString("End of listing");
      default:
        if (code > kNpErrnoBase) return kobErrnoText(code - kNpErrnoBase);
        return kobStringFormat("Error %d", code);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory gives a null text instead of an exception.
    return KobString();
  }
}

}  // namespace

KobString np_fio_errdesc(int code) { return describe(code); }

KobString np_dir_errdesc(int code) { return describe(code); }
