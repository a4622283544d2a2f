#pragma once
// Rows across the C boundary: the cursor handle that shows an engine cursor to a host, the
// adapter that shows a host's C cursor to the engine, and the work-table string cursor.
#include <flowcommon.h>
#include <kocore.h>
#include <kocore/kob_ccursor.h>
#include <kotables.h>

namespace koorx {

// A C cursor over an engine cursor, which it owns; the host frees it through position 11.
// Its three texts (column name, error text, value) share one buffer.
class CursorHandle : public KobCCursor {
 public:
  explicit CursorHandle(WECursor* cursor) noexcept;
  ~CursorHandle();
  CursorHandle(const CursorHandle&) = delete;
  CursorHandle& operator=(const CursorHandle&) = delete;

  WECursor* cursor;
  KobString text;
};

// A new cursor handle over cursor, or null (nothing reported) when none can be made; the
// cursor is released then.
KobCCursor* cursorWrap(WECursor* cursor) noexcept;

// The engine's view of a host's C cursor, for the duration of one call; the host cursor
// stays the host's.
class WECursorKOWF final : public WECursor {
 public:
  explicit WECursorKOWF(KobCCursor* host) noexcept : host_(host) {}
  WECursorKOWF(const WECursorKOWF&) = delete;
  WECursorKOWF& operator=(const WECursorKOWF&) = delete;
  virtual ~WECursorKOWF() = default;

  KobString getErrorText() override;
  // Made on the stack: nothing to free, and the host cursor is left alone.
  void release() override {}
  int next() override;
  int getColumnCount() override;
  KobString getColumnName(int column) override;
  KobString getValue(int column) override;
  bool getRowCount(int* count) override;
  bool isValid() override { return true; }
  bool reset() override;

 private:
  KobCCursor* host_;
};

// A C cursor over the rows of one work table, read into texts when the table is attached.
class KoWorkTableStringKOWFCursor {
 public:
  explicit KoWorkTableStringKOWFCursor(KobStringKOWFCursor* rows) noexcept : rows_(rows) {}
  KoWorkTableStringKOWFCursor(const KoWorkTableStringKOWFCursor&) = delete;
  KoWorkTableStringKOWFCursor& operator=(const KoWorkTableStringKOWFCursor&) = delete;

  // Reads every row of table and releases it; false with the table's text in error.
  bool attach(WorkTable* table, KobString& error);
  // Hands the C cursor out to its reader, who frees it through position 11; this object
  // is gone afterwards.
  KobCCursor* getHandle() noexcept;
  // Frees a cursor whose handle was never handed out.
  void destroy() noexcept;

 private:
  ~KoWorkTableStringKOWFCursor() = default;
  KobStringKOWFCursor* rows_;
};

// A new work-table string cursor for tables of manager, or null when memory runs out.
KoWorkTableStringKOWFCursor* kowtCreateStringKOWFCursor(KoWorkTableManager* manager) noexcept;

}  // namespace koorx
