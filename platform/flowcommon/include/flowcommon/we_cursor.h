#pragma once
// The row cursor interface the engine, plugins and hosts pass tables through.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// A forward cursor over rows of text cells. A fresh cursor stands before its first row.
// Whoever is handed a cursor owns it and frees it with release().
// The slot order below is a binary contract with plugins and the C layer: never reorder,
// add new operations last.
class KO_API WECursor {
 public:
  // Text of the last error (the one behind a 2 from next()).
  virtual KobString getErrorText() = 0;
  virtual void release() = 0;
  // 1 a row is now current, 0 no further row, 2 an error. The first call makes the first
  // row current.
  virtual int next() = 0;
  virtual int getColumnCount() = 0;
  // Empty when the column is out of range.
  virtual KobString getColumnName(int column) = 0;
  // The cell of the current row; empty when no row is current or the column is out of range.
  virtual KobString getValue(int column) = 0;
  // False when the implementation cannot tell the number of rows.
  virtual bool getRowCount(int* count) = 0;
  // True in every implementation.
  virtual bool isValid() = 0;
  // Back before the first row.
  virtual bool reset() = 0;

 protected:
  ~WECursor() = default;
};
