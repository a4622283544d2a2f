#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <kocore/kob_string.h>

#include "kwt_db.h"
#include "kwt_ref.h"

namespace kwt {

// Where a table's files live.
struct Location {
  std::string folder;  // absolute
  KobString key;       // validated
};

// Opens the published file of table `fileName`, telling a missing table from one still
// being written. `display` names the table in texts.
bool openPublished(const Location& loc, const KobString& fileName, const KobString& display, DbPtr& db,
                   std::string& path, KobString& error);

// What a reference selects from one file: projected, renamed columns and a seq range
// (lo, hi] fixed when it is resolved.
struct SourceView {
  int64_t id = 0;
  KobString name;                // the file's table name
  std::vector<KobString> names;  // column names as the reader sees them
  std::vector<int> columns;      // their source column indices
  int64_t lo = 0;
  int64_t hi = 0;
};
// Runs inside the caller's read transaction on db.
bool resolveView(sqlite3* db, const TableRef& ref, SourceView& view, KobString& error);

// Opens the published file of ref and resolves its view in one read transaction, so
// the column list and the row bound agree.
bool openView(const Location& loc, const TableRef& ref, DbPtr& db, SourceView& view, KobString& error);

// One fetched row: its cells' texts live in the cursor's batch until the next fetch.
class RowView {
 public:
  struct Span {
    size_t offset;
    size_t size;  // kNull: a NULL cell
  };
  static constexpr size_t kNull = ~size_t{0};

  RowView(const char* base, const Span* spans) : base_(base), spans_(spans) {}
  Cell cell(int i) const {
    const Span& s = spans_[i];
    return s.size == kNull ? Cell{nullptr, 0} : Cell{base_ + s.offset, s.size};
  }

 private:
  const char* base_;
  const Span* spans_;
};

// Reads a view in batches of kBatch rows by seq range. Each batch is one short
// statement, so no lock is held between batches and appends commit meanwhile; the
// bound fixed in the view keeps the rows seen stable.
class RowCursor {
 public:
  static constexpr int64_t kBatch = 256;
  static constexpr size_t kInitialArena = size_t{64} * 1024;

  RowCursor() = default;
  RowCursor(const RowCursor&) = delete;  // SQLite holds its address
  RowCursor& operator=(const RowCursor&) = delete;
  ~RowCursor();

  // db is borrowed and must outlive the cursor.
  bool start(sqlite3* db, const SourceView& view, KobString& error);
  // 1: a row is in row(); 0: the end; -1: an error in `error`. May throw bad_alloc.
  int next(KobString& error);
  RowView row() const { return RowView(arena_.get(), spans_.data() + pos_ * static_cast<size_t>(width_)); }
  int64_t rowCount() const { return hi_ - lo_; }
  int width() const { return width_; }

 private:
  static constexpr const char* kTakeRow = "kwt_take_row";
  static void takeRow(sqlite3_context* context, int argc, sqlite3_value** argv);
  int fetchBatch(KobString& error);
  void appendText(const char* text, size_t size) {
    if (arenaCapacity_ - arenaSize_ < size) growArena(size);
    std::memcpy(arena_.get() + arenaSize_, text, size);
    arenaSize_ += size;
  }
  void growArena(size_t size);

  sqlite3* db_ = nullptr;
  bool registered_ = false;
  StmtPtr stmt_;
  KobString table_;
  int width_ = 0;
  int64_t lo_ = 0;
  int64_t hi_ = 0;
  int64_t next_ = 0;  // rows with seq <= next_ are fetched
  // The batch: every text back to back in the arena, one span per cell. A plain buffer
  // rather than a std::string, as this copy is most of a read's own cost.
  std::unique_ptr<char[]> arena_;
  size_t arenaSize_ = 0;
  size_t arenaCapacity_ = 0;
  std::vector<RowView::Span> spans_;
  size_t pos_ = 0;    // current row in the batch
  size_t count_ = 0;  // rows in the batch
  bool started_ = false;
};

}  // namespace kwt
