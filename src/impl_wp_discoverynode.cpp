// The discovery view of a job node and the discovery table cursor.
#include "impl_wp_discoverynode.h"

#include <new>

#include <kocore.h>

#include "catalog.h"
#include "impl_wt_cursor.h"

namespace {

constexpr const char* kSource = "impl_wp_discoverynode";
constexpr int kInputColumns = 3;
constexpr const char* kInputColumnNames[kInputColumns] = {"NAME", "VALUE", "TYPE"};

}  // namespace

// ---- WPDiscoveryNodeImpl

KobString WPDiscoveryNodeImpl::getErrorText() { return errorText; }

WECursor* WPDiscoveryNodeImpl::getInputsCursor() {
  // The cursor handed out is this same object, so a view has one row position: asking for the
  // cursor again rewinds whoever is still reading it.
  row = -1;
  return static_cast<WECursor*>(this);
}

KobString WPDiscoveryNodeImpl::getInput(const KobString& name, int* valueType) {
  const NamedValue* input = inputs.find(name);
  // An unknown name gives the same empty text as an input whose value is empty, and valueType is
  // left unwritten, so a caller that reads the type must set it beforehand.
  if (!input) return KobString("");
  if (valueType) *valueType = input->type;
  return input->value;
}

WECursor* WPDiscoveryNodeImpl::openWorkTableCursor(const KobString& tableReference) {
  try {
    auto* cursor = new (std::nothrow) ImplWTCursor();
    if (!cursor) {
      errorText = catalogMessage(kSource, kMsgNoCursor, kLineNoCursor, {});
      return nullptr;
    }
    // Id 0 makes open() use the reference as it stands. On failure the text is copied out before
    // release(), which deletes the cursor that holds it.
    if (!cursor->open(manager, tableReference, 0)) {
      errorText = cursor->getErrorText();
      cursor->release();
      return nullptr;
    }
    return cursor;
  } catch (...) {
    // A plugin calls this: nothing may be thrown across to it.
    errorText = catalogMessage(kSource, kMsgNoCursor, kLineNoCursor, {});
    return nullptr;
  }
}

KobString WPDiscoveryNodeImpl::getJobInput(const KobString& name) {
  const KobString* value = jobInputs.find(name);
  return value ? *value : KobString("");
}

KobString WPDiscoveryNodeImpl::getType() { return type; }

void WPDiscoveryNodeImpl::release() {}

int WPDiscoveryNodeImpl::next() {
  const int count = static_cast<int>(inputs.count());
  // The row stops at the count and goes no further: with two inputs the calls give 1, 1, 0, the
  // row rests at 2, and later calls end here until the row is set back to -1.
  if (row >= count) return 0;
  ++row;
  return row < count ? 1 : 0;
}

int WPDiscoveryNodeImpl::getColumnCount() { return kInputColumns; }

KobString WPDiscoveryNodeImpl::getColumnName(int column) {
  if (column < 0 || column >= kInputColumns) return KobString("");
  return KobString(kInputColumnNames[column]);
}

KobString WPDiscoveryNodeImpl::getValue(int column) {
  // Before the first next() the row is -1, which the cast to size_t below would turn into a huge
  // index. After the last row it equals the count, and the null check on the input answers for
  // that.
  if (row < 0) return KobString("");
  KobString name;
  const NamedValue* input = inputs.valueAt(static_cast<size_t>(row), &name);
  if (!input) return KobString("");
  switch (column) {
    case 0:
      return name;
    case 1:
      return input->value;
    case 2:
      return variableTypeToString(input->type);
    default:
      return KobString("");
  }
}

bool WPDiscoveryNodeImpl::getRowCount(int* count) {
  if (count) *count = static_cast<int>(inputs.count());
  return true;
}

bool WPDiscoveryNodeImpl::isValid() { return true; }

bool WPDiscoveryNodeImpl::reset() {
  row = -1;
  return true;
}

void WPDiscoveryNodeImpl::bind(KoWorkTableManager* workTables, const KobString& nodeType) {
  manager = workTables;
  type = nodeType;
  row = -1;
  inputs.clear();
}

// ---- ImplWPDiscoveryCursor

ImplWPDiscoveryCursor* ImplWPDiscoveryCursor::create() {
  ResidentCursor* rows = createResidentCursor();
  if (!rows) return nullptr;
  auto* cursor = new (std::nothrow) ImplWPDiscoveryCursor(rows);
  // The wrapper owns the rows only once it exists; if it cannot be made they are released here, or
  // they would leak.
  if (!cursor) rows->release();
  return cursor;
}

KobString ImplWPDiscoveryCursor::getErrorText() { return inner->getErrorText(); }

void ImplWPDiscoveryCursor::release() {
  // The destructor does not free the inner cursor, so it is released here, and before the delete,
  // after which the member can no longer be read.
  inner->release();
  delete this;
}

int ImplWPDiscoveryCursor::next() { return inner->next(); }
int ImplWPDiscoveryCursor::getColumnCount() { return inner->getColumnCount(); }
KobString ImplWPDiscoveryCursor::getColumnName(int column) { return inner->getColumnName(column); }
KobString ImplWPDiscoveryCursor::getValue(int column) { return inner->getValue(column); }
bool ImplWPDiscoveryCursor::getRowCount(int* count) { return inner->getRowCount(count); }
bool ImplWPDiscoveryCursor::isValid() { return inner->isValid(); }
bool ImplWPDiscoveryCursor::reset() { return inner->reset(); }
void ImplWPDiscoveryCursor::addColumn(const KobString& name) { inner->addColumn(name); }
int ImplWPDiscoveryCursor::addRow() { return inner->addRow(); }
void ImplWPDiscoveryCursor::setCell(int column, int row, const KobString& value) { inner->setCell(column, row, value); }
