/*
 * Writes a new table that becomes visible in one step. create claims a random name by making its
 * .tmp file and opens one transaction there; columns are then defined in index order, and rows are
 * accepted once the last column is defined. close() commits, closes the connection and renames the
 * file to its published name. A failed insert dooms the table, and a table that is doomed,
 * incomplete or never closed loses its .tmp instead of being published.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "kwt_names.h"
#include "kwt_table.h"

namespace kwt {

namespace {

// Bounds the search for a free name, so a folder where each try collides ends in an error rather
// than an endless loop.
constexpr int kCreateAttempts = 16;

KobString systemErrorText(const char* what, const std::string& path, int err) {
  return kobStringFormat("%s '%s': %s", what, path.c_str(), kobErrnoText(err).c_str());
}

}  // namespace

WriteTable* WriteTable::create(const Location& loc, int columnCount, KobString& error) {
  if (columnCount < 0 || columnCount > kMaxColumns) {
    error = kobStringFormat("invalid work-table column count %d", columnCount);
    return nullptr;
  }
  try {
    std::unique_ptr<WriteTable> table(new WriteTable());
    table->columnCount_ = columnCount;
    // A fresh random name; the .tmp is made with O_EXCL so that two writers never
    // share a file, and a name already published is skipped.
    std::string tmp;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kCreateAttempts) {
        error = KobString("cannot find a free work-table name in '") + std::string_view(loc.folder) + "'";
        return nullptr;
      }
      int64_t id = 0;
      if (!newTableId(id)) {
        error = "cannot generate a work-table id";
        return nullptr;
      }
      const KobString name = tableNameForId(id);
      const std::string path = tablePath(loc.folder, loc.key, name);
      if (::access(path.c_str(), F_OK) == 0) continue;
      tmp = path + ".tmp";
      // Only the creation matters here, as SQLite opens the file by path afterwards. The
      // descriptor is closed before that, because closing it later would drop the process's POSIX
      // locks on the file.
      const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        table->id_ = id;
        table->name_ = name;
        table->path_ = path;  // set only now: the .tmp is ours to remove
        break;
      }
      // An existing .tmp belongs to another writer, so the loop tries a new id. Other errors, such
      // as a missing folder or no permission, would come back with each name and end the search.
      if (errno != EEXIST) {
        error = systemErrorText("cannot create work table", tmp, errno);
        return nullptr;
      }
    }
    // From here on the destructor removes the .tmp on every failure path.
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, which relies on the table having
    // one user thread.
    const int rc = sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Stored before the result is checked, because SQLite usually hands back a connection even
    // when opening fails, and it must still be closed.
    table->db_.reset(raw);
    if (rc != SQLITE_OK) {
      error = dbErrorText(raw, table->name_);
      return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    // Nobody reads a .tmp and a crash leaves only a .tmp, so the write needs neither a
    // journal nor syncs; the exclusive lock spares lock traffic per page.
    if (!exec(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE; BEGIN",
              table->name_, error) ||
        !createSchema(raw, table->id_, loc.key, table->name_, columnCount, error) ||
        !prepare(raw, insertSql(columnCount), table->name_, table->insert_, error) ||
        !prepare(raw, "INSERT INTO kwt_cols(idx, name) VALUES(?, ?)", table->name_, table->defineColumn_, error))
      return nullptr;
    // Room for the full list up front means that adding a name after its row was stored need not
    // grow the vector.
    table->columns_.reserve(static_cast<size_t>(columnCount));
    return table.release();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return nullptr;
  }
}

// A table released without close() is dropped, not published.
WriteTable::~WriteTable() {
  if (state_ == State::kWriting) abandon();
}

void WriteTable::abandon() {
  // Statements go before the connection they belong to, and the file is removed last. An empty
  // path_ means create never claimed a .tmp, so there is nothing to remove. The new state keeps
  // the destructor from doing this again.
  insert_.reset();
  defineColumn_.reset();
  db_.reset();
  if (!path_.empty()) ::unlink((path_ + ".tmp").c_str());
  state_ = State::kDropped;
}

bool WriteTable::checkWritable() {
  if (state_ != State::kWriting) return fail(KobString("work table '") + name_ + "' is closed");
  if (doomed_) return fail(KobString("work table '") + name_ + "' failed earlier and is dropped on close");
  return true;
}

// The type and size arguments are ignored; just the index and the name are stored.
bool WriteTable::defineColumn(int index, const KobString& name, int, int) {
  if (!checkWritable()) return false;
  // The next index must equal the number of columns already defined. With 3 columns and 2 defined
  // only index 2 passes; once 3 are defined, index 3 fails the second test.
  if (index != static_cast<int>(columns_.size()) || index >= columnCount_)
    return fail(kobStringFormat("work table '%s': column %d defined out of order (next is %d of %d)", name_.c_str(),
                                index, static_cast<int>(columns_.size()), columnCount_));
  try {
    sqlite3_stmt* stmt = defineColumn_.get();
    sqlite3_bind_int(stmt, 1, index);
    // SQLITE_STATIC makes no copy, which is enough because name outlives the step just below.
    sqlite3_bind_text64(stmt, 2, name.c_str(), name.length(), SQLITE_STATIC, SQLITE_UTF8);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return fail(dbErrorText(db_.get(), name_));
    columns_.push_back(name);
    return true;
  } catch (const std::bad_alloc&) {
    return failOutOfMemory();
  }
}

bool WriteTable::insertFailed() {
  // Without a journal SQLite cannot undo a half-done insert, so the file can no longer be relied
  // on. From here checkWritable refuses further work and close() drops the table.
  doomed_ = true;
  return fail(dbErrorText(db_.get(), name_));
}

bool WriteTable::insertCells(const RowView& row) {
  if (!checkWritable()) return false;
  // A row inserted too early is refused without dooming the table, so the caller can define the
  // rest and go on.
  if (static_cast<int>(columns_.size()) != columnCount_)
    return fail(KobString("work table '") + name_ + "': a row was inserted before every column was defined");
  if (!insertRowCells(insert_.get(), columnCount_, [&row](int i) { return row.cell(i); })) return insertFailed();
  ++rows_;
  return true;
}

// Takes an array of pointers, where insertRowValues takes an array of values. A null entry is
// passed on as a null pointer and never dereferenced here.
bool WriteTable::insertRow(KobDatavar* const* values) {
  if (!checkWritable()) return false;
  // With no columns there is nothing to read, so a null array is accepted and the row still
  // counts.
  if (columnCount_ > 0 && values == nullptr)
    return fail(KobString("no values for a row of work table '") + name_ + "'");
  if (static_cast<int>(columns_.size()) != columnCount_)
    return fail(KobString("work table '") + name_ + "': a row was inserted before every column was defined");
  const bool ok = insertRowCells(insert_.get(), columnCount_,
                                 [values](int i) { return cellOf(values[i] ? &values[i]->value : nullptr); });
  if (!ok) return insertFailed();
  ++rows_;
  return true;
}

bool WriteTable::insertRowValues(const KobDatavar* values) {
  if (!checkWritable()) return false;
  if (columnCount_ > 0 && values == nullptr)
    return fail(KobString("no values for a row of work table '") + name_ + "'");
  if (static_cast<int>(columns_.size()) != columnCount_)
    return fail(KobString("work table '") + name_ + "': a row was inserted before every column was defined");
  if (!insertRowCells(insert_.get(), columnCount_, [values](int i) { return cellOf(&values[i].value); }))
    return insertFailed();
  ++rows_;
  return true;
}

bool WriteTable::fetchRow(KobDatavar*, bool* atEnd) {
  if (atEnd) *atEnd = false;
  return fail(KobString("work table '") + name_ + "' is open for writing");
}

void WriteTable::getUri(KobString& out, int) const {
  out = "kowt:";
  out += name_;
}

// Calling it again repeats the outcome: true once published, false once dropped.
bool WriteTable::close() {
  if (state_ == State::kPublished) return true;
  if (state_ == State::kDropped) return fail(KobString("work table '") + name_ + "' was dropped");
  if (!doomed_ && static_cast<int>(columns_.size()) != columnCount_) {
    doomed_ = true;
    fail(kobStringFormat("work table '%s' was closed with %d of %d columns defined; it is dropped", name_.c_str(),
                         static_cast<int>(columns_.size()), columnCount_));
  }
  // The error text is left as it stands, so the caller can still read the latest failure after
  // close() returns false.
  if (doomed_) {
    abandon();
    return false;
  }
  // sqlite3_close refuses a connection that still has unfinalized statements, so both must go
  // before it.
  insert_.reset();
  defineColumn_.reset();
  KobString error;
  if (!exec(db_.get(), "COMMIT", name_, error)) {
    abandon();
    return fail(std::move(error));
  }
  // Closed by hand rather than through db_, so that the result can be checked before the file is
  // published. On failure db_ still owns the connection and abandon() releases it.
  const int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) {
    abandon();
    return fail(kobStringFormat("work table '%s': cannot close its file (%d)", name_.c_str(), rc));
  }
  (void)db_.release();  // closed above
  const std::string tmp = path_ + ".tmp";
  // Both names are in the same folder, so the rename is atomic: a reader finds either no table or
  // the complete one. It comes last, after the data is committed and the connection is closed.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Saved at once, since the unlink inside abandon() may change errno.
    const int err = errno;
    abandon();
    return fail(systemErrorText("cannot publish work table", path_, err));
  }
  state_ = State::kPublished;
  return true;
}

}  // namespace kwt
