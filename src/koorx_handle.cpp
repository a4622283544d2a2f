// The report chain, cursor fields and the exception guard shared by every C handle kind.
#include "koorx_handle.h"

#include <exception>

#include "catalog.h"
#include "koorx_codes.h"

namespace koorx {

namespace {

constexpr int kMsgCouldNotCreate = 29;
constexpr int kMsgOutOfMemory = 444;
constexpr const char* kSource = "koorx_handle";
constexpr int kLineOutOfMemory = 120;

constexpr const char* kNoCursor = "no listing is open: open it before reading its rows";
constexpr const char* kNoRow = "the listing has no row %d";
constexpr const char* kNoRewind = "the listing cannot be read again from its first row";
constexpr const char* kNoStateFileCursor = "the state files cannot be listed";
constexpr const char* kNoListing = "the listing cannot be made";
constexpr const char* kNoCount = "the listing cannot count its rows";

constexpr int kColStateFile = 0;
constexpr int kColTimestamp = 1;

// The cursor's own text, or the fallback when it gives none: a host must learn why.
KobString cursorError(WECursor* cursor, const KobString& fallback) {
  KobString text = cursor->getErrorText();
  return text.isEmpty() ? fallback : text;
}

}  // namespace

// A failed string copy, or anything the host's function throws, would end the process in a
// noexcept function, so both are swallowed and that report is lost.
void callErrorRecord(ErrorCallbackRecord* record, std::string_view text) noexcept {
  if (!record || !record->fn) return;
  // The record gets a terminated text; a view need not be one.
  try {
    const std::string terminated(text);
    const size_t size = terminated.size();
    record->fn(record, terminated.c_str(), size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size));
  } catch (...) {
  }
}

void reportChain(const ChainLink* link, int levels, std::string_view text) noexcept {
  for (int level = 0; link && level < levels; ++level, link = link->parent) callErrorRecord(link->errorRecord, text);
}

KobString couldNotCreate(const char* what, const char* source, int line) {
  return catalogMessage(source, kMsgCouldNotCreate, line, {what});
}

void reportWrapFailure(const ChainLink* parent, const char* wrapper, const char* source, int line) noexcept {
  if (!parent) return;
  try {
    const KobString text = couldNotCreate(wrapper, source, line);
    callErrorRecord(parent->errorRecord, text.view());
    const ChainLink* root = parent;
    while (root->parent) root = root->parent;
    // A parent that is itself the root, such as an engine handle, has had the text already;
    // without this test its record would be called twice.
    if (root != parent) callErrorRecord(root->errorRecord, text.view());
  } catch (...) {
  }
}

void CursorField::close() noexcept {
  if (cursor) cursor->release();
  cursor = nullptr;
  row = -1;
}

// opened must not be the cursor already held: that one is released before the new pointer is
// stored. Passing null just closes the field.
void CursorField::open(WECursor* opened) noexcept {
  close();
  cursor = opened;
}

bool CursorField::moveTo(int index, KobString& error) {
  if (!cursor) {
    error = KobString(kNoCursor);
    return false;
  }
  // row becomes the row that the next step would reach. From row 2, index 3 needs a single step;
  // index 5 skips rows 3 and 4 in the loop and reads 5 last; index 2 is below 3, so the cursor is
  // reset and rows 0 and 1 are skipped first.
  ++row;
  if (index != row) {
    if (index < row) {
      if (!cursor->reset()) {
        error = cursorError(cursor, KobString(kNoRewind));
        return false;
      }
      row = 0;
    }
    while (row < index) {
      if (cursor->next() != 1) {
        error = cursorError(cursor, kobStringFormat(kNoRow, index));
        return false;
      }
      ++row;
    }
  }
  if (cursor->next() != 1) {
    error = cursorError(cursor, kobStringFormat(kNoRow, index));
    return false;
  }
  return true;
}

bool takeListing(CursorField& field, WECursor* cursor, const WECallCtx& ctx, int& count, KobString& error) {
  // Stored before the null test, so a failed open also releases the earlier listing and its rows
  // can no longer be read by mistake.
  field.open(cursor);
  count = 0;
  if (!cursor) {
    error = ctx.getErrorText();
    if (error.isEmpty()) error = KobString(kNoListing);
    return false;
  }
  if (!cursor->getRowCount(&count)) {
    // The cursor stays in field here although the listing counts as failed; the next open or close
    // releases it.
    error = cursorError(cursor, KobString(kNoCount));
    count = 0;
    return false;
  }
  return true;
}

bool takeStateFiles(CursorField& files, WECursor* cursor, int& count, KobString& error) {
  if (!cursor) {
    error = KobString(kNoStateFileCursor);
    files.close();
    count = 0;
    return false;
  }
  return takeListing(files, cursor, WECallCtx(), count, error);
}

bool readStateFileRow(CursorField& files, int index, KobString& fileBuffer, KobString& timeBuffer,
                      const char** stateFile, const char** timestamp, KobString& error) {
  if (!files.moveTo(index, error)) return false;
  const char* fileText = keepText(fileBuffer, files.cursor->getValue(kColStateFile));
  const char* timeText = keepText(timeBuffer, files.cursor->getValue(kColTimestamp));
  // Handed out once both texts are kept, so a copy that throws leaves the caller's two arguments
  // as they were.
  if (stateFile) *stateFile = fileText;
  if (timestamp) *timestamp = timeText;
  return true;
}

KobString exceptionText() noexcept {
  try {
    try {
      // Rethrows the exception in flight to sort it by type; with none in flight this would end
      // the process. bad_alloc comes before its base std::exception, or it would be caught as one.
      // The outer handler covers a failure while the text itself is made and gives a null string.
      throw;
    } catch (const std::bad_alloc&) {
      return catalogMessage(kSource, kMsgOutOfMemory, kLineOutOfMemory, {});
    } catch (const std::exception& e) {
      return KobString(e.what());
    } catch (...) {
      return KobString("unexpected failure in the C interface");
    }
  } catch (...) {
    return KobString();
  }
}

int variableTypeTextToHost(const KobString& text) { return swapVariableType(stringToVariableType(text)); }

}  // namespace koorx
