#pragma once
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_datavar.h>
#include <kocore/kob_string.h>

// One work table, opened either to write (from createTable) or to read (every other
// way). All cells are text; a null value is a NULL cell. A table object has its own
// storage connection and is used by one thread at a time.
// Plugins and hosts are compiled against this slot order: never reorder, add new
// virtuals last.
class KO_API WorkTable {
 public:
  // Writing. Columns are defined in index order before the first row; type 4 (text) is
  // the only kind kept. A failed insert dooms the write: close() then drops it.
  virtual bool defineColumn(int index, const KobString& name, int type, int size) = 0;
  virtual bool insertRow(KobDatavar* const* values) = 0;       // one pointer per column; null pointer = NULL
  virtual bool insertRowValues(const KobDatavar* values) = 0;  // one value per column

  // Shape. describeColumn gives type 4, size 0, scale 0.
  virtual int getColumnCount() const = 0;
  virtual bool describeColumn(int index, KobString& name, int* type, int* size, int* scale) = 0;
  virtual int64_t getRowCount() const = 0;

  // Reading: fills one value per column. False with *atEnd true is the end; false with
  // *atEnd false is an error (getLastError).
  virtual bool fetchRow(KobDatavar* values, bool* atEnd) = 0;

  // Identity. getUri gives "kowt:<name>" with the mapping and row range it was opened with.
  virtual void getName(KobString& out) const = 0;
  virtual int64_t getId() const = 0;
  virtual void getUri(KobString& out, int flags) const = 0;
  virtual void getLastError(KobString& out) const = 0;

  // close() publishes a write (when every column was defined and nothing failed; else
  // the write is dropped and false returned) or ends a read. release() frees the
  // object; a writer that was never closed is abandoned and its file removed.
  virtual bool close() = 0;
  virtual void release() = 0;

 protected:
  ~WorkTable() = default;
};
