// The execution-node handle: its maker and its table. Failures go to the execution node's,
// the job node's, the job's and the engine's records.
#include "koorx_execnode.h"

#include <new>

#include "bean_document.h"
#include "koorx_codes.h"
#include "koorx_jobnode.h"

namespace koorx {

namespace {

constexpr const char* kSource = "koorx_execnode";
constexpr int kLineNoHandle = 774;
constexpr const char* kWrapper = "(Process Exec Node Wrapper)";
constexpr const char* kNoTable = "Failed to get table.";

// Column positions shared by the three listings. Inputs and outputs use name, value and type, and
// the metric column is read from outputs alone. The status listing has its key in column 0 and its
// value in column 1, so a change to either of these numbers moves status rows too.
constexpr int kColName = 0;
constexpr int kColValue = 1;
constexpr int kColType = 2;
constexpr int kColMetric = 3;

using Instance = SlotKind<ExecNodeRecord, &ExecNodeRecord::node, reportErrorToGreatGrandparent>;

// Runs body with the record and its node through the shared slot frame. Result is deduced from
// quiet and failure together, so both must have exactly the same type, and body must return
// something that fits it. Since this is noexcept, an exception that got past the frame would end
// the program.
template <typename Result, typename Body>
Result withInstance(ExecNodeHandle* h, Result quiet, Result failure, Body&& body) noexcept {
  return Instance::run(execNodeRecord(h), quiet, failure, Reports::kYes, std::forward<Body>(body));
}

// For slots whose whole outcome is one engine call. The call's bool and the context it filled go
// to the status helper together, which turns them into the slot's result; the context is new for
// each call, so no text from an earlier one is carried over.
template <typename Call>
int simple(ExecNodeHandle* h, Call&& call) noexcept {
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    return Instance::status(r, call(n, &ctx), ctx);
  });
}

// A move type out-parameter read through get.
template <typename Get>
int readMoveType(ExecNodeHandle* h, int* value, Get&& get) noexcept {
  // Set before the frame is entered, so the host finds 0 when the body does not run or the engine
  // refuses. The engine writes to a local, which is copied out only after success.
  setOut(value, 0);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    int type = 0;
    if (!get(n, &ctx, &type)) return Instance::status(r, false, ctx);
    setOut(value, keepOneOrTwo(type));
    return kOk;
  });
}

// Opens a listing into field; -1 with the call context's or the cursor's text sent.
template <typename Open>
int openListing(ExecNodeHandle* h, int* count, CursorField ExecNodeRecord::*field, Open&& open) noexcept {
  // The member pointer chooses which of the record's listings is opened, so inputs, outputs and
  // status share this body. The count is 0 until the new listing has been taken.
  setOut(count, 0);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    CursorField& listing = r->*field;
    // The field holds one listing at a time: the former one is closed before the engine is asked
    // for another. If that request then fails, the former rows are gone as well.
    listing.close();
    WECallCtx ctx;
    int rows = 0;
    KobString error;
    if (!takeListing(listing, open(n, &ctx), ctx, rows, error)) {
      Instance::report(r, error.view());
      return kFailed;
    }
    setOut(count, rows);
    return kOk;
  });
}

// Reads one row of a listing that the matching open slot put into field, so that slot has to be
// called first. The node goes unused: the row comes from the cursor, and read copies its columns
// out.
template <typename Read>
int readRow(ExecNodeHandle* h, int index, CursorField ExecNodeRecord::*field, Read&& read) noexcept {
  // No handle counts as a failure here, and quiet is kFailed as well, whereas the other int slots
  // pass kOk for it. Otherwise a host walking the rows could take the default values for a row
  // that was read.
  if (!h) return kFailed;
  return withInstance(h, kFailed, kFailed, [&](ExecNodeRecord* r, WEExecNode*) {
    return readListingRow<Instance>(r, r->*field, index, read);
  });
}

// Fills the first position of the table. Taking it out would shift each later slot by one for
// hosts that index by position.
void execNodeNoOperation(ExecNodeHandle*) {}

int execNodeGetChildMoveType(ExecNodeHandle* h, int* value) {
  return readMoveType(h, value, [](WEExecNode* n, WECallCtx* ctx, int* t) { return n->getChildMoveType(ctx, t); });
}

