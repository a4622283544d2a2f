#pragma once
// What a discovery object sees of the job node it describes, and the table it fills.
// Slot order is the binary contract with plugins: never reorder.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECursor;

// The node being described: its type, resolved inputs, job inputs and work tables.
// Borrowed; valid during the discovery call it is handed to.
class KO_API WPDiscoveryNode {
 public:
  // 0. Text of the last failure of openWorkTableCursor.
  virtual KobString getErrorText() = 0;
  // 1. Columns "NAME", "VALUE", "TYPE", one row per resolved input, rewound. It belongs to
  // the node: releasing it does nothing.
  virtual WECursor* getInputsCursor() = 0;
  // 2. The resolved input's value and, when type is given, its variable type; an absent
  // name gives "" and leaves *type alone.
  virtual KobString getInput(const KobString& name, int* type) = 0;
  // 3. A new cursor over a work table of the job; null on failure (see getErrorText).
  // The caller releases it.
  virtual WECursor* openWorkTableCursor(const KobString& tableReference) = 0;
  // 4. "" when absent.
  virtual KobString getJobInput(const KobString& name) = 0;
  // 5.
  virtual KobString getType() = 0;

 protected:
  ~WPDiscoveryNode() = default;
};

// The table a discovery object fills. The signatures are those of ResidentCursor's three
// fill operations, so that one class can implement both faces with one set of overrides.
class KO_API WPDiscoveryCursor {
 public:
  // 0.
  virtual void addColumn(const KobString& name) = 0;
  // 1. The new row's index, or -1 when it could not be added.
  virtual int addRow() = 0;
  // 2.
  virtual void setCell(int column, int row, const KobString& value) = 0;

 protected:
  ~WPDiscoveryCursor() = default;
};
