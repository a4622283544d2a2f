// The job's lineage: the rows of its nodes' "__LINEAGE" discovery tables as one cursor,
// and their export through the repository library's lineage analysis.
#include <utility>

#include <kovault.h>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"

namespace {

constexpr const char* kLineageTable = "__LINEAGE";
// Column 0 holds the type and column i holds parameter i, so in a FILE row param(row, 1) reads
// "Param 1". kColumnCount must match this list, since rows are copied by that count.
constexpr const char* kColumns[] = {"Lineage type", "Param 1", "Param 2", "Param 3", "Param 4", "Param 5"};
constexpr int kColumnCount = 6;
constexpr int kLineCursor = 1795;

constexpr const char* kTextTableFailed = "the lineage table of node '%s' cannot be read";

// Owns one cursor reference for a scope, so that every early return releases it; null is allowed.
struct CursorRelease {
  WECursor* cursor;
  ~CursorRelease() {
    if (cursor) cursor->release();
  }
  // Hands the reference to the caller and leaves null behind, so the destructor then releases
  // nothing.
  WECursor* take() { return std::exchange(cursor, nullptr); }
};

// Parameter i (1 to 5) of the current row.
KobString param(WECursor* cursor, int i) { return cursor->getValue(i); }

// Exact match, case included: "file" is not "FILE".
bool is(const KobString& type, const char* name) { return type.compare(name, true) == 0; }

// The handlers share one signature so that they fit the table in lineageHandlers. Each tests the
// type again and does nothing for a row of another type.
void fileLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph, const KobString& type,
                 WECursor* row) {
  if (is(type, "FILE")) manager->linkFileLineage(param(row, 1), factory, graph);
}
void sourceLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                   const KobString& type, WECursor* row) {
  // A SOURCE row is linked just as a FILE row is; only the type word differs.
  if (is(type, "SOURCE")) manager->linkFileLineage(param(row, 1), factory, graph);
}
// PROFILE and RULE pass their third parameter before the second.
void profileLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                    const KobString& type, WECursor* row) {
  if (is(type, "PROFILE")) manager->linkProfileLineage(factory, graph, param(row, 1), param(row, 3), param(row, 2));
}
void ruleLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph, const KobString& type,
                 WECursor* row) {
  if (is(type, "RULE")) {
    // A row RULE, a, b, c, d is passed on as a, c, b, d.
    manager->linkRuleLineage(factory, graph, param(row, 1), param(row, 3), param(row, 2), param(row, 4));
  }
}
void tableLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph, const KobString& type,
                  WECursor* row) {
  if (is(type, "TABLE")) {
    manager->linkTableLineage(factory, graph, param(row, 1), param(row, 2), param(row, 3), param(row, 4),
                              param(row, 5));
  }
}
void dataLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph, const KobString& type,
                 WECursor* row) {
  if (is(type, "DATA")) manager->linkDataLineage(factory, graph, param(row, 1), param(row, 2));
}
void monitorLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                    const KobString& type, WECursor* row) {
  if (is(type, "MONITOR")) {
    manager->linkMonitorLineage(factory, graph, param(row, 1), param(row, 2), param(row, 3), param(row, 4));
  }
}
void qmvJobLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                   const KobString& type, WECursor* row) {
  if (is(type, "QMVJOB")) {
    manager->linkQmvJobLineage(factory, graph, param(row, 1), param(row, 2), param(row, 3), param(row, 4),
                               param(row, 5));
  }
}
void zelFileLineage(KoResourceManager* manager, LineageObjectFactory* factory, LineageGraph* graph,
                    const KobString& type, WECursor* row) {
  if (is(type, "ZELFILE")) {
    manager->linkZelFileLineage(factory, graph, param(row, 1), param(row, 2), param(row, 3), param(row, 4),
                                param(row, 5));
  }
}

// Releases what the export took from the repository library.
template <typename Object>
struct Released {
  Object* object;
  ~Released() {
    if (object) object->release();
  }
};

}  // namespace

// Built on the first call and shared by all jobs afterwards; it is not changed once made.
const std::map<KobString, LineageHandler>& WEJobImpl::lineageHandlers() {
  static const std::map<KobString, LineageHandler> handlers = [] {
    // Paired by position with resourceTypeNames(): entry i handles name i. The two orders must
    // agree, and that list may not hold more than these nine names, or the index below runs past
    // the array.
    const LineageHandler inOrder[] = {fileLineage,    profileLineage, ruleLineage,   tableLineage,  dataLineage,
                                      monitorLineage, sourceLineage,  qmvJobLineage, zelFileLineage};
    std::map<KobString, LineageHandler> made;
    const auto& names = resourceTypeNames();
    for (size_t i = 0; i < names.size(); ++i) made.emplace(names[i], inOrder[i]);
    return made;
  }();
  return handlers;
}

