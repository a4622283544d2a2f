#pragma once
// The row cursor over one work table.
#include <cstdint>
#include <memory>

#include <flowcommon/we_cursor.h>
#include <kocore/kob_datavar.h>
#include <kocore/kob_string.h>
#include <kotables.h>

// Hands a work table's rows out as texts. The table is named by a reference (a plain
// table name or a "kowt" URI); with a non-zero id the table recorded under that id is
// opened instead. The opener calls open() and destroys the cursor when it fails.
//
// Without a table (never opened, or a reset that could not reopen) the cursor answers
// as an empty one: no columns, no rows, next() gives 0.
// Used by one thread at a time; takes no lock.
class ImplWTCursor : public WECursor {
 public:
  ImplWTCursor() = default;
  ImplWTCursor(const ImplWTCursor&) = delete;
  ImplWTCursor& operator=(const ImplWTCursor&) = delete;

  // False with the reason in getErrorText(). The manager is not owned and must outlive
  // the cursor.
  bool open(KoWorkTableManager* manager, const KobString& reference, int64_t id);

  KobString getErrorText() override;
  void release() override;
  int next() override;
  int getColumnCount() override;
  // Empty, with the table's reason in getErrorText(), when the column cannot be described.
  KobString getColumnName(int column) override;
  // Empty outside 0 .. getColumnCount() - 1 and when no row is current.
  KobString getValue(int column) override;
  // False when the table holds more rows than an int counts.
  bool getRowCount(int* count) override;
  bool isValid() override;
  // Reopens the very table open() reached (the same resolved reference, or the same
  // recorded id) and sizes the row to its columns.
  bool reset() override;
  virtual ~ImplWTCursor();

 private:
  // Opens what open() resolved into table_; false with the manager's text.
  bool openResolved();
  // values_ := one value per column of table_.
  bool allocateValues();
  void releaseTable();

  // Used by one thread at a time; no lock.
  KobString errorText;
  KobString reference;
  KoWorkTableManager* manager = nullptr;  // not owned
  WorkTable* table = nullptr;             // owned
  std::unique_ptr<KobDatavar[]> values;   // the current row, one per column
  int valueCount = 0;
  // What open() resolved, so that reset() reaches the same table: the reference to
  // open, or the recorded id (with the plain name for error texts).
  KobString target;
  bool openById = false;
  int64_t tableId = 0;
  bool rowCurrent = false;
};
