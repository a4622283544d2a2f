// The job-node handle: its maker, its free slot, the job-node table and the node callback
// adapter. Most edits signal failure by their result alone; the slots that hand out
// handles, discovery and its cells report up the job-node's, the job's and the engine's
// records.
#include "koorx_jobnode.h"

#include <new>

#include "koorx_codes.h"
#include "koorx_defaultvalue.h"
#include "koorx_execnode.h"
#include "koorx_job.h"
#include "koorx_small.h"

namespace koorx {

namespace {

// Handed to reportWrapFailure by both failure paths of jobNodeWrap, together with a fixed number
// that differs between the two, so that a record that could not be made can be told from an
// adapter that could not.
constexpr const char* kSource = "koorx_jobnode";
constexpr int kLineNoHandle = 1408;
constexpr int kLineNoAdapter = 1422;
constexpr const char* kWrapper = "(Process Job Wrapper)";
constexpr const char* kAdapterWrapper = "(Process Job Wrapper callbacks)";

constexpr const char* kNoDiscovery = "No discovery initalized";
// The second number is the highest valid index, not the count: column 3 of a table with three
// columns gives "Invalid column 3, Max column 2", and a table without columns gives a maximum of
// -1. kBadRow follows the same rule.
constexpr const char* kBadColumn = "Invalid column %d, Max column %d";
constexpr const char* kBadRow = "Invalid row %d, Max row %d";
constexpr const char* kEof = "Reach cursor eof";
constexpr const char* kNoMapping = "no mapping feeds input '%s'";

// The top-level result: 0 when true.
constexpr int kTopLevel = 0;
// Also the answer for a handle without a node and for a call that fails, so 1 does not prove that
// the engine was asked.
constexpr int kNotTopLevel = 1;

using Node = SlotKind<JobNodeRecord, &JobNodeRecord::node, reportErrorToGrandparent>;

// The common way into the node for most slots. quiet is the result when there is no node to work
// on, failure the result when the body breaks off. Each slot picks the two separately, and they
// often differ: a count may give 0 for the first and -1 for the second. reports says whether a
// failure is also sent up the records.
template <typename Result, typename Body>
Result withNode(JobNodeHandle* h, Result quiet, Result failure, Reports reports, Body&& body) noexcept {
  return Node::run(jobNodeRecord(h), quiet, failure, reports, std::forward<Body>(body));
}

// The job handle every handle this table makes hangs under.
ChainLink* jobOf(JobNodeRecord* r) noexcept { return r->parent; }

// An edit with a call context whose failure is seen in the result only.
template <typename Call>
int quietStatus(JobNodeHandle* h, Call&& call) noexcept {
  return withNode(h, kOk, kFailed, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    // A fresh context for each call, so an error text left by an earlier operation cannot be taken
    // for this one's.
    WECallCtx ctx;
    return call(n, &ctx) ? kOk : kFailed;
  });
}

// A graph edit with another node: 0 without calling the engine when that handle wraps none.
template <typename Call>
int withOther(JobNodeHandle* h, JobNodeHandle* other, Call&& call) noexcept {
  return withNode(h, 0, kFailed, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    // The other handle is resolved inside the guarded body, before a context is made. The early 0
    // is the same value as a first index, an empty count or a passed check, so callers cannot tell
    // these apart by the result.
    WEJobNode* o = jobNodeOf(other);
    if (!o) return 0;
    WECallCtx ctx;
    return call(n, o, &ctx);
  });
}

// A count or code the operation writes; fallback when it fails.
template <typename Get>
int readInt(JobNodeHandle* h, int fallback, Get&& get) noexcept {
  return withNode(h, 0, fallback, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    WECallCtx ctx;
    // Starts at 0, so an operation that succeeds without writing a value reads as 0 and not as
    // fallback. A handle without a node gives 0 whatever fallback is. With a fallback of -1 the
    // host can tell a failure from a real zero; with 0 it cannot.
    int value = 0;
    return get(n, &ctx, &value) ? value : fallback;
  });
}

// A job-node handle of a node the engine gave, under the job handle; null without one.
JobNodeHandle* wrapNode(JobNodeRecord* r, WEJobNode* node) { return node ? jobNodeWrap(jobOf(r), node) : nullptr; }

// ---- Graph edits: the engine's index or count, or -1

int jobNodeAddChild(JobNodeHandle* h, JobNodeHandle* child) {
  return withOther(h, child, [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) {
    // Starts at -1 so that a success for which the engine writes no index still does not look like
    // position 0.
    int index = -1;
    return n->addChild(ctx, o, &index) ? index : kFailed;
  });
}

// Same results as jobNodeAddChild: the index the engine gives, or -1 when it refuses.
int jobNodeAddSubnode(JobNodeHandle* h, JobNodeHandle* next) {
  return withOther(h, next, [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) {
    int index = -1;
    return n->addSubnode(ctx, o, &index) ? index : kFailed;
  });
}

