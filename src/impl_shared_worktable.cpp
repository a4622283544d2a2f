// Tables into and out of work tables. The three copies into a new work table are one
// algorithm over a RowSource; what differs between them is only where rows come from
// and the lines their allocation failures report.
#include <memory>
#include <new>

#include <flowcommon/we_cursor.h>
#include <kocore/kob_config.h>
#include <kocore/kob_message.h>
#include <kowf/we_callctx.h>

#include "impl_shared.h"

#include "catalog.h"

namespace {

constexpr const char* kSource = "impl_shared";

// A value or pointer array could not be allocated.
constexpr int kMsgAllocation = 1512;
struct AllocationLines {
  int values;
  int pointers;
};
constexpr AllocationLines kCursorCopyLines{27, 32};
constexpr AllocationLines kJobValueCopyLines{92, 97};
constexpr AllocationLines kNodeValueCopyLines{156, 161};
constexpr int kLineLoadValues = 215;
constexpr int kLineColumnsCopy = 260;

// Callers reach these with whatever their owner holds; a job whose manager could not be
// made has none, and a cursor may fail without saying why.
constexpr const char* kTextNoManager = "No work-table manager is available.";
constexpr const char* kTextNoCursor = "No cursor was given to copy from.";
constexpr const char* kTextCursorFailed = "The cursor failed while its rows were read.";

constexpr const char* kKeyTempFolder = "BASE/TEMP";
constexpr int kTextColumnType = 4;

bool failAllocation(WECallCtx* ctx, int line) {
  ctx->setError(catalogMessage(kSource, kMsgAllocation, line, {}));
  return false;
}

KobString lastErrorOf(const WorkTable* table) {
  KobString text;
  table->getLastError(text);
  return text;
}

// Where a copy into a new work table reads its columns and rows.
class RowSource {
 public:
  virtual int columnCount() = 0;
  virtual KobString columnName(int column) = 0;
  // 1 a row is current, 0 no further row, anything else an error (errorText).
  virtual int nextRow() = 0;
  virtual KobString value(int column) = 0;
  virtual KobString errorText() = 0;

 protected:
  ~RowSource() = default;
};

class CursorSource final : public RowSource {
 public:
  explicit CursorSource(WECursor* cursor) : cursor_(cursor) {}
  int columnCount() override { return cursor_->getColumnCount(); }
  KobString columnName(int column) override { return cursor_->getColumnName(column); }
  int nextRow() override { return cursor_->next(); }
  KobString value(int column) override { return cursor_->getValue(column); }
  KobString errorText() override {
    KobString text = cursor_->getErrorText();
    return text.isEmpty() ? KobString(kTextCursorFailed) : text;
  }

 private:
  WECursor* cursor_;
};

class DefaultValueSource final : public RowSource {
 public:
  explicit DefaultValueSource(const BaseDefaultValue& value) : table_(value.getTable()) {}
  int columnCount() override { return table_.getColumnCount(); }
  KobString columnName(int column) override { return table_.getColumnName(column); }
  // The count is asked again for every row.
  int nextRow() override { return ++row_ < table_.getRowCount() ? 1 : 0; }
  KobString value(int column) override { return table_.getCell(column, row_); }
  KobString errorText() override { return KobString(); }

 private:
  const DefaultValueTable& table_;
  int row_ = -1;
};

// A table being written: published by publish(), otherwise abandoned and dropped, so
// that no failure path leaves a half-made table in the manager.
class NewTable {
 public:
  NewTable(KoWorkTableManager* manager, WorkTable* table) : manager_(manager), table_(table) {}
  NewTable(const NewTable&) = delete;
  NewTable& operator=(const NewTable&) = delete;
  ~NewTable() {
    if (table_) abandon();
  }

  WorkTable* operator->() const { return table_; }

  // The table's own error into the context; the table is dropped.
  bool fail(WECallCtx* ctx) {
    ctx->setError(lastErrorOf(table_));
    abandon();
    return false;
  }

  // Closes the write, which publishes it. A close that fails is a failed copy.
  bool publish(WECallCtx* ctx, KobString& tableName) {
    KobString name;
    table_->getName(name);
    if (!table_->close()) return fail(ctx);
    table_->release();
    table_ = nullptr;
    tableName = name;
    return true;
  }

 private:
  // Released before it is closed, the writer is never published; the drop removes
  // whatever storage the manager may still hold for it.
  void abandon() noexcept {
    KobString name;
    try {
      table_->getName(name);
    } catch (...) {
    }
    table_->release();
    table_ = nullptr;
    try {
      KobString ignored;
      if (!name.isEmpty()) manager_->dropTable(name, ignored);
    } catch (...) {
    }
  }

  KoWorkTableManager* manager_;
  WorkTable* table_;
};

// A table opened to read; closed and released on every path.
class OpenTable {
 public:
  explicit OpenTable(WorkTable* table) : table_(table) {}
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable() {
    table_->close();
    table_->release();
  }
  WorkTable* operator->() const { return table_; }
  WorkTable* get() const { return table_; }

