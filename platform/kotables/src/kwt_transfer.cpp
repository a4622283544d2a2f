/*
 * Copies, appends and drops whole work tables, each operation starting by parsing a textual
 * reference and reporting failure through its return value and the error string. A copy streams
 * rows from a read table into a new write table, closes that, then reopens it by name. An append
 * works on the destination's SQLite connection inside a single transaction, so a failure part way
 * leaves none of its rows behind. A drop works on the file system alone and never opens the table.
 */
#include "kwt_transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kwt_names.h"
#include "kwt_table.h"

namespace kwt {

namespace {

KobString tableText(const char* before, const KobString& table, const char* after) {
  return KobString(before) + table + after;
}

// Rolls the append back unless it committed.
class TransactionGuard {
 public:
  explicit TransactionGuard(sqlite3* db) : db_(db) {}
  ~TransactionGuard() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void committed() { db_ = nullptr; }

 private:
  sqlite3* db_;
};

}  // namespace

WorkTable* copyTableInto(const Location& dest, const Location& source, const KobString& reference, KobString& error) {
  TableRef ref;
  if (!parseReference(reference, ref, error)) return nullptr;
  std::unique_ptr<ReadTable> from(ReadTable::open(source, ref, error));
  if (!from) return nullptr;
  const int n = from->getColumnCount();
  std::unique_ptr<WriteTable> to(WriteTable::create(dest, n, error));
  if (!to) return nullptr;
  KobString name;
  for (int i = 0; i < n; ++i) {
    if (!from->describeColumn(i, name, nullptr, nullptr, nullptr)) {
      from->getLastError(error);
      return nullptr;
    }
    // Only the name is carried over from the source; each column is defined with the same 4 and 0,
    // whatever the source column was.
    if (!to->defineColumn(i, name, 4, 0)) {
      to->getLastError(error);
      return nullptr;
    }
  }
  RowView row(nullptr, nullptr);
  int rc;
  while ((rc = from->nextRow(row)) > 0) {
    if (!to->insertCells(row)) {
      to->getLastError(error);
      return nullptr;
    }
  }
  if (rc < 0) {
    from->getLastError(error);
    return nullptr;
  }
  if (!to->close()) {
    to->getLastError(error);
    return nullptr;
  }
  // The new table has no reference text of its own yet, so one is built from the name the writer
  // reports, and the result is opened from dest like any other table.
  TableRef made;
  to->getName(made.name);
  made.text = made.name;
  return ReadTable::open(dest, made, error);
}

bool appendTableRows(const Location& loc, const KobString& destination, const KobString& source, KobString& error) {
  TableRef dref, sref;
  if (!parseReference(destination, dref, error) || !parseReference(source, sref, error)) return false;
  if (!dref.isWhole()) {
    error = tableText("the destination of an append must be a whole table, not '", destination, "'");
    return false;
  }
  DbPtr db;
  std::string destPath;
  if (!openPublished(loc, dref.fileName(), dref.text, db, destPath, error)) return false;
  // Taking the write lock before the table info is read keeps the id and column count checked
  // below valid until the commit.
  if (!exec(db.get(), "BEGIN IMMEDIATE", dref.text, error)) return false;
  // Declared after db and before the statements: destruction runs in reverse, so an early return
  // drops the cursor and insert first, then rolls back while the connection is still open.
  TransactionGuard transaction(db.get());
  TableInfo info;
  if (!readTableInfo(db.get(), dref.text, info, error)) return false;
  if (dref.hasId && info.id != dref.id) {
    error = tableText("work table '", dref.text, "' not found");
    return false;
  }
  // A table appended to itself is read through the writing connection: a second
  // connection could not read while this one commits.
  DbPtr sourceDb;
  SourceView view;
  if (tablePath(loc.folder, loc.key, sref.fileName()) == destPath) {
    if (!resolveView(db.get(), sref, view, error)) return false;
  } else if (!openView(loc, sref, sourceDb, view, error)) {
    return false;
  }
  const int n = static_cast<int>(info.columns.size());
  // Columns are matched by position and names are not compared: 3 columns into 4 is refused, 4
  // into 4 is accepted whatever they are called.
  if (static_cast<int>(view.columns.size()) != n) {
    error = kobStringFormat("cannot append '%s' (%d columns) to '%s' (%d columns)", source.c_str(),
                            static_cast<int>(view.columns.size()), destination.c_str(), n);
    return false;
  }
  RowCursor cursor;
  StmtPtr insert;
  // sourceDb is still null when a table is appended to itself, which makes the cursor read through
  // db.
  if (!cursor.start(sourceDb ? sourceDb.get() : db.get(), view, error) ||
      !prepare(db.get(), insertSql(n), dref.text, insert, error))
    return false;
  int rc;
  while ((rc = cursor.next(error)) > 0) {
    const RowView row = cursor.row();
    if (!insertRowCells(insert.get(), n, [&row](int i) { return row.cell(i); })) {
      error = dbErrorText(db.get(), dref.text);
      return false;
    }
  }
  if (rc < 0) return false;
  insert.reset();
  if (!exec(db.get(), "COMMIT", dref.text, error)) return false;
  // Reached only after COMMIT succeeded; a failed one leaves the guard armed, so it still rolls
  // back.
  transaction.committed();
  return true;
}

bool dropTableFiles(const Location& loc, const KobString& reference, KobString& error) {
  TableRef ref;
  if (!parseReference(reference, ref, error)) return false;
  const std::string path = tablePath(loc.folder, loc.key, ref.fileName());
  bool removed = false;
  for (const char* suffix : {"", ".tmp", "-journal"}) {
    const std::string file = path + suffix;
    if (::unlink(file.c_str()) == 0) {
      // A journal alone does not count as a table: if only that file exists it is deleted, yet the
      // call reports the table as not found.
      removed = removed || *suffix != '-';
    } else if (errno != ENOENT) {
      error = kobStringFormat("cannot remove work table '%s': %s", reference.c_str(), kobErrnoText(errno).c_str());
      return false;
    }
  }
  if (!removed) {
    error = tableText("work table '", reference, "' not found");
    return false;
  }
  return true;
}

}  // namespace kwt
