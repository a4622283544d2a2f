#pragma once
#include <cstdint>

#include <kocore.h>

// Rows of a query. Made by SqliteDatabase::query/queryBuffered and
// SqliteStatement::executeQuery/executeQueryBuffered; the caller frees it with close()
// or delete. Used by one thread at a time.
class KO_API SqliteResultSet {
 public:
  // Back before the first row; call before each scan.
  virtual void rewind() = 0;
  // 1: a row is current; 0: no more rows; 2: the scan failed (see getLastError).
  virtual int next() = 0;
  // Columns count from 0. SQL NULL, a bad column or no current row give a null text
  // (and false for the last two).
  virtual bool getString(KobString& out, int column) = 0;
  virtual int getInt(int column) = 0;
  virtual int64_t getInt64(int column) = 0;
  // Rows of a buffered result; -1 for a streaming one, which cannot know in advance.
  virtual int64_t getRowCount() = 0;
  virtual void getLastError(KobString& out) = 0;

  void close() { delete this; }
  virtual ~SqliteResultSet();
};