int execNodeHasExecContext(ExecNodeHandle* h, int* has) {
  // The default goes through execBool like the real answer, so a failed call still leaves a value
  // in the host's own form of false.
  setOut(has, execBool(false));
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    bool value = false;
    if (!n->hasExecContext(&ctx, &value)) return Instance::status(r, false, ctx);
    setOut(has, execBool(value));
    return kOk;
  });
}

// The move type itself, which its setter sets.
int execNodeGetMoveType(ExecNodeHandle* h, int* value) {
  return readMoveType(h, value, [](WEExecNode* n, WECallCtx* ctx, int* t) { return n->getMoveType(ctx, t); });
}

int execNodeGetInput(ExecNodeHandle* h, const char* name, int* type, const char** value, int* failed) {
  setOut(type, 0);
  setOut<const char*>(value, kEmptyText);
  setOut(failed, 0);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    int engineType = 0;
    KobString text;
    if (!n->getInputValue(&ctx, KobString(name), &engineType, text)) {
      // Raised only when the engine refuses the lookup. If the engine is never asked, failed stays
      // 0 and only the slot's result tells of it. After a refusal the host sees type 0, an empty
      // value and failed 1.
      setOut(failed, 1);
      return Instance::status(r, false, ctx);
    }
    setOut(type, swapVariableType(engineType));
    // The row reader below writes its value into this same buffer, so a later read by name or by
    // row replaces the text returned here. The host has to copy it before then.
    setOut(value, keepText(r->inputValue, text));
    return kOk;
  });
}

int execNodeGetInputAt(ExecNodeHandle* h, int index, const char** name, int* type, const char** value) {
  setOut<const char*>(name, kEmptyText);
  setOut(type, 0);
  setOut<const char*>(value, kEmptyText);
  return readRow(h, index, &ExecNodeRecord::inputs, [&](ExecNodeRecord* r, WECursor* c) {
    setOut(name, keepText(r->inputName, c->getValue(kColName)));
    setOut(value, keepText(r->inputValue, c->getValue(kColValue)));
    // A listing row carries its type as text, while the lookup by name gets an engine number. Each
    // needs its own conversion to reach the host's type numbers.
    setOut(type, variableTypeTextToHost(c->getValue(kColType)));
  });
}

int execNodeOpenInputs(ExecNodeHandle* h, int* count) {
  return openListing(h, count, &ExecNodeRecord::inputs,
                     [](WEExecNode* n, WECallCtx* ctx) { return n->getInputValuesCursor(ctx); });
}

JobNodeHandle* execNodeGetJobNode(ExecNodeHandle* h) {
  using Made = JobNodeHandle*;
  // Both nulls are given the handle type explicitly: a bare nullptr would make Result deduce as
  // the null pointer type, and the body's handle could not be returned through it.
  return withInstance(h, Made(nullptr), Made(nullptr), [](ExecNodeRecord* r, WEExecNode* n) -> Made {
    WECallCtx ctx;
    WEJobNode* node = n->getJobNode(&ctx);
    if (!node) {
      // Called for its report alone; its status is dropped because this slot can show failure only
      // as a null handle.
      Instance::status(r, false, ctx);
      return nullptr;
    }
    // Under the job handle, like every job-node handle.
    return jobNodeWrap(r->parent ? r->parent->parent : nullptr, node);
  });
}

// Works like the input lookup, with the metric flag added. Outputs have their own buffers, so
// reading an input leaves an output's text in place.
int execNodeGetOutput(ExecNodeHandle* h, const char* name, int* type, const char** value, int* metric, int* failed) {
  setOut(type, 0);
  setOut<const char*>(value, kEmptyText);
  setOut(metric, execBool(false));
  setOut(failed, 0);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    int engineType = 0;
    KobString text;
    bool isMetric = false;
    if (!n->getOutputValue(&ctx, KobString(name), &engineType, text, &isMetric)) {
      setOut(failed, 1);
      return Instance::status(r, false, ctx);
    }
    setOut(type, swapVariableType(engineType));
    setOut(value, keepText(r->outputValue, text));
    setOut(metric, execBool(isMetric));
    return kOk;
  });
}

