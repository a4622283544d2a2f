// SQLite's process-wide settings, made once as the library loads: before anything can open
// a connection, since work tables open theirs without kolite and SQLite takes settings only
// before its first use.
#include <kolite/testing.h>

#include "kolite_internal.h"

namespace {

// Many connections on many threads, each connection with its own threading mode (kolite's
// serialised, work tables' one thread at a time): the process-wide part is the allocator.
// Memory statistics take one process-wide mutex on every allocation and free of every
// connection, which makes connections on different threads queue on each other; nothing
// here reads them (sqlite3_memory_used then gives 0, and a soft heap limit has no effect).
bool applyLibraryConfiguration() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

// A host that started SQLite before loading us keeps its settings (the call is refused).
[[maybe_unused]] const bool g_configured = applyLibraryConfiguration();

}  // namespace

bool kolite::testing::configureLibrary(bool tuned) {
  if (sqlite3_shutdown() != SQLITE_OK) return false;
  if (tuned) return applyLibraryConfiguration();
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK;
}

int64_t kolite::testing::sqliteMemoryUsed() { return sqlite3_memory_used(); }
