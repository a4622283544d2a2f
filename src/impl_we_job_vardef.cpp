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

constexpr const char* kTextNoMemory = "the table definition could not be written: out of memory";

}  // namespace

// The common path of the changing methods: body runs under the owner's edit guard, or directly
// when job is null, since there is then no owner whose token could be taken. The failure value is
// what the caller gets when the guard is refused, so it must be one that cannot be mistaken for
// success: -1 for addColumn, false for the others.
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
    // Turning into text drops the column names, so a later change back to a table starts with
    // none, while setting table on a table keeps its columns. Any other number changes nothing and
    // still answers true, which keeps the type at the two known values.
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
  // A position outside the list gives a default KobString and no error; the sign is tested first
  // because a negative index would turn into a huge unsigned one.
  if (index < 0 || static_cast<size_t>(index) >= columns.size()) return KobString();
  return columns[static_cast<size_t>(index)];
}

int WEJobVariableDefinitionImpl::addColumn(WECallCtx* ctx, const KobString& columnName) {
  return edit(ctx, -1, [&] {
    if (type != WE_VAR_TABLE) return -1;
    columns.push_back(columnName);
    // The answer is the new column's position: with two columns already there, the next gives 2.
    // Names are not compared, so the same name can be added twice.
    return static_cast<int>(columns.size()) - 1;
  });
}

bool WEJobVariableDefinitionImpl::removeColumn(WECallCtx* ctx, int index) {
  return edit(ctx, false, [&] {
    // A negative index fails, but one past the end counts as done: with three columns, -1 answers
    // false, while 3 answers true and removes nothing.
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
    // Reset first, so that a failed call leaves no earlier text with the caller.
    out = KobString();
    // A definition that is not a table has no XML form here: its bare name is the whole result.
    if (type != WE_VAR_TABLE) {
      out = name;
      return true;
    }
    KobString text("");
    KoXmlWriter doc(text);
    doc.declaration();
    doc.start(kTableElement);
    doc.attr(kNameAttribute, name);
    // Columns are written in list order. A table T with columns A and B becomes one table element
    // named T holding two col elements, A then B, each with the same type attribute.
    for (const KobString& column : columns) {
      doc.start(kColumnElement);
      doc.attr(kNameAttribute, column);
      doc.attr(kTypeAttribute, KobString(kTextColumnType));
      doc.end();
    }
    doc.end();
    doc.markup("\n");
    // A text with a column missing would describe another table: none is handed out.
    if (!doc.ok()) {
      if (ctx) ctx->setError(KobString(kTextNoMemory));
      return false;
    }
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
