// The event object and the one-text form of its data.
#include "impl_we_event.h"

#include <new>
#include <string_view>

#include <flowcommon.h>
#include <kocore/kob_assert.h>
#include <kowf/log.h>

#include "impl_we_exec.h"

// ---- Encoding

void encodeKeyValues(const EventData& data, KobString& out) {
  // Writes key, separator, value, separator, key and so on. Two pairs a=1 and b=2 give four fields
  // with three separators between them. A missing value is written as an empty field, so decoding
  // turns it into an empty text.
  for (size_t i = 0; i < data.count(); ++i) {
    KobString key;
    const KobString* value = data.valueAt(i, &key);
    if (i > 0) out.append(kEventDataSeparator);
    out.append(key.view());
    out.append(kEventDataSeparator);
    if (value) out.append(value->view());
  }
}

void decodeKeyValues(const KobString& text, EventData& data) {
  // Without this return, the loop would find one empty field in an empty text and set a pair with
  // an empty key.
  if (text.isEmpty()) return;
  const std::string_view all = text.view();
  size_t start = 0;
  bool haveKey = false;
  KobString key;
  // Fields alternate between key and value. With fields a, 1 and b, the first two set a=1, and b
  // is still waiting as a key when the text ends.
  for (;;) {
    const size_t end = all.find(kEventDataSeparator, start);
    const std::string_view field =
        all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (haveKey) {
      data.set(key, KobString(field));
      haveKey = false;
    } else {
      key = KobString(field);
      haveKey = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A last key without a value field is kept with an empty value instead of being dropped.
  if (haveKey) data.set(key, KobString(""));
}

// ---- The event

WEEventImpl::WEEventImpl(WEExecImpl* owner, const KobString& runId, int64_t id, const KobString& eventName,
                         const KobString& source, int sourceInstance, const KobString& sourceType)
    : exec(owner), jlid(runId), evid(id), name(eventName), nid(source), ninst(sourceInstance), ntype(sourceType) {}

void WEEventImpl::setData(const KobString& key, const KobString& value) {
  // The separator is a single char with no terminating zero, so the view is given its length of 1.
  const std::string_view separator(&kEventDataSeparator, 1);
  if (key.view().find(separator) != std::string_view::npos || value.view().find(separator) != std::string_view::npos) {
    const KobString prefix = exec ? exec->logPrefix() : KobString("");
    KOWF_LOG(kologGetLogger(EventDispatch::kLoggerName), 5, kSource, kLineBadData,
             "%sEvent %s: the data pair of key '%s' was refused: keys and values of event data cannot hold the "
             "byte 0x07",
             prefix.c_str(), name.c_str(), key.c_str());
    return;
  }
  data.set(key, value);
}

void WEEventImpl::post() {
  // A second post would hand the store an event it already owns (or has freed).
  if (posted || !exec) {
    kobAssertFailure("event posted twice or without an execution", kSource, kLinePostedTwice);
    return;
  }
  // Set before the call, because putEvent may hand the event to an owner that frees it. For the
  // same reason no member may be touched after putEvent returns.
  posted = true;
  exec->putEvent(this);
}

// Builds a separate cursor with one row per pair, which the caller must release. Null means that
// the cursor or one of its rows could not be made.
WECursor* WEEventImpl::createDataCursor() {
  ResidentCursor* cursor = createResidentCursor();
  if (!cursor) return nullptr;
  cursor->addColumn(KobString("KEY"));
  cursor->addColumn(KobString("VALUE"));
  for (size_t i = 0; i < data.count(); ++i) {
    KobString key;
    const KobString* value = data.valueAt(i, &key);
    const int row = cursor->addRow();
    // A negative row number means the row was not added. The partly filled cursor is dropped so
    // that the caller does not take it for the full data.
    if (row < 0) {
      cursor->release();
      return nullptr;
    }
    cursor->setCell(0, row, key);
    cursor->setCell(1, row, value ? *value : KobString());
  }
  return cursor;
}

// A null filter accepts every event, while an empty filter that is not null has to equal an empty
// value. With name filter "done" and the other two null, an event named "Done" matches whatever
// its source. The source instance plays no part.
bool WEEventImpl::matches(const KobString& nameFilter, const KobString& sourceFilter,
                          const KobString& typeFilter) const {
  if (!nameFilter.isNull() && nameFilter.compare(name, false) != 0) return false;
  if (!sourceFilter.isNull() && sourceFilter.compare(nid, false) != 0) return false;
  if (!typeFilter.isNull() && typeFilter.compare(ntype, false) != 0) return false;
  return true;
}
