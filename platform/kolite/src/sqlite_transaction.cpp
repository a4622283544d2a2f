#include <kolite/sqlite_transaction.h>

SqliteTransaction::SqliteTransaction(SqliteDatabase& database) : database_(database) {
  if (database_.inTransaction()) return;  // nested: the outer guard decides
  ok_ = database_.beginTransaction();
  owner_ = ok_;
}

SqliteTransaction::~SqliteTransaction() {
  // SQLite may already have rolled back by itself after a failed statement.
  if (owner_ && !finished_ && database_.inTransaction()) database_.rollback();
}

bool SqliteTransaction::commit() {
  if (!owner_ || finished_) return ok_;
  finished_ = database_.commit();
  return finished_;
}
