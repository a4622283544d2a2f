#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kotables/work_table.h>

#include "kwt_db.h"
#include "kwt_ref.h"
#include "kwt_rows.h"

namespace kwt {

// Shared by both kinds: the answers a table gives when it is asked for the other kind's
// operations, and the identity texts.
class TableBase : public WorkTable {
 public:
  void getName(KobString& out) const override { out = name_; }
  int64_t getId() const override { return id_; }
  void getLastError(KobString& out) const override { out = lastError_; }
  void release() override;
  bool describeColumn(int index, KobString& name, int* type, int* size, int* scale) override;
  int getColumnCount() const override { return static_cast<int>(columns_.size()); }

  virtual ~TableBase() = default;

 protected:
  bool fail(KobString text);
  bool failOutOfMemory() { return fail(KobString("out of memory")); }

  // Constant after open (a writer adds its column names in defineColumn).
  KobString name_;
  int64_t id_ = 0;
  std::vector<KobString> columns_;
  // The table's one user thread.
  KobString lastError_;
};

// A published table opened to read through a reference's view.
class ReadTable final : public TableBase {
 public:
  // Null on failure, with the text in error.
  static ReadTable* open(const Location& loc, const TableRef& ref, KobString& error);

  bool defineColumn(int index, const KobString& name, int type, int size) override;
  bool insertRow(KobDatavar* const* values) override;
  bool insertRowValues(const KobDatavar* values) override;
  int64_t getRowCount() const override { return rowCount_; }
  bool fetchRow(KobDatavar* values, bool* atEnd) override;
  void getUri(KobString& out, int flags) const override;
  bool close() override;

  // For copies: the next row, valid until the next call. 1 row, 0 end, -1 error.
  int nextRow(RowView& row);

 private:
  ReadTable() = default;

  // Constant after open.
  KobString uri_;
  int64_t rowCount_ = 0;
  // The table's one user thread.
  DbPtr db_;
  std::unique_ptr<RowCursor> cursor_ = std::make_unique<RowCursor>();
  bool closed_ = false;
};

// A new table written into <file>.tmp in one transaction and renamed into place by close().
class WriteTable final : public TableBase {
 public:
  static WriteTable* create(const Location& loc, int columnCount, KobString& error);

  bool defineColumn(int index, const KobString& name, int type, int size) override;
  bool insertRow(KobDatavar* const* values) override;
  bool insertRowValues(const KobDatavar* values) override;
  int getColumnCount() const override { return columnCount_; }
  int64_t getRowCount() const override { return rows_; }
  bool fetchRow(KobDatavar* values, bool* atEnd) override;
  void getUri(KobString& out, int flags) const override;
  bool close() override;
  ~WriteTable() override;

  // For copies: one row of cells, one per column.
  bool insertCells(const RowView& row);

 private:
  WriteTable() = default;
  enum class State { kWriting, kPublished, kDropped };
  bool checkWritable();
  bool insertFailed();
  void abandon();  // closes the connection and removes the .tmp

  // Constant after create.
  std::string path_;  // the published name; the write goes to path_ + ".tmp"
  int columnCount_ = 0;
  // The table's one user thread.
  DbPtr db_;
  StmtPtr insert_;
  StmtPtr defineColumn_;
  int64_t rows_ = 0;
  bool doomed_ = false;
  State state_ = State::kWriting;
};

}  // namespace kwt
