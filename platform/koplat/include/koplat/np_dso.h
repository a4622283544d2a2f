#pragma once
#include <kocore.h>

// A loaded shared library, or a failed load that carries the loader's text.
struct NpDso;

// Codes of np_dso_load.
inline constexpr int kNpDsoOk = 0;
inline constexpr int kNpDsoNotFound = 2;
inline constexpr int kNpDsoLoaderError = 3;
inline constexpr int kNpDsoAccessDenied = 4;
// Flags of np_dso_load: a scan binds lazily, a library put to use binds at once.
inline constexpr int kNpDsoScan = 4;
inline constexpr int kNpDsoUse = 0;

// Logical name of a library file: "lib<name>.so" or "<name>.so" give <name> (1 to 63
// characters; the suffix and prefix compare ASCII case-insensitively). A folder part
// is ignored. Returns 0, or 1000 + EINVAL (not a library name) / ENAMETOOLONG with a
// null text.
KO_API int np_dso_mklname(const KobString& file, KobString& out);

// Loads the library at `path`; flags kNpDsoScan (lazy) or kNpDsoUse (now), both local.
// Returns 0 with *out a handle; 2 not found; 4 access denied; 3 loader error, where
// *out is a handle carrying the loader's text (np_dso_loaderr) that the caller unloads.
// Bad arguments give 1000 + EINVAL.
KO_API int np_dso_load(const KobString& path, int flags, NpDso** out);

// The address of an exported symbol, or null.
KO_API void* np_dso_getsym(NpDso* handle, const char* name);

// Unloads and frees the handle; null is accepted.
KO_API void np_dso_unload(NpDso* handle);

// Text of a code of this library (1000 + errno gives the system's text).
KO_API KobString np_dso_errdesc(int code);

// The loader's text of a failed load, or null.
KO_API KobString np_dso_loaderr(const NpDso* handle);