// Gathers the rows in node order. On success the caller owns *out and must release it; on failure
// *out is null. out itself must not be null.
bool WEJobImpl::buildLineageCursor(WECallCtx* ctx, WECursor** out) {
  *out = nullptr;
  ResidentCursor* lineage = createResidentCursor();
  if (!lineage) return jobFail(ctx, kMsgNoMemory, kLineCursor, {"lineage cursor"});
  // Held from here on, so a node that fails half-way also drops the rows gathered so far.
  CursorRelease held{lineage};
  for (const char* column : kColumns) lineage->addColumn(KobString(column));

  const KobString tableId(kLineageTable);
  for (WEJobNodeImpl* node : nodes) {
    const int opened = node->initDiscovery(ctx, tableId);
    // 2 passes over this node without an error, while 0 ends the whole build.
    if (opened == 2) continue;
    if (opened == 0) return false;
    // Starts as true, so a discovery that returns without setting it counts as failed.
    bool failed = true;
    CursorRelease table{node->executeDiscovery(ctx, &failed)};
    if (failed || !table.cursor) {
      // A reason already in ctx is kept; the general text only fills an empty one.
      if (ctx && ctx->getErrorText().isEmpty()) ctx->setError(kobStringFormat(kTextTableFailed, node->name.c_str()));
      return false;
    }
    int step = 0;
    // 1 means a row was read and 0 the regular end; any other result is an error, handled after
    // the loop.
    while ((step = table.cursor->next()) == 1) {
      const int row = lineage->addRow();
      // Cells are copied by position; the column names of the node's table are not compared with
      // kColumns.
      for (int column = 0; column < kColumnCount; ++column)
        lineage->setCell(column, row, table.cursor->getValue(column));
    }
    // A table that breaks off part-way is no table to pass on.
    if (step != 0) {
      const KobString reason = table.cursor->getErrorText();
      if (ctx) ctx->setError(reason.isEmpty() ? kobStringFormat(kTextTableFailed, node->name.c_str()) : reason);
      return false;
    }
  }
  *out = held.take();
  return true;
}

// Expects the caller to hold the job's token. True with an empty out means that there was nothing
// to write with, not that the export failed.
bool WEJobImpl::runLineageExport(WECallCtx* ctx, const KobString& jobPath, KobString& out) {
  WECursor* rows = nullptr;
  // Every node's table has been read before the graph is started, so an unreadable table never
  // leads to a partial export.
  if (!buildLineageCursor(ctx, &rows)) return false;
  CursorRelease held{rows};
  out = KobString("");

  // The holders release in reverse order of declaration: the job object and the graph go before
  // the manager and the analysis that they came from.
  Released<KoLineageAnalysis> analysis{getKoLineageAnalysis()};
  Released<KoResourceManager> manager{createKoResourceManager()};
  if (!analysis.object || !manager.object) return true;
  Released<LineageGraph> graph{analysis.object->createGraph()};
  if (!graph.object) return true;
  // Borrowed from the analysis, so it is not released here; it may be null, which is tested before
  // create.
  LineageObjectFactory* factory = analysis.object->getFactory();

  const auto& handlers = lineageHandlers();
  while (rows->next() == 1) {
    const KobString type = rows->getValue(0);
    if (type.isEmpty()) continue;
    auto handler = handlers.find(type);
    // A type without a handler is skipped silently, like an empty one.
    if (handler != handlers.end()) handler->second(manager.object, factory, graph.object, type, rows);
  }

  // The object type is "ProcessJob", but the lookup is asked without it.
  const KobString none("");
  Released<LineageObject> jobObject{manager.object->findObject(factory, none, jobPath, jobPath, none, none)};
  if (!jobObject.object && factory) {
    KobString folder, name;
    manager.object->splitPath(jobPath, folder, name);
    // Put into the same holder, so a created object is released just as a found one is.
    jobObject.object = factory->create(folder, name, jobPath);
  }
  // Without a job object in the graph nothing is written: out stays empty and the call still
  // succeeds.
  if (!jobObject.object || !analysis.object->addObject(jobObject.object, graph.object)) return true;
  KobString text, error;
  // Written to a local first, so out is still empty if this fails.
  if (!analysis.object->writeResult(text, error, 0)) {
    if (ctx) ctx->setError(error.isEmpty() ? KobString("the lineage cannot be written") : error);
    return false;
  }
  out = text;
  return true;
}

bool WEJobImpl::exportLineage(WECallCtx* ctx, const KobString& jobPath, KobString& out) {
  return jobSlot(ctx, false, [&] {
    // The nodes cannot change while the token is held; their discovery takes the job lock
    // itself.
    JobTokenGuard token(this, ctx);
    // Without the token nothing is run and out keeps the caller's value.
    return token.ok() && runLineageExport(ctx, jobPath, out);
  });
}

bool WEJobImpl::getLineageCursor(WECallCtx* ctx, WECursor** out) {
  // Cleared before anything can fail, so the caller never sees a stale pointer after false.
  if (out) *out = nullptr;
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    // buildLineageCursor needs somewhere to write, even when the caller passed no out.
    WECursor* made = nullptr;
    if (!buildLineageCursor(ctx, &made)) return false;
    if (out) {
      *out = made;
    } else {
      // With a null out the call only tells whether the lineage can be read, and the cursor is
      // dropped.
      made->release();
    }
    return true;
  });
}