// Gives the count the engine writes after the call, not a status: removing the last child can
// rightly return 0, so test for -1 to find a failure.
int jobNodeRemoveChild(JobNodeHandle* h, JobNodeHandle* child) {
  return withOther(h, child, [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) {
    int count = 0;
    return n->removeChild(ctx, o, &count) ? count : kFailed;
  });
}

// Takes no second handle, so it goes through withNode and not withOther. The index is passed on
// unchecked; the engine decides whether it is in range, and a refusal becomes -1.
int jobNodeRemoveChildAt(JobNodeHandle* h, int index) {
  return withNode(h, 0, kFailed, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    WECallCtx ctx;
    int count = 0;
    return n->removeChildAt(&ctx, index, &count) ? count : kFailed;
  });
}

int jobNodeRemoveSubnode(JobNodeHandle* h, JobNodeHandle* next) {
  return withOther(h, next, [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) {
    int count = 0;
    return n->removeSubnode(ctx, o, &count) ? count : kFailed;
  });
}

// The index counts subnodes, not children, and is left to the engine to check, as in
// jobNodeRemoveChildAt.
int jobNodeRemoveSubnodeAt(JobNodeHandle* h, int index) {
  return withNode(h, 0, kFailed, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    WECallCtx ctx;
    int count = 0;
    return n->removeSubnodeAt(&ctx, index, &count) ? count : kFailed;
  });
}

// ---- Default values and mappings

NodeDefaultValueHandle* jobNodeAddDefaultValue(JobNodeHandle* h, const char* name) {
  using Made = NodeDefaultValueHandle*;
  // The lambda's return type is spelled out because its branches return nullptr and a handle
  // pointer, which would not deduce to one type. Made(nullptr) gives withNode the same result
  // type.
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = n->addDefaultValue(&ctx, KobString(name));
    if (!value) {
      // Called for its report alone: the result is dropped, since this slot answers with a
      // pointer. It must run while ctx is alive, as the error text is taken from there.
      Node::status(r, false, ctx);
      return nullptr;
    }
    // Hangs under this job-node handle, not under the job, so errors of the new handle climb
    // through this record first. Node handles made here hang under the job instead.
    return nodeDefaultValueWrap(r, value);
  });
}

// Works as jobNodeAddDefaultValue does: null together with a report when the engine refuses,
// otherwise a handle under this job-node.
MappingHandle* jobNodeAddMapping(JobNodeHandle* h, const char* target) {
  using Made = MappingHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEJobNodeMapping* mapping = n->addMapping(&ctx, KobString(target));
    if (!mapping) {
      Node::status(r, false, ctx);
      return nullptr;
    }
    return mappingWrap(r, mapping);
  });
}

// The KobString built from name is a temporary that lives until the engine call returns, which is
// long enough for the call itself.
int jobNodeDeleteDefaultValue(JobNodeHandle* h, const char* name) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->deleteDefaultValue(ctx, KobString(name)); });
}

int jobNodeDeleteDefaultValueAt(JobNodeHandle* h, int index) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->deleteDefaultValueAt(ctx, index); });
}

// Identifies the mapping by the input it feeds, the same key jobNodeAddMapping and
// jobNodeGetMapping take.
int jobNodeDeleteMapping(JobNodeHandle* h, const char* target) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->deleteMapping(ctx, KobString(target)); });
}

int jobNodeDeleteMappingAt(JobNodeHandle* h, int index) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->deleteMappingAt(ctx, index); });
}

// ---- Discovery

// Takes the cursor a discovery slot opened into field and gives its size.
void takeTable(CursorField& field, WECursor* cursor, int* rows, int* columns) {
  // Opened even when cursor is null, so the field reflects the latest attempt. The sizes then stay
  // at the zeros the calling slot has already written.
  field.open(cursor);
  if (!cursor) return;
  // Starts at 0 and the result of getRowCount is not looked at, so a cursor that cannot tell its
  // size is shown as having no rows.
  int count = 0;
  cursor->getRowCount(&count);
  setOut(rows, count);
  setOut(columns, cursor->getColumnCount());
}

int jobNodeExecuteDiscovery(JobNodeHandle* h, int* rows, int* columns) {
  // Both sizes are cleared before anything can fail, so the host reads 0 by 0 and not old numbers
  // on every path that opens no table.
  setOut(rows, 0);
  setOut(columns, 0);
  // Done outside withNode, so the previous table goes even when the body never runs. Otherwise the
  // host could read cells of an old discovery after a new one came to nothing.
  if (h) jobNodeRecord(h)->discovery.close();
  return withNode(h, kOk, kFailed, Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    bool failed = false;
    // The engine call is an argument, so failed is set before the next statement reads it. The
    // flag alone decides the result: a null cursor with failed still false is a success with an
    // empty table.
    takeTable(r->discovery, n->executeDiscovery(&ctx, &failed), rows, columns);
    return failed ? Node::status(r, false, ctx) : kOk;
  });
}

