#pragma once
// What every C handle shares: the report chain of error records, the text buffers that
// returned strings live in, the cursor fields read row by row, attribute-list texts,
// message 29 for a handle that cannot be made, and the guard that keeps exceptions on
// this side of the C boundary.
#include <climits>
#include <new>
#include <string_view>

#include <flowcommon.h>
#include <kocore.h>
#include <kowf/kowf.h>
#include <kowf/we_callctx.h>

namespace koorx {

// Words 2 and 3 of every handle but the cursor and event handles; a handle record derives
// from its public C struct first (word 1, the table) and from this second. The parent is a
// plain pointer for the report chain: it does not keep the parent alive.
struct ChainLink {
  ErrorCallbackRecord* errorRecord = nullptr;
  ChainLink* parent = nullptr;
};

// Calls the records of link and of its ancestors, levels handles in all (a missing parent
// ends the walk, a null record is skipped). Each record gets the same text and length.
void reportChain(const ChainLink* link, int levels, std::string_view text) noexcept;

// The report functions of the kinds, by how far up the chain they reach.
inline void engineReportError(const ChainLink* h, std::string_view text) noexcept { reportChain(h, 1, text); }
inline void reportErrorToParent(const ChainLink* h, std::string_view text) noexcept { reportChain(h, 2, text); }
inline void reportErrorToGrandparent(const ChainLink* h, std::string_view text) noexcept { reportChain(h, 3, text); }
inline void reportErrorToGreatGrandparent(const ChainLink* h, std::string_view text) noexcept {
  reportChain(h, 4, text);
}
// A property handle's chain: the property set's record, the job's, the engine's.
inline void reportPropertyError(const ChainLink* h, std::string_view text) noexcept { reportChain(h, 3, text); }

// Calls one host error record; null is skipped.
void callErrorRecord(ErrorCallbackRecord* record, std::string_view text) noexcept;

// A handle that cannot be made: catalog message 29 naming the wrapper goes to the record of
// the handle that asked (parent) and then to the engine handle's record at the root of its
// chain, skipping the handles between them.
void reportWrapFailure(const ChainLink* parent, const char* wrapper, const char* source, int line) noexcept;
// Catalog message 29 naming what could not be made.
KobString couldNotCreate(const char* what, const char* source, int line);

// The shared set-error-callback body: replaces the handle's own record (null: none).
inline void setErrorRecord(ChainLink* h, ErrorCallbackRecord* record) noexcept {
  if (h) h->errorRecord = record;
}

// Copies text into a handle buffer and hands out its characters, valid until the buffer is
// written again or the handle is freed.
inline const char* keepText(KobString& buffer, const KobString& text) {
  buffer = text;
  return buffer.c_str();
}
// A length for C: bytes without the terminator, capped at INT_MAX.
inline int textLength(const KobString& text) noexcept {
  return text.length() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.length());
}
// A C text with a length argument: exactly that many bytes. A null text gives a null string.
inline KobString textOf(const char* text, int length) {
  if (!text) return KobString();
  return KobString(std::string_view(text, length > 0 ? static_cast<size_t>(length) : 0));
}

// A cursor a handle keeps open, with the row it stands on (-1 right after opening).
struct CursorField {
  WECursor* cursor = nullptr;
  int row = -1;

  // Releases the cursor held, when any.
  void close() noexcept;
  // Takes a newly opened cursor in place of the one held.
  void open(WECursor* opened) noexcept;
  // Moves to row index for an "At" slot: rows in ascending order cost one step each, the
  // same or an earlier row rewinds and walks from the first. False when the row cannot be
  // reached, with the cursor's text in error (a fixed text when the cursor gives none, or
  // when no cursor is open).
  bool moveTo(int index, KobString& error);
};

// The open slots of listings: takes a newly opened cursor (null when none came) into field
// with its row count; false with the text to send in error: the call context's when no
// cursor came, the cursor's when it gives no count, a fixed text when neither says why.
bool takeListing(CursorField& field, WECursor* cursor, const WECallCtx& ctx, int& count, KobString& error);

// The state-file listing slots of the engine and job handles, over a cursor of two
// columns: the state file, then its time stamp.
// Takes a newly listed cursor (null when the listing gave none) into files, with its row
// count; false with the text in error when there is no cursor or it gives no count.
bool takeStateFiles(CursorField& files, WECursor* cursor, int& count, KobString& error);
// Moves files to row index and hands out the row's texts, kept in fileBuffer and
// timeBuffer (a null out argument is skipped); false with the text in error.
bool readStateFileRow(CursorField& files, int index, KobString& fileBuffer, KobString& timeBuffer,
                      const char** stateFile, const char** timestamp, KobString& error);

