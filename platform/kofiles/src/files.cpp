/*
 * Wraps POSIX descriptors in an owned handle for whole-buffer reads and writes, seeking and
 * closing, and adds path-based calls for deleting, splitting, stat and temporary files. A handle
 * comes from opening or from making a temporary file, and must go to np_fio_close once, which
 * frees it. Most calls return a result code, whereas the transfer calls return a byte count or a
 * negated code. Paths are checked before they reach the system, and allocation failures come back
 * as codes.
 */
#include <kofiles/np_fio.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kofiles/np_codes.h>

#include "kofiles_internal.h"

using kofiles::detail::codeFromErrno;

struct NpFile {
  // Constant after construction.
  int fd;
};

namespace {

constexpr int kInvalid = kNpErrnoBase + EINVAL;
constexpr const char* kDefaultTmpPrefix = "kowf";

// Calls transfer (::read or ::write) until size bytes have moved, retrying interrupted
// calls. A read that moves nothing is the end of the file. The bytes already moved are not
// lost to a failure: it shows on the next call.
template <typename Byte, typename Transfer>
int64_t moveAll(int fd, Byte* at, size_t size, bool zeroEnds, Transfer transfer) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = transfer(fd, at + done, size - done);
    if (n == 0 && zeroEnds) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A partial transfer is reported as its count: if 4096 of 10000 bytes moved before the
      // error, the caller gets 4096. With nothing moved, the negated code is returned, so EACCES
      // gives -4.
      if (done > 0) break;
      return -codeFromErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Takes over the descriptor: if the handle cannot be allocated, the descriptor is closed here and
// the caller must not close it again. On success the code is left untouched, so callers set it to
// kNpOk first.
NpFile* wrap(int fd, int* code) {
  NpFile* file = new (std::nothrow) NpFile{fd};
  if (!file) {
    ::close(fd);
    *code = kNpErrnoBase + ENOMEM;
  }
  return file;
}

}  // namespace

int np_fio_open(const KobString& path, int mode, NpFile** out) {
  if (!out) return kInvalid;
  *out = nullptr;
  const bool reading = mode & kNpFioRead;
  const bool writing = mode & kNpFioWrite;
  // Truncating needs write access, and a mode with neither reading nor writing is refused before
  // the file is touched.
  if (!kofiles::detail::validPath(path) || (!reading && !writing) || ((mode & kNpFioTruncate) && !writing))
    return kInvalid;
  int flags = O_CLOEXEC | (reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
  if (mode & kNpFioTruncate) flags |= O_TRUNC;
  if (mode & kNpFioCreate) flags |= O_CREAT;
  int fd;
  do {
    // The 0644 mode matters only when O_CREAT makes the file, and the umask still reduces it.
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return codeFromErrno(errno);
  // A folder opens for reading but cannot be read as a file: say so now.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kNpErrnoBase + EISDIR;
  }
  int code = kNpOk;
  *out = wrap(fd, &code);
  return code;
}

int64_t np_fio_seek(NpFile* file, int64_t offset, int whence) {
  if (!file) return -1;
  int how;
  switch (whence) {
    case 0:
      how = SEEK_SET;
      break;
    case 1:
      how = SEEK_CUR;
      break;
    case 2:
      how = SEEK_END;
      break;
    default:
      return -1;
  }
  // A failed seek gives a plain -1 like a bad argument, not a negated code as the transfer calls
  // do.
  return ::lseek(file->fd, static_cast<off_t>(offset), how);
}

int64_t np_fio_getb(NpFile* file, void* buffer, size_t size) {
  if (!file || (!buffer && size > 0)) return -kInvalid;
  return moveAll(file->fd, static_cast<char*>(buffer), size, true, ::read);
}

int64_t np_fio_putb(NpFile* file, const void* buffer, size_t size) {
  if (!file || (!buffer && size > 0)) return -kInvalid;
  return moveAll(file->fd, static_cast<const char*>(buffer), size, false, ::write);
}

int np_fio_close(NpFile* file) {
  if (!file) return kNpOk;
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  const int rc = ::close(file->fd);
  // Saved before the delete, which could overwrite errno.
  const int err = errno;
  delete file;
  return rc == 0 ? kNpOk : codeFromErrno(err);
}

int np_fio_unlink(const KobString& path) {
  if (!kofiles::detail::validPath(path)) return kInvalid;
  return ::unlink(path.c_str()) == 0 ? kNpOk : codeFromErrno(errno);
}

int np_fio_tmpfile(const KobString& folder, const KobString& prefix, KobString& path, NpFile** out) {
  path.setNull();
  if (out) *out = nullptr;
  // A null prefix selects the default, while an empty one is kept, giving a name of six random
  // characters alone.
  const std::string_view namePrefix = prefix.isNull() ? std::string_view(kDefaultTmpPrefix) : prefix.view();
  if (!kofiles::detail::validPath(folder) || !kofiles::detail::validPrefix(namePrefix)) return kInvalid;
  try {
    std::string base(folder.view());
    if (base.empty()) {
      const char* tmp = secure_getenv("TMPDIR");
      // An empty TMPDIR counts as unset. secure_getenv also gives null in a process running with
      // raised privileges, so the environment cannot redirect its files.
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string name(namePrefix);
    // mkostemp requires these six trailing characters and replaces them in place, so afterwards
    // the pattern holds the real path.
    name += "XXXXXX";
    std::string pattern = kofiles::detail::joinPath(base, name);
    int fd;
    do {
      fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return codeFromErrno(errno);
    KobString made;
    try {
      // The result text is built before the handle, so that running out of memory here can still
      // close and delete the new file.
      made = KobString(pattern);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      ::unlink(pattern.c_str());
      throw;
    }
    // Without a handle wanted, the empty file stays on disk, reserving the name for the caller.
    if (!out) {
      ::close(fd);
    } else {
      int code = kNpOk;
      *out = wrap(fd, &code);
      if (!*out) {
        ::unlink(pattern.c_str());
        return code;
      }
    }
    // Set last, so the path stays null on each failure.
    path = std::move(made);
    return kNpOk;
  } catch (const std::bad_alloc&) {
    return kNpErrnoBase + ENOMEM;
  }
}

int np_fio_pparse(const KobString& path, KobString& folder, KobString& name) {
  try {
    const std::string_view text = path.view();
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
      folder = KobString("");
      name = KobString(text);
    } else {
      // Splits at the last slash: "a/b/c" gives "a/b" and "c", "a/" gives "a" and an empty name.
      // For "/c" the folder stays "/", since an empty folder would mean a relative path.
      folder = KobString(slash == 0 ? std::string_view("/") : text.substr(0, slash));
      name = KobString(text.substr(slash + 1));
    }
    return kNpOk;
  } catch (const std::bad_alloc&) {
    return kNpErrnoBase + ENOMEM;
  }
}

int np_fio_stat(const KobString& path, NpStat* out) {
  if (!out || !kofiles::detail::validPath(path)) return kInvalid;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return codeFromErrno(errno);
  out->mtime = static_cast<int64_t>(st.st_mtime);
  out->size = static_cast<int64_t>(st.st_size);
  // stat follows symlinks, so a link is reported with the kind, size and time of its target.
  out->kind = S_ISREG(st.st_mode) ? kNpKindFile : S_ISDIR(st.st_mode) ? kNpKindFolder : kNpKindOther;
  return kNpOk;
}
