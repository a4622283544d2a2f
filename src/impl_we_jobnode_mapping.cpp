// A job node's default values and input mappings.
#include "impl_we_jobnode_mapping.h"

#include <kocore/kob_message.h>

#include "catalog.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

// Each change to a mapping goes through edit, which enters jobSlot and, when the owner node has a
// job, holds a JobEditGuard while the body runs. The getters read the fields directly, without
// that guard. Column pairs sit in a two-column table that setType and clearColumnMappings rebuild
// and addColumnMapping extends. The two free functions work on the part of the source before its
// first dot, and reach it only through getSource and setSource.
constexpr const char* kSource = "impl_we_jobnode_mapping";

constexpr const char* kPairSource = "SRC";
constexpr const char* kPairTarget = "TARGET";

}  // namespace

// ---- Default values

ImplWEJobNodeDefaultValue::ImplWEJobNodeDefaultValue(WEJobNodeImpl* owner, const KobString& valueName) : node(owner) {
  value.setName(valueName);
}

WEJobImpl* ImplWEJobNodeDefaultValue::editJob() const { return node ? node->job : nullptr; }

// ---- Mappings

template <typename Result, typename Body>
Result ImplWEJobNodeMapping::edit(WECallCtx* ctx, Result failure, Body&& body) {
  return jobSlot(ctx, failure, [&]() -> Result {
    WEJobImpl* job = node ? node->job : nullptr;
    // A mapping with no owner, or whose owner has no job, has no token to take, so the body runs
    // at once. With a job, a refused guard returns failure before the body has touched a field.
    if (!job) return body();
    JobEditGuard guard(job, ctx);
    if (!guard.ok()) return failure;
    return body();
  });
}

KobString ImplWEJobNodeMapping::getErrorText() { return errorText; }
KobString ImplWEJobNodeMapping::getTarget() { return target; }
KobString ImplWEJobNodeMapping::getSource() { return source; }

bool ImplWEJobNodeMapping::setSource(WECallCtx* ctx, const KobString& text) {
  return edit(ctx, false, [&] {
    source = text;
    return true;
  });
}

int ImplWEJobNodeMapping::getType() { return type; }

void ImplWEJobNodeMapping::resetColumnTable() {
  columns.clear();
  columns.setColumnCount(2);
  columns.setColumnName(0, KobString(kPairSource));
  columns.setColumnName(1, KobString(kPairTarget));
}

bool ImplWEJobNodeMapping::setType(WECallCtx* ctx, int newType) {
  return edit(ctx, false, [&] {
    // Setting the current type again must not reach the resets below: a second setType with 1
    // keeps the pairs already added.
    if (newType == type) return true;
    // Stored first: a job document names other types, and its reader keeps them even
    // though the pair table cannot follow.
    type = newType;
    if (newType == 0 || newType == 4) {
      columns.clear();
      return true;
    }
    if (newType == 1) {
      resetColumnTable();
      return true;
    }
    if (ctx) ctx->setError(catalogMessage(kSource, kMsgBadType, kLineBadType, {}));
    return false;
  });
}

int ImplWEJobNodeMapping::getColumnMappingCount() { return columns.getRowCount(); }

void ImplWEJobNodeMapping::getColumnMapping(int index, KobString& sourceColumn, KobString& targetColumn) {
  // getCell takes the column first and then the row, while writeCell in addColumnMapping takes the
  // row first.
  sourceColumn = columns.getCell(0, index);
  targetColumn = columns.getCell(1, index);
}

bool ImplWEJobNodeMapping::deleteColumnMapping(WECallCtx* ctx, int index) {
  return edit(ctx, false, [&] {
    columns.eraseRow(index);
    return true;
  });
}

bool ImplWEJobNodeMapping::clearColumnMappings(WECallCtx* ctx) {
  return edit(ctx, false, [&] {
    resetColumnTable();
    return true;
  });
}

bool ImplWEJobNodeMapping::addColumnMapping(WECallCtx* ctx, const KobString& sourceColumn,
                                            const KobString& targetColumn) {
  return edit(ctx, false, [&] {
    const int row = columns.appendRow();
    columns.writeCell(row, 0, sourceColumn);
    columns.writeCell(row, 1, targetColumn);
    return true;
  });
}

// ---- Source node names

KobString getSourceNodeName(WEJobNodeMapping* mapping) {
  const KobString source = mapping->getSource();
  const int64_t dot = source.find(".");
  if (dot < 0) return KobString("");
  return source.left(static_cast<size_t>(dot));
}

void setSourceNodeName(WEJobNodeMapping* mapping, const KobString& name) {
  const KobString source = mapping->getSource();
  const int64_t dot = source.find(".");
  if (name.isEmpty() || dot < 0) return;
  KobString renamed = name;
  // The tail starts at the dot itself, so none has to be added: for "Load.out" the dot is at 4,
  // the tail is ".out", and the name "Fetch" gives "Fetch.out". Later dots stay in the tail.
  renamed += source.substr(static_cast<size_t>(dot));
  WECallCtx ctx;
  mapping->setSource(&ctx, renamed);
}