 private:
  WorkTable* table_;
};

bool copyRows(RowSource& source, WECallCtx* ctx, KoWorkTableManager* manager, KobString& tableName,
              AllocationLines lines) {
  if (!manager) return ctx->fail(kTextNoManager);
  const int n = source.columnCount();
  KobString error;
  WorkTable* created = manager->createTable(n, 0, 0, error);
  if (!created) return ctx->fail(error);
  NewTable table(manager, created);
  // A source without columns gives a table without rows; its rows are not read.
  if (n <= 0) return table.publish(ctx, tableName);

  std::unique_ptr<KobDatavar[]> values(new (std::nothrow) KobDatavar[static_cast<size_t>(n)]);
  if (!values) return failAllocation(ctx, lines.values);
  std::unique_ptr<KobDatavar*[]> pointers(new (std::nothrow) KobDatavar*[static_cast<size_t>(n)]);
  if (!pointers) return failAllocation(ctx, lines.pointers);
  for (int i = 0; i < n; ++i) pointers[i] = &values[i];

  for (int i = 0; i < n; ++i) {
    if (!table->defineColumn(i, source.columnName(i), kTextColumnType, 0)) return table.fail(ctx);
  }
  for (;;) {
    const int rc = source.nextRow();
    if (rc == 0) break;
    // A source that fails part-way must not pass for a shorter whole.
    if (rc != 1) return ctx->fail(source.errorText());
    for (int i = 0; i < n; ++i) values[i].assign(source.value(i));
    if (!table->insertRow(pointers.get())) return table.fail(ctx);
  }
  return table.publish(ctx, tableName);
}

bool copyRowsGuarded(RowSource& source, WECallCtx* ctx, KoWorkTableManager* manager, KobString& tableName,
                     AllocationLines lines) {
  try {
    return copyRows(source, ctx, manager, tableName, lines);
  } catch (const std::bad_alloc&) {
    return failAllocation(ctx, lines.values);
  }
}

bool loadRows(BaseDefaultValue& target, KoWorkTableManager* manager, WECallCtx* ctx, const KobString& reference) {
  if (!manager) return ctx->fail(kTextNoManager);
  KobString error;
  WorkTable* opened = manager->openTable(reference, 0, error);
  if (!opened) return ctx->fail(error);
  OpenTable table(opened);

  target.getTable().clear();
  target.setType(1);
  for (int i = 0; i < table->getColumnCount(); ++i) {
    KobString name;
    int type = 0, size = 0, scale = 0;
    if (!table->describeColumn(i, name, &type, &size, &scale)) return ctx->fail(lastErrorOf(table.get()));
    if (target.addColumn(name, ctx) < 0) return false;
  }

  const int n = table->getColumnCount();
  std::unique_ptr<KobDatavar[]> values;
  if (n > 0) {
    values.reset(new (std::nothrow) KobDatavar[static_cast<size_t>(n)]);
    if (!values) return failAllocation(ctx, kLineLoadValues);
  }
  for (;;) {
    bool atEnd = false;
    if (!table->fetchRow(values.get(), &atEnd)) {
      if (atEnd) return true;
      return ctx->fail(lastErrorOf(table.get()));
    }
    const int row = target.addRow(ctx);
    if (row < 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!target.setValue(row, i, ctx, values[i].asString())) return false;
    }
  }
}

}  // namespace

bool copyCursorToWorkTable(WECallCtx* ctx, KoWorkTableManager* manager, WECursor* source, KobString& tableName) {
  if (!source) return ctx->fail(kTextNoCursor);
  CursorSource rows(source);
  return copyRowsGuarded(rows, ctx, manager, tableName, kCursorCopyLines);
}

bool copyTableToWorkTable(const BaseDefaultValue& source, WECallCtx* ctx, KoWorkTableManager* manager,
                          KobString& tableName) {
  DefaultValueSource rows(source);
  return copyRowsGuarded(rows, ctx, manager, tableName, kJobValueCopyLines);
}

bool copyDefaultValueToWorkTable(const BaseDefaultValue& source, WECallCtx* ctx, KoWorkTableManager* manager,
                                 KobString& tableName) {
  DefaultValueSource rows(source);
  return copyRowsGuarded(rows, ctx, manager, tableName, kNodeValueCopyLines);
}

bool loadDefaultValueFromWorkTable(BaseDefaultValue& target, KoWorkTableManager* manager, WECallCtx* ctx,
                                   const KobString& reference) {
  try {
    return loadRows(target, manager, ctx, reference);
  } catch (const std::bad_alloc&) {
    return failAllocation(ctx, kLineLoadValues);
  }
}

bool createWorkTableFromColumns(const DefaultValueTable& columnPairs, WECallCtx* ctx, KoWorkTableManager* manager,
                                KobString& tableName) {
  try {
    if (!manager) return ctx->fail(kTextNoManager);
    const int n = columnPairs.getRowCount();
    KobString error;
    WorkTable* created = manager->createTable(n, 0, 0, error);
    if (!created) return ctx->fail(error);
    NewTable table(manager, created);
    for (int i = 0; i < n; ++i) {
      // Cell 1 of a pair is its target column.
      if (!table->defineColumn(i, columnPairs.getCell(1, i), kTextColumnType, 0)) return table.fail(ctx);
    }
    return table.publish(ctx, tableName);
  } catch (const std::bad_alloc&) {
    return failAllocation(ctx, kLineColumnsCopy);
  }
}

KoWorkTableManager* createWorkTableManager(const KobString& name, const KobString& folder) {
  try {
    KobString where = folder;
    if (folder.isNull()) {
      where = KobString("");
      KobConfigOptions* options = kobGetConfigOptions("");
      if (options && !options->get(kKeyTempFolder, where)) where = KobString("");
    }
    KobString error;
    return kowtCreateManager(name, where, &error);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
