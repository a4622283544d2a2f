#pragma once
#include <string>
#include <string_view>

#include <kocore.h>

namespace kofiles::detail {

// ENOENT 2, ENOTDIR 3, EACCES/EPERM 4, else 1000 + errno.
int codeFromErrno(int err) noexcept;

// A path must not hide a NUL: the system call would see a different, shorter path.
bool validPath(const KobString& path) noexcept;

// A name prefix stays one path component: no '/', no control character.
bool validPrefix(std::string_view prefix) noexcept;

// Joins with exactly one '/'; an empty folder gives the name.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace kofiles::detail
