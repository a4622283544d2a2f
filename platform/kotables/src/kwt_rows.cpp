/*
 * Finds a published table file, works out which columns and rows a reference selects, and reads
 * them in batches. openView opens the file and fixes the view in one short transaction; RowCursor
 * then walks the view's seq range with one statement per batch. That statement calls takeRow for
 * each row, which copies the cells into a shared arena and records a span per cell. next() hands
 * out rows from the batch and fetches another when it runs out.
 */
#include "kwt_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kwt_names.h"

namespace kwt {

bool openPublished(const Location& loc, const KobString& fileName, const KobString& display, DbPtr& db,
                   std::string& path, KobString& error) {
  path = tablePath(loc.folder, loc.key, fileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A writer fills the .tmp and renames it only on success, so its presence without the final
    // file means the table is not published yet.
    const std::string tmp = path + ".tmp";
    if (::stat(tmp.c_str(), &st) == 0)
      error = KobString("work table '") + display + "' is still being written";
    else
      error = KobString("work table '") + display + "' not found";
    return false;
  }
  return openExisting(path, display, db, error);
}

bool resolveView(sqlite3* db, const TableRef& ref, SourceView& view, KobString& error) {
  TableInfo info;
  if (!readTableInfo(db, ref.text, info, error)) return false;
  // A file whose stored id differs from the one asked for is treated as missing.
  if (ref.hasId && info.id != ref.id) {
    error = KobString("work table '") + ref.text + "' not found";
    return false;
  }
  view.id = info.id;
  view.name = ref.fileName();
  view.names.clear();
  view.columns.clear();
  if (ref.mappings.empty()) {
    view.names = info.columns;
    for (size_t i = 0; i < info.columns.size(); ++i) view.columns.push_back(static_cast<int>(i));
  } else {
    for (const ColumnMapping& m : ref.mappings) {
      auto it = std::find_if(info.columns.begin(), info.columns.end(),
                             [&](const KobString& c) { return c.compare(m.source, true) == 0; });
      if (it == info.columns.end()) {
        error = KobString("work table '") + ref.text + "' has no column '" + m.source + "'";
        return false;
      }
      view.names.push_back(m.target);
      view.columns.push_back(static_cast<int>(it - info.columns.begin()));
    }
  }
  view.lo = 0;
  view.hi = info.lastSeq;
  if (ref.hasRows) {
    // Both ends are clamped to the rows present when the view is resolved. With 100 rows,
    // $rows=90,20 gives lo 90 and hi 100, thus seq 91 to 100; $rows=150,5 gives lo and hi 100, an
    // empty view.
    view.lo = std::min(ref.first, info.lastSeq);
    view.hi = view.lo + std::min(ref.count, info.lastSeq - view.lo);
  }
  return true;
}

bool openView(const Location& loc, const TableRef& ref, DbPtr& db, SourceView& view, KobString& error) {
  std::string path;
  if (!openPublished(loc, ref.fileName(), ref.text, db, path, error)) return false;
  if (!exec(db.get(), "BEGIN", ref.text, error)) return false;
  const bool resolved = resolveView(db.get(), ref, view, error);
  KobString ignored;
  // The transaction ends even when resolving failed, and its own error goes to a separate string
  // so that it cannot overwrite the one from resolveView.
  exec(db.get(), "COMMIT", ref.text, ignored);
  return resolved;
}

bool RowCursor::start(sqlite3* db, const SourceView& view, KobString& error) {
  db_ = db;
  table_ = view.name;
  width_ = static_cast<int>(view.columns.size());
  lo_ = view.lo;
  hi_ = view.hi;
  next_ = view.lo;
  pos_ = count_ = 0;
  started_ = false;
  // The row's cells reach takeRow in one call, which copies them into the batch: far
  // cheaper than a column call per cell. DIRECTONLY keeps it out of any schema object.
  if (sqlite3_create_function_v2(db, kTakeRow, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, &RowCursor::takeRow, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    error = dbErrorText(db, table_);
    return false;
  }
  registered_ = true;
  if (!prepare(db,
               std::string("SELECT ") + kTakeRow + "(" + columnList(view.columns) +
                   ") FROM kwt_rows WHERE seq > ?1 AND seq <= ?2 ORDER BY seq",
               table_, stmt_, error))
    return false;
  spans_.assign(static_cast<size_t>(kBatch) * static_cast<size_t>(width_), RowView::Span{0, RowView::kNull});
  if (!arena_) {
    arena_.reset(new char[kInitialArena]);
    arenaCapacity_ = kInitialArena;
  }
  return true;
}

// After an error the batch is empty and next_ has not moved, so another call tries the same range
// again.
int RowCursor::next(KobString& error) {
  if (started_ && pos_ + 1 < count_) {
    ++pos_;
    return 1;
  }
  started_ = true;
  pos_ = 0;
  count_ = 0;
  // A range that yields no rows does not end the read; the loop goes on until next_ reaches hi_.
  while (count_ == 0 && next_ < hi_) {
    if (fetchBatch(error) < 0) return -1;
  }
  return count_ > 0 ? 1 : 0;
}

// Spans hold offsets rather than pointers, so moving the arena in the middle of a batch leaves
// them valid. With 60000 bytes used of 65536 and 100000 more needed, the capacity goes to 131072
// and then 262144.
void RowCursor::growArena(size_t size) {
  size_t capacity = std::max<size_t>(arenaCapacity_ * 2, kInitialArena);
  while (capacity - arenaSize_ < size) capacity *= 2;
  std::unique_ptr<char[]> grown(new char[capacity]);
  std::memcpy(grown.get(), arena_.get(), arenaSize_);
  arena_ = std::move(grown);
  arenaCapacity_ = capacity;
}

RowCursor::~RowCursor() {
  // The statement uses the function and the function holds this object's address, so the statement
  // goes first and the registration after it.
  stmt_.reset();
  if (registered_)
    sqlite3_create_function_v2(db_, kTakeRow, -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void RowCursor::takeRow(sqlite3_context* context, int argc, sqlite3_value** argv) {
  RowCursor* self = static_cast<RowCursor*>(sqlite3_user_data(context));
  // These checks keep the span writes below inside spans_, which has room for kBatch rows of
  // width_ cells.
  if (argc != self->width_ || self->count_ >= static_cast<size_t>(kBatch)) {
    sqlite3_result_error(context, "work-table batch out of step", -1);
    return;
  }
  // count_ is still the index of the row being stepped, as fetchBatch raises it only after
  // sqlite3_step returns.
  RowView::Span* span = self->spans_.data() + self->count_ * static_cast<size_t>(self->width_);
  try {
    for (int c = 0; c < argc; ++c, ++span) {
      const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[c]));
      if (text != nullptr) {
        const size_t size = static_cast<size_t>(sqlite3_value_bytes(argv[c]));
        *span = RowView::Span{self->arenaSize_, size};
        self->appendText(text, size);
      } else if (sqlite3_value_type(argv[c]) == SQLITE_NULL) {
        *span = RowView::Span{0, RowView::kNull};
      } else {
        // A null text for a value that is not NULL means the conversion ran out of memory, so it
        // must not pass as a NULL cell.
        sqlite3_result_error_nomem(context);
        return;
      }
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);  // nothing may unwind through SQLite
  }
}

int RowCursor::fetchBatch(KobString& error) {
  // With lo 0 and hi 600 the batches cover seq 1 to 256, 257 to 512 and 513 to 600.
  const int64_t upper = std::min(next_ + kBatch, hi_);
  sqlite3_stmt* stmt = stmt_.get();
  sqlite3_bind_int64(stmt, 1, next_);
  sqlite3_bind_int64(stmt, 2, upper);
  int rc = SQLITE_DONE;
  // The arena's memory is reused, which is why a RowView is good only until the next fetch.
  arenaSize_ = 0;
  while (count_ < static_cast<size_t>(kBatch) && (rc = sqlite3_step(stmt)) == SQLITE_ROW) ++count_;
  if (rc == SQLITE_ROW) rc = SQLITE_DONE;  // seq is dense: the range holds no more
  sqlite3_reset(stmt);                     // ends the read transaction of this batch
  if (rc != SQLITE_DONE) {
    error = dbErrorText(db_, table_);
    count_ = 0;
    return -1;
  }
  next_ = upper;
  return 0;
}

}  // namespace kwt
