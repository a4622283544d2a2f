#pragma once
#include <kocore/ko_api.h>

namespace kolite::testing {

// The next result set made anywhere in the process gives 2 from next() once it has
// given `rows` rows, with no error text (as a scan that failed without one). A negative
// value disarms it.
KO_API void failNextAfter(int rows);

}  // namespace kolite::testing
