// The job and node default-value handles: one set of slot bodies over both kinds, each kind
// with its own report chain (a job value's reaches the job and the engine, a node value's
// the job node, the job and the engine).
#include "koorx_defaultvalue.h"

#include <new>

#include "koorx_codes.h"

namespace koorx {

namespace {

constexpr const char* kSource = "koorx_defaultvalue";
// These numbers are passed as the line of the report when a handle cannot be allocated; they tell
// the two kinds apart.
constexpr int kLineNoJobValue = 713;
constexpr int kLineNoNodeValue = 357;
constexpr const char* kWrapper = "(Process Job Wrapper)";

// The null-macro flag as the host reads it: 0 when set.
constexpr int kNullMacroSet = 0;
// Reading and setting use different conventions: getNullMacro answers 1 for a clear flag, while
// setNullMacro takes any non-zero value as set. A value read must therefore not be passed back
// unchanged.
constexpr int kNullMacroClear = 1;

// Public is the C handle type, Value the engine object and Report the function that sends errors
// up the chain. Each instantiation yields plain static functions, which is what a C function table
// needs; a change to a body here alters both the job and the node slots.
template <typename Public, typename Value, ReportFn Report>
struct Slots {
  using Record = DefaultValueRecord<Public, Value>;
  using Kind = SlotKind<Record, &Record::value, Report>;

  // Valid only for handles made by wrap, which creates them as Record.
  static Record* of(Public* h) noexcept { return static_cast<Record*>(h); }

  // An edit: the call context's text goes up the chain on failure.
  template <typename Call>
  static int edit(Public* h, Call&& call) noexcept {
    // Each call gets its own context, so an error text left by an earlier edit cannot be reported
    // for this one. Kind::status receives the engine's result together with that context.
    return Kind::run(of(h), kOk, kFailed, Reports::kYes, [&](Record* r, Value* v) {
      WECallCtx ctx;
      return Kind::status(r, call(v, &ctx), ctx);
    });
  }
  // An add: the engine's index, or its negative result with the text sent.
  template <typename Call>
  static int add(Public* h, Call&& call) noexcept {
    // Does not go through Kind::status, because the result is an index and 0 is a valid one. Only
    // a negative result is reported, and it is then returned unchanged: 3 stays 3, and -1 sends
    // the text and stays -1.
    return Kind::run(of(h), kFailed, kFailed, Reports::kYes, [&](Record* r, Value* v) {
      WECallCtx ctx;
      const int index = call(v, &ctx);
      if (index < 0) Kind::report(r, ctx.getErrorText().view());
      return index;
    });
  }
  // For getters that take no call context: there is no error text to pass on, so reporting is off
  // and the fallback answer is 0.
  template <typename Read>
  static int read(Public* h, Read&& get) noexcept {
    return Kind::run(of(h), 0, 0, Reports::kNo, [&](Record*, Value* v) { return get(v); });
  }
  template <typename Read>
  static const char* text(Public* h, KobString Record::*buffer, Read&& get) noexcept {
    using Text = const char*;
    // The caller names the record's buffer by member pointer. Column name, name and value text
    // each have their own, so fetching a value does not disturb a column name fetched before,
    // unlike the cursor handle with its single buffer.
    return Kind::run(of(h), Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                     [&](Record* r, Value* v) { return keepText(r->*buffer, get(v)); });
  }