int execNodeGetOutputAt(ExecNodeHandle* h, int index, const char** name, int* type, const char** value, int* metric) {
  setOut<const char*>(name, kEmptyText);
  setOut(type, 0);
  setOut<const char*>(value, kEmptyText);
  setOut(metric, execBool(false));
  return readRow(h, index, &ExecNodeRecord::outputs, [&](ExecNodeRecord* r, WECursor* c) {
    setOut(name, keepText(r->outputName, c->getValue(kColName)));
    setOut(value, keepText(r->outputValue, c->getValue(kColValue)));
    setOut(type, variableTypeTextToHost(c->getValue(kColType)));
    // The listing gives the flag as text, not as the bool the lookup by name receives. A column of
    // "TRUE" yields the host's true; "FALSE" or an empty column yields false.
    setOut(metric, execBool(c->getValue(kColMetric).compare(KobString("TRUE"), true) == 0));
  });
}

int execNodeOpenOutputs(ExecNodeHandle* h, int* count) {
  return openListing(h, count, &ExecNodeRecord::outputs,
                     [](WEExecNode* n, WECallCtx* ctx) { return n->getOutputValuesCursor(ctx); });
}

int execNodeGetState(ExecNodeHandle* h, int* state, const char** message) {
  setOut(state, 0);
  setOut<const char*>(message, kEmptyText);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    int value = 0;
    KobString text;
    if (!n->getExecState(&ctx, &value, text)) return Instance::status(r, false, ctx);
    // The engine's state number is translated for the host. State and message are written together
    // after success, so a refused call leaves 0 with an empty message, never a mix of old and new.
    setOut(state, execNodeStateToHost(value));
    setOut(message, keepText(r->stateMessage, text));
    return kOk;
  });
}

int execNodeGetStatus(ExecNodeHandle* h, const char* key, const char** value) {
  setOut<const char*>(value, kEmptyText);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    WECallCtx ctx;
    KobString text;
    if (!n->getStatusValue(&ctx, KobString(key), text)) return Instance::status(r, false, ctx);
    // Shares its buffer with the value column of the row reader below, so either call replaces the
    // other's text.
    setOut(value, keepText(r->statusValue, text));
    return kOk;
  });
}

int execNodeGetStatusAt(ExecNodeHandle* h, int index, const char** key, const char** value) {
  setOut<const char*>(key, kEmptyText);
  setOut<const char*>(value, kEmptyText);
  return readRow(h, index, &ExecNodeRecord::status, [&](ExecNodeRecord* r, WECursor* c) {
    setOut(key, keepText(r->statusKey, c->getValue(kColName)));
    setOut(value, keepText(r->statusValue, c->getValue(kColValue)));
  });
}

// Opening again closes the listing before it, and its values have already been cleared in the
// engine. Rows the host has not read by then do not come back, so it should read them all first.
int execNodeOpenStatus(ExecNodeHandle* h, int* count) {
  // Reading clears the values in the engine: the next listing shows what is new.
  return openListing(h, count, &ExecNodeRecord::status,
                     [](WEExecNode* n, WECallCtx* ctx) { return n->getStatusCursor(ctx, true); });
}

int execNodeGetChildSlot(ExecNodeHandle* h, int* slot) {
  return simple(h, [&](WEExecNode* n, WECallCtx* ctx) { return n->getChildSlot(ctx, slot); });
}

int execNodeGetTableXml(ExecNodeHandle* h, const char* table, long long id, int maxRows, const char** xml,
                        int* length) {
  // Failure leaves a null pointer here, not the empty text other slots use, so a host must check
  // the result or the pointer before reading.
  setOut<const char*>(xml, nullptr);
  setOut(length, 0);
  return withInstance(h, kOk, kFailed, [&](ExecNodeRecord* r, WEExecNode* n) {
    const KobString name(table);
    // This call takes no context, so a refusal brings no engine text with it and the fixed message
    // is reported instead.
    WECursor* rows = n->openWorkTableCursor(name, static_cast<int64_t>(id));
    if (!rows) {
      Instance::report(r, kNoTable);
      return kFailed;
    }
    WECallCtx ctx;
    // The XML is built directly in the record's buffer, which ends the text returned by the
    // previous call. A failed write may leave part of a document there, but xml then stays null
    // and length 0.
    r->tableXml = KobString("");
    const bool written = writeTableBeanXml(&ctx, name, rows, maxRows, r->tableXml);
    // Released before the outcome is looked at, so the failure return below does not leak the
    // cursor.
    rows->release();
    if (!written) return Instance::status(r, false, ctx);
    setOut(xml, r->tableXml.c_str());
    setOut(length, textLength(r->tableXml));
    return kOk;
  });
}