int jobNodeDiscover(JobNodeHandle* h, const char** xml, int* length) {
  // The host gets an empty text rather than null or an old pointer when there is no document. A
  // handle without a node keeps these values and still returns kOk.
  setOut<const char*>(xml, kEmptyText);
  setOut(length, 0);
  return withNode(h, kOk, 1, Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    KobString document;
    // This slot signals failure by 1 and not by -1, so the value is passed to status and also
    // stands as the failure result of withNode. Change both together.
    if (!n->discoverNode(&ctx, document)) return Node::status(r, false, ctx, 1);
    // The host's pointer leads into the handle's own discoveryXml, because document is gone on
    // return. The length is taken from that same buffer, so the two describe one text. The next
    // call that fills the buffer replaces it.
    setOut(xml, keepText(r->discoveryXml, document));
    setOut(length, textLength(r->discoveryXml));
    return kOk;
  });
}

int jobNodeFindGroupEntry(JobNodeHandle* h, JobNodeHandle** entry) {
  // Returns kFailed without a node too, since entry then stays unwritten and kOk would invite the
  // host to read it.
  return withNode(h, kFailed, kFailed, Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    WEJobNode* found = nullptr;
    if (!n->findGroupEntry(&ctx, &found)) return Node::status(r, false, ctx);
    // Goes straight to jobNodeWrap and not through wrapNode: a success with a null node still
    // makes a handle, one that wraps nothing.
    JobNodeHandle* made = jobNodeWrap(jobOf(r), found);
    // Nothing more is reported here because jobNodeWrap has already sent its own message to the
    // job's record.
    if (!made) return kFailed;
    setOut(entry, made);
    return kOk;
  });
}

// One cell of a discovery table: the walk rewinds unless it already stands on the row.
const char* tableCell(JobNodeRecord* r, CursorField& field, KobString& buffer, int row, int column) {
  // Both tables share this walk; the field carries the cursor and the row number, and the buffer
  // keeps each table's last cell apart from the other's.
  WECursor* c = field.cursor;
  if (!c) {
    Node::report(r, kNoDiscovery);
    return nullptr;
  }
  const int columns = c->getColumnCount();
  if (column < 0 || column >= columns) {
    Node::report(r, kobStringFormat(kBadColumn, column, columns - 1).view());
    return nullptr;
  }
  int rows = 0;
  c->getRowCount(&rows);
  if (row < 0 || row >= rows) {
    Node::report(r, kobStringFormat(kBadRow, row, rows - 1).view());
    return nullptr;
  }
  // Asking for several columns of one row walks only once. For another row the walk starts over,
  // even one row forward: row 3 after row 1 resets, sets field.row to -1 and calls next four
  // times, until field.row is 3. Reading row by row from the top therefore costs more steps with
  // each row.
  if (field.row != row) {
    c->reset();
    field.row = -1;
    while (field.row < row) {
      ++field.row;
      const int step = c->next();
      if (step == 1) continue;
      // A step of 0 means the rows ran out sooner than getRowCount promised; other values besides
      // 1 are errors with a text of the cursor's own. That text is a temporary which lives until
      // report returns, so its view must not be stored first.
      Node::report(r, step == 0 ? std::string_view(kEof) : c->getErrorText().view());
      return nullptr;
    }
  }
  // Copied into the handle's buffer for this table: the pointer serves until the next cell of the
  // same table is read, so a host that compares two cells must copy the first.
  return keepText(buffer, c->getValue(column));
}

// The cell slots need an open table, not a node: without one they say so.
template <typename Cell>
const char* withTable(JobNodeHandle* h, Cell&& cell) noexcept {
  if (!h) return nullptr;
  JobNodeRecord* r = jobNodeRecord(h);
  // The guard turns an exception from the cursor or from formatting into a report and a null cell,
  // since nothing may be thrown across a slot.
  return guardSlot(
      static_cast<const char*>(nullptr), [r](std::string_view text) { Node::report(r, text); },
      [&] { return cell(r); });
}

const char* jobNodeGetDiscoveryValue(JobNodeHandle* h, int row, int column) {
  return withTable(h, [&](JobNodeRecord* r) { return tableCell(r, r->discovery, r->discoveryCell, row, column); });
}

// Unlike jobNodeExecuteDiscovery there is no failure flag: a null cursor is the failure, and it is
// seen in the result only, without a report. Its table and cell buffer are separate, so a
// discovery stays open beside it.
int jobNodeGetRequirements(JobNodeHandle* h, int* rows, int* columns) {
  setOut(rows, 0);
  setOut(columns, 0);
  if (h) jobNodeRecord(h)->requirements.close();
  return withNode(h, kOk, kFailed, Reports::kNo, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    WECursor* cursor = n->getRequirements(&ctx);
    takeTable(r->requirements, cursor, rows, columns);
    return cursor ? kOk : kFailed;
  });
}