  static int addColumn(Public* h, const char* name) {
    return add(h, [&](Value* v, WECallCtx* ctx) { return v->addColumn(ctx, KobString(name)); });
  }
  static int addRow(Public* h) {
    return add(h, [](Value* v, WECallCtx* ctx) { return v->addRow(ctx); });
  }
  static int clear(Public* h) {
    return edit(h, [](Value* v, WECallCtx* ctx) { return v->clear(ctx); });
  }
  static int deleteColumn(Public* h, int index) {
    return edit(h, [&](Value* v, WECallCtx* ctx) { return v->deleteColumn(ctx, index); });
  }
  static int deleteRow(Public* h, int index) {
    return edit(h, [&](Value* v, WECallCtx* ctx) { return v->deleteRow(ctx, index); });
  }
  static int getColumnCount(Public* h) {
    return read(h, [](Value* v) { return v->getColumnCount(); });
  }
  static const char* getColumnName(Public* h, int index) {
    return text(h, &Record::columnName, [&](Value* v) { return v->getColumnName(index); });
  }
  static const char* getName(Public* h) {
    return text(h, &Record::name, [](Value* v) { return v->getName(); });
  }
  static int getNullMacro(Public* h) {
    return read(h, [](Value* v) { return v->getNullMacro() ? kNullMacroSet : kNullMacroClear; });
  }
  static int getRowCount(Public* h) {
    return read(h, [](Value* v) { return v->getRowCount(); });
  }
  // Types 1 and 2 change places on the way out, and a type other than these reads as 0. setType
  // applies the same swap, so a host that sets 1 stores 2 in the engine and reads 1 again.
  static int getType(Public* h) {
    return read(h, [](Value* v) { return swapVariableType(v->getType()); });
  }
  // The host gives (row, column), the engine takes (column, row).
  static const char* getValue(Public* h, int row, int column) {
    return text(h, &Record::valueText, [&](Value* v) { return v->getValue(column, row); });
  }
  // Deletes through the record type so that the text buffers are destroyed too; the public type
  // does not know them. A null handle is harmless.
  static void free(Public* h) { delete of(h); }
  // This slot bypasses Kind::run, so it tests for a null handle itself.
  static void setErrorCallback(Public* h, ErrorCallbackRecord* record) {
    if (h) setErrorRecord(of(h), record);
  }
  // Goes through read although it changes the value, because the engine's setter takes no context
  // and gives no result to check. Flags such as 1, 5 or -1 all set the macro.
  static int setNullMacro(Public* h, int flag) {
    return read(h, [&](Value* v) {
      v->setNullMacro(hostBool(flag));
      return kOk;
    });
  }
  static int setType(Public* h, int type) {
    return edit(h, [&](Value* v, WECallCtx* ctx) { return v->setType(ctx, swapVariableType(type)); });
  }
  // Indexes change order here as in getValue: a host call with row 2 and column 5 reaches the
  // engine as column 5, row 2. Both slots must keep the same order, or a host would not read back
  // the cell it wrote.
  static int setValue(Public* h, int row, int column, const char* text) {
    return edit(h, [&](Value* v, WECallCtx* ctx) { return v->setValue(ctx, KobString(text), column, row); });
  }
};

using JobSlots = Slots<JobDefaultValueHandle, WEJobDefaultValue, reportErrorToGrandparent>;
using NodeSlots = Slots<NodeDefaultValueHandle, WEJobNodeDefaultValue, reportErrorToGreatGrandparent>;

const JobDefaultValueHandleTable kJobTable = {
    .jobDefaultValueAddColumn = JobSlots::addColumn,
    .jobDefaultValueAddRow = JobSlots::addRow,
    .jobDefaultValueClear = JobSlots::clear,
    .jobDefaultValueDeleteColumn = JobSlots::deleteColumn,
    .jobDefaultValueDeleteRow = JobSlots::deleteRow,
    .jobDefaultValueGetColumnCount = JobSlots::getColumnCount,
    .jobDefaultValueGetColumnName = JobSlots::getColumnName,
    .jobDefaultValueGetName = JobSlots::getName,
    .jobDefaultValueGetNullMacro = JobSlots::getNullMacro,
    .jobDefaultValueGetRowCount = JobSlots::getRowCount,
    .jobDefaultValueGetType = JobSlots::getType,
    .jobDefaultValueGetValue = JobSlots::getValue,
    .jobDefaultValueFree = JobSlots::free,
    .jobDefaultValueSetErrorCallback = JobSlots::setErrorCallback,
    .jobDefaultValueSetNullMacro = JobSlots::setNullMacro,
    .jobDefaultValueSetType = JobSlots::setType,
    .jobDefaultValueSetValue = JobSlots::setValue,
};

// Must stay parallel to kJobTable: the same bodies, instantiated for node values with the longer
// report chain.
const NodeDefaultValueHandleTable kNodeTable = {
    .nodeDefaultValueAddColumn = NodeSlots::addColumn,
    .nodeDefaultValueAddRow = NodeSlots::addRow,
    .nodeDefaultValueClear = NodeSlots::clear,
    .nodeDefaultValueDeleteColumn = NodeSlots::deleteColumn,
    .nodeDefaultValueDeleteRow = NodeSlots::deleteRow,
    .nodeDefaultValueGetColumnCount = NodeSlots::getColumnCount,
    .nodeDefaultValueGetColumnName = NodeSlots::getColumnName,
    .nodeDefaultValueGetName = NodeSlots::getName,
    .nodeDefaultValueGetNullMacro = NodeSlots::getNullMacro,
    .nodeDefaultValueGetRowCount = NodeSlots::getRowCount,
    .nodeDefaultValueGetType = NodeSlots::getType,
    .nodeDefaultValueGetValue = NodeSlots::getValue,
    .nodeDefaultValueFree = NodeSlots::free,
    .nodeDefaultValueSetErrorCallback = NodeSlots::setErrorCallback,
    .nodeDefaultValueSetNullMacro = NodeSlots::setNullMacro,
    .nodeDefaultValueSetType = NodeSlots::setType,
    .nodeDefaultValueSetValue = NodeSlots::setValue,
};

// Hosts index the tables by position: each has exactly its 17 slots.
static_assert(sizeof(JobDefaultValueHandleTable) == 17 * sizeof(void (*)()));
// Checks the size only; a slot moved within the struct would pass and still break hosts.
static_assert(sizeof(NodeDefaultValueHandleTable) == 17 * sizeof(void (*)()));

// Callers name only Record; the other types are deduced from the arguments.
template <typename Record, typename Table, typename Value>
Record* wrap(const Table* table, ChainLink* parent, Value* value, int line) noexcept {
  // With no record there is nothing to report through, so the failure goes to the parent. The
  // value is not released here in that case.
  Record* record = new (std::nothrow) Record();
  if (!record) {
    reportWrapFailure(parent, kWrapper, kSource, line);
    return nullptr;
  }
  // The table and the links are filled in before the handle is handed out, since a host may call a
  // slot at once and error reports climb from parent.
  record->functions = table;
  record->parent = parent;
  record->value = value;
  return record;
}

}  // namespace

// The parent must be the job's own link: the report function counts levels, with the job as parent
// and the engine as grandparent.
JobDefaultValueHandle* jobDefaultValueWrap(ChainLink* job, WEJobDefaultValue* value) noexcept {
  return wrap<JobDefaultValueRecord>(&kJobTable, job, value, kLineNoJobValue);
}

// Here the parent is the job node, which puts the job second and the engine third in the chain.
NodeDefaultValueHandle* nodeDefaultValueWrap(ChainLink* node, WEJobNodeDefaultValue* value) noexcept {
  return wrap<NodeDefaultValueRecord>(&kNodeTable, node, value, kLineNoNodeValue);
}

}  // namespace koorx
