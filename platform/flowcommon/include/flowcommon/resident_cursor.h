#pragma once
// An in-memory table that code fills and then hands out as a WECursor.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <flowcommon/we_cursor.h>

// The nine cursor operations, then three to fill the table (slots 9 to 11).
// Cells never set are null, also those of a column added after rows. A fill that fails
// (no memory, a cell outside the table) is remembered: next() then answers 2 with the
// reason, so a reader never takes a half-filled table for a whole one.
class KO_API ResidentCursor : public WECursor {
 public:
  virtual void addColumn(const KobString& name) = 0;
  // The new row's index, or -1 when it could not be added.
  virtual int addRow() = 0;
  virtual void setCell(int column, int row, const KobString& value) = 0;

 protected:
  ~ResidentCursor() = default;
};

// An empty cursor with no columns; null when out of memory.
KO_API ResidentCursor* createResidentCursor();