const char* jobNodeGetRequirementValue(JobNodeHandle* h, int row, int column) {
  return withTable(h, [&](JobNodeRecord* r) { return tableCell(r, r->requirements, r->requirementCell, row, column); });
}

int jobNodeInitDiscovery(JobNodeHandle* h, const char* id) {
  // A missing node counts as kFailed, the same as the engine's answer 2, while an exception gives
  // 1, the same as the default branch. Answer 2 is returned without a report; only the default
  // branch sends the context's text up the records.
  return withNode(h, kFailed, 1, Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    switch (n->initDiscovery(&ctx, KobString(id))) {
      case 1:
        return kOk;
      case 2:
        return kFailed;
      default:
        return Node::status(r, false, ctx, 1);
    }
  });
}

// Either text may be refused by the engine; the host then sees -1 and no message, as with the
// other edits made through quietStatus.
int jobNodeSetDiscoveryParameter(JobNodeHandle* h, const char* name, const char* value) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) {
    return n->setDiscoveryParameter(ctx, KobString(name), KobString(value));
  });
}

// ---- Counts, behaviours and the nodes around

int jobNodeGetRequiredExecNodeCount(JobNodeHandle* h) {
  // Passes -1 as fallback, so a failure stays apart from a count of 0. The default-value, mapping,
  // subnode and exec-node counts pass 0 and merge the two.
  return readInt(h, kFailed, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getRequiredExecNodeCount(ctx, v); });
}

int jobNodeGetBreakpointFlags(JobNodeHandle* h) {
  return readInt(h, kFailed, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getBreakpointFlags(ctx, v); });
}

// A null child is treated as an error and reported, while jobNodeGetParent and
// jobNodeGetPreviousAt return null silently, as a node may well have no parent.
JobNodeHandle* jobNodeGetChildAt(JobNodeHandle* h, int index) {
  using Made = JobNodeHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEJobNode* child = n->getChildAt(&ctx, index);
    if (!child) {
      Node::status(r, false, ctx);
      return nullptr;
    }
    return wrapNode(r, child);
  });
}

int jobNodeGetChildCount(JobNodeHandle* h) {
  return withNode(h, 0, kFailed, Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    int count = 0;
    // Does not use readInt because a failed count is reported here; readInt never reports.
    return n->getChildCount(&ctx, &count) ? count : Node::status(r, false, ctx);
  });
}

NodeDefaultValueHandle* jobNodeGetDefaultValue(JobNodeHandle* h, const char* name, int* notFound) {
  // Set to 0 before the handle is tested, so a null handle yields null with notFound at 0. Only a
  // lookup that was tried, or a handle without a node, ends with 1.
  setOut(notFound, 0);
  if (!h) return nullptr;
  JobNodeRecord* r = jobNodeRecord(h);
  // A handle without a node finds nothing, like a name that is not there.
  WEJobNodeDefaultValue* value = nullptr;
  if (r->node) {
    // This slot bypasses withNode because a miss must still reach the lines below, which set
    // notFound and wrap. It therefore needs its own catch; an exception counts as a miss and is
    // not reported.
    try {
      WECallCtx ctx;
      value = r->node->getDefaultValue(&ctx, KobString(name));
    } catch (...) {
      value = nullptr;
    }
  }
  if (!value) setOut(notFound, 1);
  // Called for a miss as well, with a null value. notFound is what marks the miss, so hosts should
  // test that and not the pointer alone.
  return nodeDefaultValueWrap(r, value);
}

NodeDefaultValueHandle* jobNodeGetDefaultValueAt(JobNodeHandle* h, int index) {
  using Made = NodeDefaultValueHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = n->getDefaultValueAt(&ctx, index);
    // Here a miss is plain null and no wrap is tried, in contrast to the lookup by name.
    return value ? nodeDefaultValueWrap(r, value) : nullptr;
  });
}

int jobNodeGetDefaultValueCount(JobNodeHandle* h) {
  return readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getDefaultValueCount(ctx, v); });
}

// The value passes through keepOneToThree on reading and again on setting, so host and engine see
// the same range. A missing node and a failure both enter it as 0.
int jobNodeGetErrorBehavior(JobNodeHandle* h) {
  return keepOneToThree(
      readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getErrorBehavior(ctx, v); }));
}

ExecNodeHandle* jobNodeGetExecNode(JobNodeHandle* h, int index) {
  using Made = ExecNodeHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEExecNode* instance = n->getExecNode(&ctx, index);
    // Wrapped under this job-node handle, so its parent is this record and not the job.
    return instance ? execNodeWrap(r, instance) : nullptr;
  });
}

int jobNodeGetExecNodeCount(JobNodeHandle* h) {
  return readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getExecNodeCount(ctx, v); });
}

int jobNodeIsTopLevel(JobNodeHandle* h) {
  return withNode(h, kNotTopLevel, kNotTopLevel, Reports::kNo,
                  [](JobNodeRecord*, WEJobNode* n) { return n->isTopLevel() ? kTopLevel : kNotTopLevel; });
}

