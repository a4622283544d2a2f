// The bean-document pieces every document writer shares, the document of a job's
// variable definitions and the table document.
#include "bean_document.h"

#include <flowcommon.h>
#include <kowf/we_callctx.h>

#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_job_vardef.h"

namespace {

constexpr int kMsgCannotCreate = 29;  // {1}: what could not be made
constexpr int kLineVariableDefinitions = 424;
constexpr int kLinePropertyElement = 465;
constexpr const char* kWhatVariableDefinitions = "(variable definitions)";
constexpr const char* kWhatPropertyElement = "(property discovery)";

// One definition's bean. False when a property element failed (its message is in ctx)
// or the text could not grow (text.ok() tells).
bool writeDefinitionBean(WECallCtx* ctx, const WEJobVariableDefinitionImpl& definition, KoXmlWriter& text) {
  text.markup(
      "<bean factory-bean='JobVariableFactoryBean' factory-method='createInstance'>"
      "<constructor-arg index='0'>");
  writeValueElement(text, variableTypeToString(definition.type).view(), KoXmlPlace::Text);
  text.markup("</constructor-arg>");
  // The property elements below are appended to the same string by writers of their own, which
  // know nothing of a failure in text, so it must be caught before them.
  if (!text.ok()) return false;
  KobString& out = text.target();
  if (!writePropertyElement(ctx, KobString("name"), definition.name, out) ||
      !writePropertyElement(ctx, KobString("description"), definition.description, out) ||
      !writePropertyElement(ctx, KobString("scope"), variableScopeToString(definition.scope), out)) {
    return false;
  }
  // A table without columns gets no columns property at all, not an empty list.
  if (definition.type == WE_VAR_TABLE && !definition.columns.empty()) {
    text.markup("<property name='columns'><list>");
    // SingleQuoted although this is element content: a'b becomes a&apos;b, while a double quote
    // stays as it is.
    for (const KobString& column : definition.columns) writeValueElement(text, column.view(), KoXmlPlace::SingleQuoted);
    text.markup("</list></property>");
  }
  text.markup("</bean>");
  return text.ok();
}

}  // namespace

void writeValueElement(KoXmlWriter& text, std::string_view value, KoXmlPlace place) noexcept {
  text.markup("<value>");
  text.escaped(value, place);
  text.markup("</value>");
}

bool writePropertyElement(WECallCtx* ctx, const KobString& name, const KobString& value, KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    // A writer of its own, so that takeBack() cuts off this element alone and leaves what out held
    // before the call.
    KoXmlWriter text(out);
    text.markup("<property name='");
    text.escaped(name.view(), KoXmlPlace::SingleQuoted);
    text.markup("' value='");
    text.escaped(value.view(), KoXmlPlace::SingleQuoted);
    text.markup("'/>");
    if (text.ok()) return true;
    text.takeBack();
    return jobFail(ctx, kMsgCannotCreate, kLinePropertyElement, {kWhatPropertyElement});
  });
}

bool exportVariableDefinitions(WEJobImpl* job, WECallCtx* ctx, KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    if (!job) {
      if (ctx) ctx->setError(KobString("no job to export the variable definitions of"));
      return false;
    }
    // Taken after the null test and held until the lambda returns, so the whole walk over the
    // definitions runs under it.
    JobLockGuard lock(job);
    // The document replaces what out held; writeTableBeanXml, by contrast, appends to it.
    out = KobString("");
    KoXmlWriter text(out);
    text.markup(kBeanDocumentHeader);
    text.markup("<bean id='VarDefs' class='java.util.ArrayList'><constructor-arg><list>");
    for (size_t i = 0; text.ok() && i < job->variableDefinitions.count(); ++i) {
      WEJobVariableDefinitionImpl* const* definition = job->variableDefinitions.valueAt(i);
      if (!definition || !*definition) continue;
      // Two failures are told apart here. If text is still ok, a property element failed and its
      // message is already in ctx, so the function returns at once. If text is not ok, the loop
      // condition ends the walk and the jobFail call below reports it.
      if (!writeDefinitionBean(ctx, **definition, text) && text.ok()) return false;
    }
    text.markup("</list></constructor-arg></bean>");
    text.markup(kBeanDocumentEnd);
    if (text.ok()) return true;
    return jobFail(ctx, kMsgCannotCreate, kLineVariableDefinitions, {kWhatVariableDefinitions});
  });
}

// ---- The table document

namespace {

constexpr int kMsgTextNoMemory = 444;
constexpr int kLineTableDocument = 4949;
constexpr const char* kTextNoTableCursor = "no cursor to write the table document from";

// Values are escaped as attribute values: the client takes the quote and the line
// breaks as they are written, and the document stays one line.
constexpr KoXmlPlace kTableValuePlace = KoXmlPlace::Attribute;

}  // namespace

// The constructor arguments are the table name, the list of column names and the list of rows.
// Rows are taken from where the cursor stands, and it is neither rewound nor released here. On
// failure out may keep a partial document, so its content counts only when the result is true.
bool writeTableBeanXml(WECallCtx* ctx, const KobString& tableName, WECursor* rows, int maxRows,
                       KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    if (!rows) {
      if (ctx) ctx->setError(KobString(kTextNoTableCursor));
      return false;
    }
    KoXmlWriter text(out);
    text.markup(kBeanDocumentHeader);
    text.markup(
        "<bean id='Table' factory-bean='TableFactoryBean' factory-method='createInstance'>"
        "<constructor-arg index='0'>");
    writeValueElement(text, tableName.view(), kTableValuePlace);
    text.markup("</constructor-arg><constructor-arg index='1'><list>");
    const int columns = rows->getColumnCount();
    for (int column = 0; text.ok() && column < columns; ++column) {
      writeValueElement(text, rows->getColumnName(column).view(), kTableValuePlace);
    }
    text.markup("</list></constructor-arg><constructor-arg index='2'><list>");
    // The limit is tested before next(), so no row beyond it is fetched: with maxRows 2 and 5
    // rows, next() runs twice and the result is still true. A maxRows of 0 or less gives an empty
    // row list.
    for (int written = 0; text.ok() && written < maxRows; ++written) {
      const int step = rows->next();
      if (step == 0) break;
      // next() gives 1 for a row and 0 at the end; any other value is taken as a failure, whose
      // text comes from the cursor.
      if (step != 1) {
        if (ctx) ctx->setError(rows->getErrorText());
        return false;
      }
      text.markup("<list>");
      for (int column = 0; text.ok() && column < columns; ++column) {
        writeValueElement(text, rows->getValue(column).view(), kTableValuePlace);
      }
      text.markup("</list>");
    }
    text.markup("</list></constructor-arg></bean>");
    text.markup(kBeanDocumentEnd);
    if (text.ok()) return true;
    return execFail(ctx, kMsgTextNoMemory, kLineTableDocument);
  });
}
