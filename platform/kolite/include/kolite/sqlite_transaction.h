#pragma once
#include <kolite/sqlite_database.h>

// Scope guard over one transaction. When the database already has an open transaction
// the guard does nothing, so one logical step can call others that guard themselves;
// the outermost guard decides. The outermost rolls back on scope exit unless commit()
// was called and succeeded (on a file without journal, what was written stays; see
// SqliteDatabase::rollback).
class KO_API SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& database);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // False when BEGIN failed; the database's last error tells why.
  bool ok() const { return ok_; }
  // True for a nested guard (its outer guard commits).
  bool commit();

 private:
  // Constant after construction
  SqliteDatabase& database_;
  bool owner_ = false;  // this guard began the transaction
  bool ok_ = true;
  // Changed by commit()
  bool finished_ = false;
};
