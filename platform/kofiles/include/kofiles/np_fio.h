#pragma once
#include <cstddef>
#include <cstdint>

#include <kocore.h>

// An open file. Used by one thread at a time.
struct NpFile;

// np_fio_open mode bits; kNpFioCreate | kNpFioTruncate | kNpFioWrite (70) makes a new file.
inline constexpr int kNpFioRead = 1;
inline constexpr int kNpFioWrite = 2;
inline constexpr int kNpFioTruncate = 4;
inline constexpr int kNpFioCreate = 64;

// NpStat::kind
inline constexpr int kNpKindFile = 1;
inline constexpr int kNpKindFolder = 2;
inline constexpr int kNpKindOther = 3;

struct NpStat {
  int64_t mtime;  // seconds since 1970
  int64_t size;   // bytes
  int kind;
};

// Opens `path`; a created file gets 0644 (less the umask). Needs read and/or write;
// truncate needs write; a folder is refused (1000 + EISDIR).
KO_API int np_fio_open(const KobString& path, int mode, NpFile** out);

// lseek with whence 0 start, 1 current, 2 end: the new offset, or -1. (0, 2) gives the size.
KO_API int64_t np_fio_seek(NpFile* file, int64_t offset, int whence);

// Reads until `size` bytes came or the file ended: the byte count (0 at the end), or
// minus the code of an error before any byte came.
KO_API int64_t np_fio_getb(NpFile* file, void* buffer, size_t size);

// Writes all `size` bytes, going on after partial writes: the byte count; fewer than
// `size` after an error, minus the code when nothing was written.
KO_API int64_t np_fio_putb(NpFile* file, const void* buffer, size_t size);

// Closes and frees the handle; null is accepted.
KO_API int np_fio_close(NpFile* file);

KO_API int np_fio_unlink(const KobString& path);

// Makes and opens a new file <folder>/<prefix>XXXXXX, mode 0600, close-on-exec. A null
// or empty folder means $TMPDIR, then /tmp; a null prefix "kowf". A prefix holding '/'
// or a control character is refused with 1000 + EINVAL. With `out` null the file is
// closed and kept.
KO_API int np_fio_tmpfile(const KobString& folder, const KobString& prefix, KobString& path, NpFile** out);

// Splits at the last '/': "a/b/c" -> "a/b", "c"; "c" -> "", "c"; "/c" -> "/", "c".
KO_API int np_fio_pparse(const KobString& path, KobString& folder, KobString& name);

// Status of `path`, following symlinks.
KO_API int np_fio_stat(const KobString& path, NpStat* out);
