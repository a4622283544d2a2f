#pragma once
#include <kocore.h>

// Result codes of every kofiles call. Anything else is kNpErrnoBase + errno.
inline constexpr int kNpOk = 0;
inline constexpr int kNpNotFound = 2;
inline constexpr int kNpNotFolder = 3;
inline constexpr int kNpAccessDenied = 4;
inline constexpr int kNpEndOfListing = 5;
inline constexpr int kNpErrnoBase = 1000;

// The text of a code ("Not found", ..., or the system's text for kNpErrnoBase + errno).
KO_API KobString np_fio_errdesc(int code);
KO_API KobString np_dir_errdesc(int code);
