#pragma once
// Bean-definition documents: the text form in which the system describes its node types,
// a job's variable definitions and work tables to a client that builds objects from them.
// Every such document is one text without line breaks or indentation, attributes in
// single quotes: kBeanDocumentHeader, the document's own bean, kBeanDocumentEnd.
//
// The client builds objects from whatever the document says, so nothing taken from a job,
// a node type or a table may reach the text unescaped: every document is written through
// koxml's KoXmlWriter, whose escaping also replaces what XML 1.0 cannot carry. A bean
// property's value is escaped as KoXmlPlace::SingleQuoted.
#include <string_view>

#include <kocore/kob_string.h>
#include <koxml.h>

class WECallCtx;
class WEJobImpl;

// The XML declaration and the opening "beans" element with the bean and aop namespaces,
// the XML Schema instance namespace and their schema locations.
inline constexpr std::string_view kBeanDocumentHeader =
    "<?xml version='1.0' encoding='UTF-8'?>"
    "<beans xmlns='http://www.springframework.org/schema/beans'"
    " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
    " xmlns:aop='http://www.springframework.org/schema/aop'"
    " xsi:schemaLocation='http://www.springframework.org/schema/beans"
    " http://www.springframework.org/schema/beans/spring-beans-3.0.xsd"
    " http://www.springframework.org/schema/aop"
    " http://www.springframework.org/schema/aop/spring-aop.xsd'>";

// What every bean document ends with, after its last bean.
inline constexpr std::string_view kBeanDocumentEnd = "</beans>";

// Appends "<value>" + the text escaped for place + "</value>".
void writeValueElement(KoXmlWriter& text, std::string_view value, KoXmlPlace place) noexcept;

// Appends "<property name='NAME' value='VALUE'/>", both escaped as property values.
// When out cannot grow: message 29 "(property discovery)" in ctx, false, out unchanged.
bool writePropertyElement(WECallCtx* ctx, const KobString& name, const KobString& value, KobString& out) noexcept;

// out := the bean document of the job's variable definitions, in the job's order: a list
// bean "VarDefs" of one "JobVariableFactoryBean" bean per definition with its type, the
// properties name, description and scope, and for a table with columns a "columns" list
// of the column names escaped as property values.
// Written under the job lock. When out cannot grow: message 29 "(variable definitions)"
// in ctx, false, and out holds the text written so far.
bool exportVariableDefinitions(WEJobImpl* job, WECallCtx* ctx, KobString& out) noexcept;

// ---- The table document (bean_document.cpp, table block)
class WECursor;

// Appends the bean document of a table: bean "Table" made by "TableFactoryBean" from the
// table name, the cursor's column names and at most maxRows of its rows (none for
// maxRows <= 0), each row a list of its values. Reads only rows, which the caller keeps.
// A cursor error: its text in ctx, false. When out cannot grow: message 444 in ctx,
// false. Either way out keeps the text written so far.
bool writeTableBeanXml(WECallCtx* ctx, const KobString& tableName, WECursor* rows, int maxRows,
                       KobString& out) noexcept;
