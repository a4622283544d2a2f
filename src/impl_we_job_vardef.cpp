// A job's variable definition and its table-definition text.
#include "impl_we_job_vardef.h"

#include <flowcommon.h>
#include <koxml.h>

#include "impl_we_job.h"

namespace {

constexpr const char* kTableElement = "table";
constexpr const char* kColumnElement = "col";
constexpr const char* kNameAttribute = "name";
constexpr const char* kTypeAttribute = "type";
// Every column of a table definition is a text column.
constexpr const char* kTextColumnType = "4";

bool failWithDom(WECallCtx* ctx, const KoDom& dom) {
  KobString text = dom.getErrorMessage();
  if (text.isEmpty()) text = KobString("the table definition could not be written");
  if (ctx) ctx->setError(text);
  return false;
}

}  // namespace

template <typename Result, typename Body>
Result WEJobVariableDefinitionImpl::edit(WECallCtx* ctx, Result failure, Body&& body) {
  return jobSlot(ctx, failure, [&]() -> Result {
    if (!job) return body();
    JobEditGuard guard(job, ctx);
    if (!guard.ok()) return failure;
    return body();
  });
}

KobString WEJobVariableDefinitionImpl::getName() { return name; }

int WEJobVariableDefinitionImpl::getType() { return type; }

bool WEJobVariableDefinitionImpl::setType(WECallCtx* ctx, int newType) {
  return edit(ctx, false, [&] {
    if (newType == WE_VAR_STRING) {
      columns.clear();
      type = WE_VAR_STRING;
    } else if (newType == WE_VAR_TABLE) {
      type = WE_VAR_TABLE;
    }
    return true;
  });
}

KobString WEJobVariableDefinitionImpl::getDescription() { return description; }

bool WEJobVariableDefinitionImpl::setDescription(WECallCtx* ctx, const KobString& text) {
  return edit(ctx, false, [&] {
    description = text;
    return true;
  });
}

int WEJobVariableDefinitionImpl::getScope() { return scope; }

bool WEJobVariableDefinitionImpl::setScope(WECallCtx* ctx, int newScope) {
  return edit(ctx, false, [&] {
    scope = newScope;
    return true;
  });
}

int WEJobVariableDefinitionImpl::getColumnCount() { return static_cast<int>(columns.size()); }

KobString WEJobVariableDefinitionImpl::getColumn(int index) {
  if (index < 0 || static_cast<size_t>(index) >= columns.size()) return KobString();
  return columns[static_cast<size_t>(index)];
}

int WEJobVariableDefinitionImpl::addColumn(WECallCtx* ctx, const KobString& columnName) {
  return edit(ctx, -1, [&] {
    if (type != WE_VAR_TABLE) return -1;
    columns.push_back(columnName);
    return static_cast<int>(columns.size()) - 1;
  });
}

bool WEJobVariableDefinitionImpl::removeColumn(WECallCtx* ctx, int index) {
  return edit(ctx, false, [&] {
    if (type != WE_VAR_TABLE || index < 0) return false;
    if (static_cast<size_t>(index) < columns.size()) columns.erase(columns.begin() + index);
    return true;
  });
}

bool WEJobVariableDefinitionImpl::clearColumns(WECallCtx* ctx) {
  return edit(ctx, false, [&] {
    if (type != WE_VAR_TABLE) return false;
    columns.clear();
    return true;
  });
}

bool WEJobVariableDefinitionImpl::getDefinitionXml(WECallCtx* ctx, KobString& out) {
  return jobSlot(ctx, false, [&] {
    out = KobString();
    if (type != WE_VAR_TABLE) {
      out = name;
      return true;
    }
    KoDom dom;
    if (!dom.startNewDocument(KobString(kTableElement))) return failWithDom(ctx, dom);
    KoDomNode root = dom.getRoot();
    if (!root.setAttributeValue(KobString(kNameAttribute), name)) return failWithDom(ctx, dom);
    for (const KobString& column : columns) {
      KoDomNode col = root.addChild(KobString(kColumnElement));
      // A column that cannot be written fails the whole text: a definition with a column
      // missing would describe another table.
      if (col.null() || !col.setAttributeValue(KobString(kNameAttribute), column) ||
          !col.setAttributeValue(KobString(kTypeAttribute), KobString(kTextColumnType))) {
        return failWithDom(ctx, dom);
      }
    }
    KobString text = dom.createXML(true, KoDomNode());
    if (text.isNull()) return failWithDom(ctx, dom);
    out = std::move(text);
    return true;
  });
}

void copyVariableDefinition(const WEJobVariableDefinitionImpl& source, WEJobVariableDefinitionImpl& target) {
  target.name = source.name;
  target.description = source.description;
  target.type = source.type;
  target.scope = source.scope;
  target.columns = source.columns;
}
