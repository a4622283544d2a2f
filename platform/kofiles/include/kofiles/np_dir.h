#pragma once
#include <kocore.h>

// A finished listing of one folder. Used by one thread at a time.
struct NpDir;

// np_dir_open modes.
inline constexpr int kNpDirFiles = 6;
inline constexpr int kNpDirFolders = 20;

// Lists `folder`: kNpDirFiles its regular files, kNpDirFolders its sub-folders, symlinks
// followed (a dangling one is left out), "." and ".." never. Entries are full paths
// sorted by name. Other modes give 1000 + EINVAL.
KO_API int np_dir_open(const KobString& folder, int mode, NpDir** out);

// The next entry: 0, or kNpEndOfListing (5) with a null text.
KO_API int np_dir_next(NpDir* dir, KobString& out);

// Frees the handle; null is accepted.
KO_API void np_dir_close(NpDir* dir);

// Makes a new folder <base>/<prefix><8 random [a-z0-9]>, mode 0700, and gives its path;
// with `out` set, also an (empty) file listing of it. A prefix holding '/' or a control
// character gives 1000 + EINVAL; a missing base 2. `randomChars` is ignored: 8 are used.
KO_API int np_dir_tmpdir(const KobString& base, const KobString& prefix, int randomChars, KobString& path, NpDir** out);

// Removes an empty folder.
KO_API int np_dir_unlink(const KobString& folder);

// PATH_MAX; informational only, no kofiles text is limited by it.
KO_API int np_dir_pathlen();
