#include <kofiles/np_dir.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kofiles/np_codes.h>

#include "kofiles_internal.h"

using kofiles::detail::codeFromErrno;

struct NpDir {
  // Constant after construction: the full paths, sorted by name.
  std::vector<std::string> entries;
  // Owned by the one thread using the listing.
  size_t next = 0;
};

namespace {

constexpr int kInvalid = kNpErrnoBase + EINVAL;
constexpr int kTmpRandomChars = 8;
constexpr int kTmpAttempts = 100;

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

// Reads the whole folder at once, so that the listing is sorted and later changes to
// the folder do not disturb a caller that deletes what it lists.
int listFolder(const KobString& folder, int mode, std::vector<std::string>& names) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return codeFromErrno(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return codeFromErrno(err);
  }
  DirCloser closer{dir};
  for (;;) {
    errno = 0;
    // One stream per thread: readdir is safe so.
    const dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
    if (!entry) {
      if (errno != 0) return codeFromErrno(errno);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Symlinks are followed; an entry that vanished or dangles is left out.
    struct stat st {};
    if (::fstatat(::dirfd(dir), name, &st, 0) != 0) continue;
    const bool wanted = mode == kNpDirFiles ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    if (wanted) names.emplace_back(name);
  }
  return kNpOk;
}

bool randomName(std::string& out, int count) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  // The largest multiple of the alphabet size below 256, so that every character is
  // equally likely.
  constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
  while (count > 0) {
    unsigned char bytes[32];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t i = 0; i < n && count > 0; ++i) {
      if (bytes[i] >= kLimit) continue;
      out += kAlphabet[bytes[i] % kAlphabetSize];
      --count;
    }
  }
  return true;
}

}  // namespace

int np_dir_open(const KobString& folder, int mode, NpDir** out) {
  if (!out) return kInvalid;
  *out = nullptr;
  if ((mode != kNpDirFiles && mode != kNpDirFolders) || !kofiles::detail::validPath(folder)) return kInvalid;
  try {
    std::vector<std::string> names;
    const int code = listFolder(folder, mode, names);
    if (code != kNpOk) return code;
    std::sort(names.begin(), names.end());
    auto* dir = new NpDir;
    dir->entries.reserve(names.size());
    try {
      for (const std::string& name : names) dir->entries.push_back(kofiles::detail::joinPath(folder.view(), name));
    } catch (...) {
      delete dir;
      throw;
    }
    *out = dir;
    return kNpOk;
  } catch (const std::bad_alloc&) {
    return kNpErrnoBase + ENOMEM;
  }
}

int np_dir_next(NpDir* dir, KobString& out) {
  out.setNull();
  if (!dir) return kInvalid;
  if (dir->next >= dir->entries.size()) return kNpEndOfListing;
  try {
    out = KobString(dir->entries[dir->next]);
  } catch (const std::bad_alloc&) {
    return kNpErrnoBase + ENOMEM;
  }
  ++dir->next;
  return kNpOk;
}

void np_dir_close(NpDir* dir) { delete dir; }

int np_dir_tmpdir(const KobString& base, const KobString& prefix, int /*randomChars*/, KobString& path, NpDir** out) {
  path.setNull();
  if (out) *out = nullptr;
  // The prefix carries job and clone names: it must not lead out of the base folder.
  if (!kofiles::detail::validPath(base) || !kofiles::detail::validPrefix(prefix.view())) return kInvalid;
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return codeFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return kNpNotFolder;
  try {
    std::string made;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kTmpAttempts) return kNpErrnoBase + EEXIST;
      std::string name(prefix.view());
      if (!randomName(name, kTmpRandomChars)) return codeFromErrno(errno);
      std::string candidate = kofiles::detail::joinPath(base.view(), name);
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        made = std::move(candidate);
        break;
      }
      if (errno != EEXIST) return codeFromErrno(errno);
    }
    // The umask may only take bits away; make the mode exactly owner-only.
    ::chmod(made.c_str(), 0700);
    try {
      KobString result(made);
      if (out) {
        const int code = np_dir_open(result, kNpDirFiles, out);
        if (code != kNpOk) {
          ::rmdir(made.c_str());
          return code;
        }
      }
      path = std::move(result);
    } catch (const std::bad_alloc&) {
      ::rmdir(made.c_str());
      throw;
    }
    return kNpOk;
  } catch (const std::bad_alloc&) {
    return kNpErrnoBase + ENOMEM;
  }
}

int np_dir_unlink(const KobString& folder) {
  if (!kofiles::detail::validPath(folder)) return kInvalid;
  return ::rmdir(folder.c_str()) == 0 ? kNpOk : codeFromErrno(errno);
}

int np_dir_pathlen() { return PATH_MAX; }