// The attribute-list walk of the set-options slots: each name=value pair is handed to set;
// an attribute without a name sets the input named by its value text to null. Stops at the
// first failure, whose text it writes to error (pairs set before it stay set). The three
// texts are the slot's: parseFailed, retrieveFailed (formatted with %d, the attribute
// index) and setFailed (formatted with %s %s, the name and the setter's text).
struct AttributeTexts {
  const char* parseFailed;
  const char* retrieveFailed;
  const char* setFailed;
};
template <typename Setter>
bool walkAttributeList(const KobString& text, const AttributeTexts& texts, KobString& error, Setter&& set) {
  KobParse parse;
  if (!parse.parse(text, 0)) {
    error = KobString(texts.parseFailed);
    return false;
  }
  for (int i = 0; i < parse.getAttributeCount(); ++i) {
    KobString name;
    KobString value;
    if (!parse.getAttribute(i, name, value)) {
      error = kobStringFormat(texts.retrieveFailed, i);
      return false;
    }
    if (name.isEmpty()) {
      name = value;
      value = KobString();
    }
    WECallCtx ctx;
    if (!set(&ctx, name, value)) {
      error = kobStringFormat(texts.setFailed, name.c_str(), ctx.getErrorText().c_str());
      return false;
    }
  }
  return true;
}

// Results every kind shares.
inline constexpr int kOk = 0;
inline constexpr int kFailed = -1;
inline constexpr char kEmptyText[] = "";
inline constexpr const char* kNegativeLength = "a negative length is refused";

// Whether a slot's failure goes up the chain: some families signal failure by their result
// alone.
enum class Reports { kYes, kNo };

// A report function of a kind's chain.
using ReportFn = void (*)(const ChainLink*, std::string_view) noexcept;

template <typename T>
void setOut(T* out, T value) noexcept {
  if (out) *out = value;
}

template <typename Result, typename Report, typename Body>
Result guardSlot(Result failure, Report&& report, Body&& body) noexcept;

// The slot skeleton of one handle kind: Record is the handle's record, Field the member
// that holds its wrapped object and Report the report function of its chain. A null
// handle, or one that wraps nothing, gives the quiet result without a report; otherwise the
// body runs with the record and its object, and an exception becomes the failure result.
template <typename Record, auto Field, ReportFn Report>
struct SlotKind {
  template <typename Result, typename Body>
  static Result run(Record* r, Result quiet, Result failure, Reports reports, Body&& body) noexcept {
    if (!r || !(r->*Field)) return quiet;
    return guardSlot(
        failure,
        [r, reports](std::string_view text) {
          if (reports == Reports::kYes) Report(r, text);
        },
        [&] { return body(r, r->*Field); });
  }
  template <typename Body>
  static void runVoid(Record* r, Body&& body) noexcept {
    if (!r || !(r->*Field)) return;
    try {
      body(r, r->*Field);
    } catch (...) {
    }
  }
  static void report(const Record* r, std::string_view text) noexcept { Report(r, text); }
  // A status result: success, or the call context's text sent up the chain and failure.
  static int status(const Record* r, bool ok, const WECallCtx& ctx, int failure = kFailed) {
    if (ok) return kOk;
    Report(r, ctx.getErrorText().view());
    return failure;
  }
};

// The "At" slots of a kind: moves field to row index and hands the record and the cursor to
// read; -1 with the walk's text sent up the kind's chain.
template <typename Kind, typename Record, typename Read>
int readListingRow(Record* r, CursorField& field, int index, Read&& read) {
  KobString error;
  if (!field.moveTo(index, error)) {
    Kind::report(r, error.view());
    return kFailed;
  }
  read(r, field.cursor);
  return kOk;
}

// The text the exception being handled turns into; call it only inside a catch handler.
KobString exceptionText() noexcept;

// Runs a slot body; an exception becomes the slot's failure result, its text sent with
// report. No exception crosses the C boundary.
template <typename Result, typename Report, typename Body>
Result guardSlot(Result failure, Report&& report, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    const KobString text = exceptionText();
    report(text.view());
    return failure;
  }
}
template <typename Report, typename Body>
void guardVoidSlot(Report&& report, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    const KobString text = exceptionText();
    report(text.view());
  }
}

}  // namespace koorx