int jobNodeGetMapFailBehavior(JobNodeHandle* h) {
  return keepOneOrTwo(
      readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getMapFailBehavior(ctx, v); }));
}

MappingHandle* jobNodeGetMapping(JobNodeHandle* h, const char* target, int* notFound) {
  setOut(notFound, 0);
  if (!h) return nullptr;
  JobNodeRecord* r = jobNodeRecord(h);
  WEJobNodeMapping* mapping = nullptr;
  if (r->node) {
    try {
      WECallCtx ctx;
      mapping = r->node->getMapping(&ctx, KobString(target));
      // Only a lookup that ran and found nothing is reported. A handle without a node, or an
      // exception in the lookup, sets notFound without a message.
      if (!mapping) {
        // The engine finds nothing without a text of its own; the host learns which input.
        const KobString text = ctx.getErrorText();
        // An engine text wins over the home-made one: for target "x" with no engine text the host
        // reads "no mapping feeds input 'x'". A null target is replaced by an empty text because
        // %s must not be given null. The formatted string lives until report returns, which is why
        // the view is used within the same statement.
        Node::report(r, text.isEmpty() ? kobStringFormat(kNoMapping, target ? target : "").view() : text.view());
      }
    } catch (...) {
      mapping = nullptr;
    }
  }
  if (!mapping) setOut(notFound, 1);
  return mappingWrap(r, mapping);
}

MappingHandle* jobNodeGetMappingAt(JobNodeHandle* h, int index) {
  using Made = MappingHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kYes, [&](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    WEJobNodeMapping* mapping = n->getMappingAt(&ctx, index);
    if (!mapping) {
      const KobString text = ctx.getErrorText();
      // Same choice of text as in jobNodeGetMapping, with the index in place of the name: index 7
      // gives "the node has no mapping 7".
      Node::report(r, text.isEmpty() ? kobStringFormat("the node has no mapping %d", index).view() : text.view());
      return nullptr;
    }
    return mappingWrap(r, mapping);
  });
}

int jobNodeGetMappingCount(JobNodeHandle* h) {
  return readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getMappingCount(ctx, v); });
}

// Name and type have separate buffers in the record, so fetching one leaves the pointer to the
// other usable.
const char* jobNodeGetName(JobNodeHandle* h) {
  using Text = const char*;
  return withNode(h, Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                  [](JobNodeRecord* r, WEJobNode* n) { return keepText(r->name, n->getName()); });
}

JobNodeHandle* jobNodeGetParent(JobNodeHandle* h) {
  using Made = JobNodeHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    // Null stands for a node without a parent and for an error alike. Each call makes a new
    // handle, so two calls give two handles for one node, each to be freed by itself.
    return wrapNode(r, n->getParent(&ctx));
  });
}

JobNodeHandle* jobNodeGetPreviousAt(JobNodeHandle* h, int index) {
  using Made = JobNodeHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    return wrapNode(r, n->getPreviousAt(&ctx, index));
  });
}

int jobNodeGetPreviousCount(JobNodeHandle* h) {
  return readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getPreviousCount(ctx, v); });
}

PropertySetHandle* jobNodeGetPropertySet(JobNodeHandle* h) {
  using Made = PropertySetHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [](JobNodeRecord* r, WEJobNode* n) -> Made {
    WECallCtx ctx;
    PropertySet* set = n->getPropertySet(&ctx);
    // Handed out under the job handle, not under this one.
    return set ? propertySetWrap(jobOf(r), set) : nullptr;
  });
}

// Gives keepOneOrTwo of the engine's value, or of 0 when there is no node or the call fails.
int jobNodeGetSkipExec(JobNodeHandle* h) {
  return keepOneOrTwo(readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getSkipExec(ctx, v); }));
}

JobNodeHandle* jobNodeGetSubnodeAt(JobNodeHandle* h, int index, int* slot) {
  using Made = JobNodeHandle*;
  return withNode(h, Made(nullptr), Made(nullptr), Reports::kNo, [&](JobNodeRecord* r, WEJobNode* n) {
    WECallCtx ctx;
    // slot goes to the engine as the host gave it. It is not preset here, so without a node it
    // keeps its old content.
    return wrapNode(r, n->getSubnodeAt(&ctx, index, slot));
  });
}

int jobNodeGetSubnodeCount(JobNodeHandle* h) {
  return readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getSubnodeCount(ctx, v); });
}

const char* jobNodeGetType(JobNodeHandle* h) {
  using Text = const char*;
  return withNode(h, Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                  [](JobNodeRecord* r, WEJobNode* n) { return keepText(r->type, n->getType()); });
}

int jobNodeGetWorkType(JobNodeHandle* h) {
  return keepOneOrTwo(readInt(h, 0, [](WEJobNode* n, WECallCtx* ctx, int* v) { return n->getWorkType(ctx, v); }));
}

