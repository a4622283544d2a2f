#pragma once
#include <string_view>

#include <kocore.h>

namespace kotrace::detail {

inline constexpr const char* kPlatformCategory = "KO.Platform";
inline constexpr const char* kCatalog = "Process Flow";

// Hands one record that passed its logger's threshold to the capture sink in force, or
// writes it to the log file or stderr. Never throws.
void emit(std::string_view category, int level, const char* file, int line, std::string_view text) noexcept;

}  // namespace kotrace::detail
