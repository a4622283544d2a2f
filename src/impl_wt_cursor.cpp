/*
 * Reads a work table row by row and gives its values as texts. open() works out once which table
 * is meant, from a name, a URI or a recorded id, and keeps the answer in target, openById and
 * tableId, so that reset() can open the same table again without resolving anything. Both then
 * open the table first and allocate the value array second, because the array is sized from the
 * open table's column count. next() fetches into that array and sets rowCurrent, which getValue()
 * checks before it reads a value.
 */
#include "impl_wt_cursor.h"

#include <climits>
#include <new>

#include <kocore/ko_uri.h>
#include <kocore/kob_message.h>

#include "catalog.h"

namespace {

constexpr const char* kSource = "impl_wt_cursor";

// Bad table reference, with the reference.
constexpr int kMsgBadReference = 1598;
constexpr int kLineNoIdUri = 77;
constexpr int kLineUriWithId = 115;
// Could not make, with what.
constexpr int kMsgCouldNotMake = 29;
constexpr int kLineQueryParameter = 91;
constexpr const char* kWhatQueryParameter = "Work table URI column";
// A parameter refused by the work-table URI, with that URI.
constexpr int kMsgParameterRefused = 1599;
constexpr int kLineParameterRefused = 101;
// The value array could not be allocated.
constexpr int kMsgValueArray = 1642;
constexpr int kLineValueArray = 141;

constexpr const char* kTextNoManager = "No work-table manager is available.";
constexpr const char* kSchemeWorkTable = "kowt";

// Releases a URI on every path out of open().
template <typename U>
struct UriRelease {
  void operator()(U* uri) const { uri->release(); }
};
template <typename U>
using UriPtr = std::unique_ptr<U, UriRelease<U>>;

}  // namespace

ImplWTCursor::~ImplWTCursor() { releaseTable(); }

void ImplWTCursor::releaseTable() {
  // Cleared with the table, so getValue() cannot hand out values left in the array from a row of
  // the table just closed.
  rowCurrent = false;
  if (table) table->release();
  table = nullptr;
}

bool ImplWTCursor::open(KoWorkTableManager* workTables, const KobString& tableReference, int64_t id) {
  releaseTable();
  manager = workTables;
  reference = tableReference;
  target = tableReference;
  openById = false;
  tableId = id;
  if (!manager) {
    errorText = kTextNoManager;
    return false;
  }
  // With id 0 the target stays the reference as given, name or URI, and openTable() gets it
  // unchanged.
  if (id != 0) {
    target = KobString("");
    UriPtr<KoURI> uri(getURIFromURIString(reference));
    if (!uri) {
      // A plain name: the table recorded under the id.
      openById = true;
    } else {
      KobString scheme;
      uri->getScheme(scheme);
      // A work-table reference names its own table; an id on top of it is ambiguous.
      if (scheme.compare(kSchemeWorkTable, false) == 0) {
        errorText = catalogMessage(kSource, kMsgBadReference, kLineUriWithId, {reference});
        return false;
      }
      KobString path;
      uri->getPath(path);
      UriPtr<KoWorkTableURI> wtUri(getWorkTableURIFromComponents(path, id, -1));
      if (!wtUri) {
        errorText = catalogMessage(kSource, kMsgBadReference, kLineNoIdUri, {reference});
        return false;
      }
      const int count = uri->getQueryParameterCount();
      // The new URI is built from path and id alone, so the query parameters are carried over one
      // by one; the first one that cannot be read or is refused fails the whole open.
      for (int i = 0; i < count; ++i) {
        KobString name, value, refused;
        int flag = 0;
        if (!uri->getQueryParameter(i, name, value, &flag)) {
          errorText = catalogMessage(kSource, kMsgCouldNotMake, kLineQueryParameter, {kWhatQueryParameter});
          return false;
        }
        if (!wtUri->addQueryParameter(name, value, flag, refused)) {
          KobString text;
          wtUri->toString(text);
          errorText = catalogMessage(kSource, kMsgParameterRefused, kLineParameterRefused, {text});
          return false;
        }
      }
      wtUri->toString(target);
    }
  }
  // If the table opens but the array cannot be allocated, the table stays held and is released by
  // the destructor or the next open().
  if (!openResolved()) return false;
  return allocateValues();
}

bool ImplWTCursor::openResolved() {
  if (openById) {
    table = manager->openTableById(reference, -1, 0, KoWorkTableId{tableId, -1}, errorText);
  } else {
    table = manager->openTable(target, 0, errorText);
  }
  return table != nullptr;
}

bool ImplWTCursor::allocateValues() {
  values.reset();
  valueCount = 0;
  const int n = table->getColumnCount();
  // A table without columns is no failure: the array stays null and valueCount 0, so getValue()
  // rejects every column.
  if (n <= 0) return true;
  values.reset(new (std::nothrow) KobDatavar[static_cast<size_t>(n)]);
  if (!values) {
    errorText = catalogMessage(kSource, kMsgValueArray, kLineValueArray, {});
    return false;
  }
  valueCount = n;
  return true;
}

KobString ImplWTCursor::getErrorText() { return errorText; }

void ImplWTCursor::release() { delete this; }

// Gives 1 for a row, 0 at the end or without a table, and 2 when the fetch failed, with the
// table's reason in errorText. Callers must not treat the result as a plain yes or no.
int ImplWTCursor::next() {
  rowCurrent = false;
  if (!table) return 0;
  bool atEnd = false;
  if (table->fetchRow(values.get(), &atEnd)) {
    rowCurrent = true;
    return 1;
  }
  if (atEnd) return 0;
  table->getLastError(errorText);
  return 2;
}

int ImplWTCursor::getColumnCount() { return table ? table->getColumnCount() : 0; }

KobString ImplWTCursor::getColumnName(int column) {
  if (!table) return KobString("");
  KobString name;
  int type = 0, size = 0, scale = 0;
  if (table->describeColumn(column, name, &type, &size, &scale)) return name;
  table->getLastError(errorText);
  return KobString("");
}

KobString ImplWTCursor::getValue(int column) {
  if (!rowCurrent || column < 0 || column >= valueCount) return KobString("");
  return values[column].asString();
}

bool ImplWTCursor::getRowCount(int* count) {
  const int64_t rows = table ? table->getRowCount() : 0;
  // The low 32 bits are written even when the result is false: 3,000,000,000 rows store
  // -1294967296, so the count means something only after a true result.
  if (count) *count = static_cast<int>(static_cast<uint32_t>(rows));
  return rows >= 0 && rows <= INT_MAX;
}

bool ImplWTCursor::isValid() { return true; }

bool ImplWTCursor::reset() {
  releaseTable();
  if (!manager) {
    errorText = kTextNoManager;
    return false;
  }
  // The value array follows the table: without one the cursor answers as an empty one.
  if (!openResolved() || !allocateValues()) {
    // The table may already be open when the array fails, so it is closed here too.
    releaseTable();
    values.reset();
    valueCount = 0;
    return false;
  }
  return true;
}
