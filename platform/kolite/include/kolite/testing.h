#pragma once
#include <kocore/ko_api.h>

#include <cstdint>

namespace kolite::testing {

// The next result set made anywhere in the process gives 2 from next() once it has
// given `rows` rows, with no error text (as a scan that failed without one). A negative
// value disarms it.
KO_API void failNextAfter(int rows);

// Shuts SQLite down and sets it up again with the library's configuration (tuned) or with
// SQLite's defaults (memory statistics on), for benchmarks comparing the two. No connection
// may be open anywhere in the process. False when SQLite refuses.
KO_API bool configureLibrary(bool tuned);

// Counts the SQL statements that connections made from now on start (each statement of an
// execute text too), for benchmarks; connections made while it is off are not counted.
KO_API void countStatements(bool on);
KO_API int64_t statementsCounted();

// SQLite's count of the memory it holds: 0 while its memory statistics are off.
KO_API int64_t sqliteMemoryUsed();

}  // namespace kolite::testing