void jobNodeFree(JobNodeHandle* h) {
  if (!h) return;
  JobNodeRecord* r = jobNodeRecord(h);
  // The cursors are closed while the record is still whole, before the adapter and the record
  // itself go.
  r->discovery.close();
  r->requirements.close();
  if (KOWFProcessNodeCB* adapter = r->adapter) {
    // Comes before the record is deleted: the adapter was built with a pointer to this record and
    // may still be called by the engine afterwards.
    adapter->detach();
    bool kept = false;
    if (adapter->registered && r->parent) {
      // The job node and its instances still hold it: it goes with the job.
      try {
        // The cast relies on the parent of every job-node handle being a JobRecord, whose
        // ChainLink part is not its first base; static_cast adjusts the pointer for that. The job
        // handle must therefore still exist when a handle with a registered adapter is freed.
        static_cast<JobRecord*>(r->parent)->detachedNodeAdapters.emplace_back(adapter);
        kept = true;
      } catch (...) {
        kept = true;  // out of memory: left to leak rather than freed while registered
      }
    }
    // Reached with kept false when no callback was ever set, so the engine never received the
    // adapter and nothing else can hold it.
    if (!kept) delete adapter;
  }
  delete r;
}

// ---- Settings

int jobNodeSetBreakpointFlags(JobNodeHandle* h, int flags) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->setBreakpointFlags(ctx, flags); });
}

int jobNodeSetErrorBehavior(JobNodeHandle* h, int behavior) {
  return quietStatus(h,
                     [&](WEJobNode* n, WECallCtx* ctx) { return n->setErrorBehavior(ctx, keepOneToThree(behavior)); });
}

void jobNodeSetErrorCallback(JobNodeHandle* h, ErrorCallbackRecord* record) {
  // Needs the record only, not a node, so it works on an empty handle too and does not touch the
  // adapter.
  if (h) setErrorRecord(jobNodeRecord(h), record);
}

int jobNodeSetMapFailBehavior(JobNodeHandle* h, int behavior) {
  return quietStatus(h,
                     [&](WEJobNode* n, WECallCtx* ctx) { return n->setMapFailBehavior(ctx, keepOneOrTwo(behavior)); });
}

int jobNodeSetSkipExec(JobNodeHandle* h, int skip) {
  // The engine's answer is not read, so kOk says that the call was made and not that the setting
  // was taken. Only a handle without a node gives -1.
  return withNode(h, kFailed, kOk, Reports::kNo, [&](JobNodeRecord*, WEJobNode* n) {
    WECallCtx ctx;
    n->setSkipExec(&ctx, keepOneOrTwo(skip));
    return kOk;
  });
}

int jobNodeSetSubnodeSlot(JobNodeHandle* h, int index, int slot) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->setSubnodeSlot(ctx, index, slot); });
}

// The type passes through keepOneOrTwo before the engine sees it, as it does on the way out in
// jobNodeGetWorkType.
int jobNodeSetWorkType(JobNodeHandle* h, int type) {
  return quietStatus(h, [&](WEJobNode* n, WECallCtx* ctx) { return n->setWorkType(ctx, keepOneOrTwo(type)); });
}

// Stores the record of one kind in the handle's adapter and registers that kind with the
// job node; a null record still registers the adapter, which then accepts every call.
template <typename Record, typename Register>
void setNodeCallback(JobNodeHandle* h, Record* record, std::atomic<Record*> KOWFProcessNodeCB::*field,
                     Register&& registerWith) noexcept {
  if (!h) return;
  JobNodeRecord* r = jobNodeRecord(h);
  // Without a node nothing is stored either, so a callback set on an empty handle is simply
  // dropped; the slot has no result to say so.
  if (!r->node || !r->adapter) return;
  try {
    (r->adapter->*field).store(record);
    WECallCtx ctx;
    // Marked first: once the node holds it, the adapter must outlive the handle.
    r->adapter->registered = true;
    // The record is stored before this, so a call that arrives during registration already finds
    // it. Setting a kind again swaps the record in the same adapter. Only the pointer is kept: the
    // host's record has to stay alive as long as the node may call.
    registerWith(r->node, &ctx, r->adapter);
  } catch (...) {
  }
}

void jobNodeSetCheckPointCallback(JobNodeHandle* h, CheckPointCallbackRecord* record) {
  setNodeCallback(h, record, &KOWFProcessNodeCB::checkPointRecord,
                  [](WEJobNode* n, WECallCtx* ctx, KOWFProcessNodeCB* a) { n->setCheckPointCallback(ctx, a); });
}

void jobNodeSetLogCallback(JobNodeHandle* h, LogCallbackRecord* record) {
  setNodeCallback(h, record, &KOWFProcessNodeCB::logRecord,
                  [](WEJobNode* n, WECallCtx* ctx, KOWFProcessNodeCB* a) { n->setLogCallback(ctx, a); });
}

