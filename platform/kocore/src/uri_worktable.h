#pragma once
// The work-table reference class behind the kowt scheme, hidden from users.
#include <kocore/ko_uri.h>

#include <cstdint>
#include <string_view>

namespace kocore::detail {

// `text` starts with a scheme of `schemeLength` characters spelling kowt. Null when the
// text breaks the grammar (bad escape, no name, malformed or repeated parameter).
KoWorkTableURI* parseWorkTableURI(std::string_view text, size_t schemeLength);

// kowt:<name>, with ?$id=<id> when `id` is given. Null when the name is empty.
KoWorkTableURI* makeWorkTableURI(std::string_view name, const int64_t* id);

}  // namespace kocore::detail