// Closes the listings while the record is still whole, then deletes it. The texts handed out lie
// in the record's buffers, so they end with the handle, and the host must not use either
// afterwards.
void execNodeFree(ExecNodeHandle* h) {
  if (!h) return;
  ExecNodeRecord* r = execNodeRecord(h);
  r->inputs.close();
  r->outputs.close();
  r->status.close();
  delete r;
}

int execNodeResume(ExecNodeHandle* h) {
  return simple(h, [](WEExecNode* n, WECallCtx* ctx) { return n->resume(ctx); });
}

int execNodeSetChildMoveType(ExecNodeHandle* h, int value) {
  // The same filter is applied when the value is read back, so setter and getter agree on the
  // numbers the host may see.
  return simple(h, [&](WEExecNode* n, WECallCtx* ctx) { return n->setChildMoveType(ctx, keepOneOrTwo(value)); });
}

int execNodeSetMoveType(ExecNodeHandle* h, int value) {
  return simple(h, [&](WEExecNode* n, WECallCtx* ctx) { return n->setMoveType(ctx, keepOneOrTwo(value)); });
}

// Goes straight to the record without the slot frame, as no engine call is made. A null handle is
// ignored.
void execNodeSetErrorCallback(ExecNodeHandle* h, ErrorCallbackRecord* record) {
  if (h) setErrorRecord(execNodeRecord(h), record);
}

int execNodeSetExecutionMode(ExecNodeHandle* h, int mode) {
  return simple(h, [&](WEExecNode* n, WECallCtx* ctx) { return n->setExecutionMode(ctx, keepOneOrTwo(mode)); });
}

// One constant table serves all handles; what differs between them lies in the record. Entries
// must keep the order in which the struct declares them. One left out would become a null pointer,
// and the size check below would not notice, since it measures the struct and not its entries.
const ExecNodeHandleTable kExecNodeTable = {
    .execNodeNoOperation = execNodeNoOperation,
    .execNodeGetChildMoveType = execNodeGetChildMoveType,
    .execNodeHasExecContext = execNodeHasExecContext,
    .execNodeGetMoveType = execNodeGetMoveType,
    .execNodeGetInput = execNodeGetInput,
    .execNodeGetInputAt = execNodeGetInputAt,
    .execNodeOpenInputs = execNodeOpenInputs,
    .execNodeGetJobNode = execNodeGetJobNode,
    .execNodeGetOutput = execNodeGetOutput,
    .execNodeGetOutputAt = execNodeGetOutputAt,
    .execNodeOpenOutputs = execNodeOpenOutputs,
    .execNodeGetState = execNodeGetState,
    .execNodeGetStatus = execNodeGetStatus,
    .execNodeGetStatusAt = execNodeGetStatusAt,
    .execNodeOpenStatus = execNodeOpenStatus,
    .execNodeGetChildSlot = execNodeGetChildSlot,
    .execNodeGetTableXml = execNodeGetTableXml,
    .execNodeFree = execNodeFree,
    .execNodeResume = execNodeResume,
    .execNodeSetChildMoveType = execNodeSetChildMoveType,
    .execNodeSetMoveType = execNodeSetMoveType,
    .execNodeSetErrorCallback = execNodeSetErrorCallback,
    .execNodeSetExecutionMode = execNodeSetExecutionMode,
};

// Hosts index the table by position: it has exactly its 23 slots.
static_assert(sizeof(ExecNodeHandleTable) == 23 * sizeof(void (*)()));

}  // namespace

ExecNodeHandle* execNodeWrap(ChainLink* jobNode, WEExecNode* node) noexcept {
  ExecNodeRecord* record = new (std::nothrow) ExecNodeRecord();
  if (!record) {
    // There is no record of its own to report through yet, so the failure goes to the job node's
    // chain. The node is left untouched on this path.
    reportWrapFailure(jobNode, kWrapper, kSource, kLineNoHandle);
    return nullptr;
  }
  record->functions = &kExecNodeTable;
  // Error reports climb through this link, and execNodeGetJobNode takes two steps up from the
  // record to find the job handle. It must therefore be the job node's link, not the job's.
  record->parent = jobNode;
  record->node = node;
  return record;
}

}  // namespace koorx