void jobNodeSetStatusCallback(JobNodeHandle* h, StatusCallbackRecord* record) {
  setNodeCallback(h, record, &KOWFProcessNodeCB::statusRecord,
                  [](WEJobNode* n, WECallCtx* ctx, KOWFProcessNodeCB* a) { n->setStatusCallback(ctx, a); });
}

void jobNodeSetVariableCallback(JobNodeHandle* h, VariableCallbackRecord* record) {
  setNodeCallback(h, record, &KOWFProcessNodeCB::variableRecord,
                  [](WEJobNode* n, WECallCtx* ctx, KOWFProcessNodeCB* a) { n->setVariableCallback(ctx, a); });
}

// ---- Checks with another node: 0 / -1

int jobNodeCanAddChild(JobNodeHandle* h, JobNodeHandle* child) {
  // Asks without changing the graph. Note that 0 means allowed here, while in jobNodeAddChild it
  // is an index.
  return withOther(h, child,
                   [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) { return n->canAddChild(ctx, o) ? kOk : kFailed; });
}

int jobNodeCheckNesting(JobNodeHandle* h, JobNodeHandle* other) {
  return withOther(h, other,
                   [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) { return n->checkNesting(ctx, o) ? kOk : kFailed; });
}

int jobNodeCheckLinkable(JobNodeHandle* h, JobNodeHandle* other) {
  return withOther(h, other,
                   [](WEJobNode* n, WEJobNode* o, WECallCtx* ctx) { return n->checkLinkable(ctx, o) ? kOk : kFailed; });
}

// In the slot order hosts call through.
const JobNodeHandleTable kJobNodeTable = {
    .jobNodeAddChild = jobNodeAddChild,
    .jobNodeAddSubnode = jobNodeAddSubnode,
    .jobNodeRemoveChild = jobNodeRemoveChild,
    .jobNodeRemoveChildAt = jobNodeRemoveChildAt,
    .jobNodeRemoveSubnode = jobNodeRemoveSubnode,
    .jobNodeRemoveSubnodeAt = jobNodeRemoveSubnodeAt,
    .jobNodeAddDefaultValue = jobNodeAddDefaultValue,
    .jobNodeAddMapping = jobNodeAddMapping,
    .jobNodeDeleteDefaultValue = jobNodeDeleteDefaultValue,
    .jobNodeDeleteDefaultValueAt = jobNodeDeleteDefaultValueAt,
    .jobNodeDeleteMapping = jobNodeDeleteMapping,
    .jobNodeDeleteMappingAt = jobNodeDeleteMappingAt,
    .jobNodeExecuteDiscovery = jobNodeExecuteDiscovery,
    .jobNodeDiscover = jobNodeDiscover,
    .jobNodeFindGroupEntry = jobNodeFindGroupEntry,
    .jobNodeGetRequiredExecNodeCount = jobNodeGetRequiredExecNodeCount,
    .jobNodeGetBreakpointFlags = jobNodeGetBreakpointFlags,
    .jobNodeGetChildAt = jobNodeGetChildAt,
    .jobNodeGetChildCount = jobNodeGetChildCount,
    .jobNodeGetDefaultValue = jobNodeGetDefaultValue,
    .jobNodeGetDefaultValueAt = jobNodeGetDefaultValueAt,
    .jobNodeGetDefaultValueCount = jobNodeGetDefaultValueCount,
    .jobNodeGetDiscoveryValue = jobNodeGetDiscoveryValue,
    .jobNodeGetErrorBehavior = jobNodeGetErrorBehavior,
    .jobNodeGetExecNode = jobNodeGetExecNode,
    .jobNodeGetExecNodeCount = jobNodeGetExecNodeCount,
    .jobNodeIsTopLevel = jobNodeIsTopLevel,
    .jobNodeGetMapFailBehavior = jobNodeGetMapFailBehavior,
    .jobNodeGetMapping = jobNodeGetMapping,
    .jobNodeGetMappingAt = jobNodeGetMappingAt,
    .jobNodeGetMappingCount = jobNodeGetMappingCount,
    .jobNodeGetName = jobNodeGetName,
    .jobNodeGetParent = jobNodeGetParent,
    .jobNodeGetPreviousAt = jobNodeGetPreviousAt,
    .jobNodeGetPreviousCount = jobNodeGetPreviousCount,
    .jobNodeGetPropertySet = jobNodeGetPropertySet,
    .jobNodeGetRequirements = jobNodeGetRequirements,
    .jobNodeGetRequirementValue = jobNodeGetRequirementValue,
    .jobNodeGetSkipExec = jobNodeGetSkipExec,
    .jobNodeGetSubnodeAt = jobNodeGetSubnodeAt,
    .jobNodeGetSubnodeCount = jobNodeGetSubnodeCount,
    .jobNodeGetType = jobNodeGetType,
    .jobNodeGetWorkType = jobNodeGetWorkType,
    .jobNodeInitDiscovery = jobNodeInitDiscovery,
    .jobNodeFree = jobNodeFree,
    .jobNodeSetBreakpointFlags = jobNodeSetBreakpointFlags,
    .jobNodeSetCheckPointCallback = jobNodeSetCheckPointCallback,
    .jobNodeSetDiscoveryParameter = jobNodeSetDiscoveryParameter,
    .jobNodeSetErrorBehavior = jobNodeSetErrorBehavior,
    .jobNodeSetErrorCallback = jobNodeSetErrorCallback,
    .jobNodeSetLogCallback = jobNodeSetLogCallback,
    .jobNodeSetMapFailBehavior = jobNodeSetMapFailBehavior,
    .jobNodeSetSkipExec = jobNodeSetSkipExec,
    .jobNodeSetStatusCallback = jobNodeSetStatusCallback,
    .jobNodeSetSubnodeSlot = jobNodeSetSubnodeSlot,
    .jobNodeSetVariableCallback = jobNodeSetVariableCallback,
    .jobNodeSetWorkType = jobNodeSetWorkType,
    .jobNodeCanAddChild = jobNodeCanAddChild,
    .jobNodeCheckNesting = jobNodeCheckNesting,
    .jobNodeCheckLinkable = jobNodeCheckLinkable,
};

// Hosts index the table by position: it has exactly its 60 slots.
static_assert(sizeof(JobNodeHandleTable) == 60 * sizeof(void (*)()));

// A host record's answer; a record that throws refuses.
template <typename Call>
bool accepted(Call&& call) noexcept {
  try {
    // Host callbacks follow the 0-is-success rule, which is turned into the engine's bool here: 0
    // gives true, any other number gives false.
    return call() == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- The adapter: on the run thread or a node thread

bool KOWFProcessNodeCB::onCheckPoint(const KobString& nodeName, int instance) {
  // Loaded once into a local, because the host may set another record from its own thread. Reading
  // the field twice could pass the test with one record and call through another, or through null.
  CheckPointCallbackRecord* record = checkPointRecord.load();
  if (!record || !record->fn) return true;
  // The record is passed back as first argument so the host can find its own data. The text
  // pointers belong to the engine's strings, so a host that needs them after the call must copy
  // them.
  return accepted([&] { return record->fn(record, nodeName.c_str(), instance); });
}

bool KOWFProcessNodeCB::onLog(const KobString& nodeName, int instance, const KobString& text) {
  LogCallbackRecord* record = logRecord.load();
  if (!record || !record->fn) return true;
  // A log call the host refuses returns false to the engine, just as a refused checkpoint does;
  // what the host returns is thus not free to ignore.
  return accepted([&] { return record->fn(record, nodeName.c_str(), instance, text.c_str()); });
}

bool KOWFProcessNodeCB::onStatus(const KobString& nodeName, int instance, const KobString& key,
                                 const KobString& value) {
  StatusCallbackRecord* record = statusRecord.load();
  if (!record || !record->fn) return true;
  return accepted([&] { return record->fn(record, nodeName.c_str(), instance, key.c_str(), value.c_str()); });
}

bool KOWFProcessNodeCB::onVariable(const KobString& nodeName, int instance, const KobString& name,
                                   const KobString& value, int type, bool isPublic, bool isMetric) {
  VariableCallbackRecord* record = variableRecord.load();
  if (!record || !record->fn) return true;
  return accepted([&] {
    // The engine's type code goes through swapVariableType before the host sees it, and the two
    // flags become 1 or 0 because the host side takes plain integers.
    return record->fn(record, nodeName.c_str(), instance, name.c_str(), value.c_str(), swapVariableType(type),
                      isPublic ? 1 : 0, isMetric ? 1 : 0);
  });
}

JobNodeHandle* jobNodeWrap(ChainLink* parent, WEJobNode* node) noexcept {
  // The nothrow form gives null instead of an exception, which could not leave this noexcept
  // function. The same holds for the adapter below.
  JobNodeRecord* record = new (std::nothrow) JobNodeRecord();
  if (!record) {
    reportWrapFailure(parent, kWrapper, kSource, kLineNoHandle);
    return nullptr;
  }
  record->functions = &kJobNodeTable;
  record->parent = parent;
  // May be null: the slots accept such a handle and fall back to their results for a missing node.
  record->node = node;
  // Made with every handle, even if no callback is ever set, so that setNodeCallback has nothing
  // left to allocate.
  record->adapter = new (std::nothrow) KOWFProcessNodeCB(record);
  if (!record->adapter) {
    // The record goes first and the message is sent through parent, which does not depend on it. A
    // plain delete is enough at this point: no cursor is open and no adapter exists.
    delete record;
    reportWrapFailure(parent, kAdapterWrapper, kSource, kLineNoAdapter);
    return nullptr;
  }
  return record;
}

}  // namespace koorx
