// The bean-document pieces every document writer shares, and the document of a job's
// variable definitions.
#include "bean_document.h"

#include <cstdint>
#include <string>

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[at] that XML 1.0 can carry, or 0;
// for 0, *skip is the length of the ill-formed part to replace (at least 1).
size_t xmlCharAt(std::string_view text, size_t at, size_t* skip) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  *skip = 1;
  if (lead < 0x80) {
    return (lead >= 0x20 || lead == 0x09 || lead == 0x0A || lead == 0x0D) ? 1 : 0;
  }
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte (no overlongs, surrogates, > U+10FFFF)
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      *skip = i;
      return 0;
    }
    const unsigned char byte = static_cast<unsigned char>(text[at + i]);
    const bool fits = i == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
    if (!fits) {
      *skip = i;
      return 0;
    }
  }
  // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
  if (length == 3 && lead == 0xEF && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
      static_cast<unsigned char>(text[at + 2]) >= 0xBE) {
    *skip = 3;
    return 0;
  }
  return length;
}

// The entity or character reference for an ASCII character at a place, or empty.
std::string_view referenceFor(char ch, XmlPlace place) {
  if (place == XmlPlace::PropertyValue) {
    switch (ch) {
      case '&': return "&amp;";
      case '\'': return "&apos;";
      case '<': return "&lt;";
      case '\t': return "&#9;";
      case '\n': return "&#10;";
      case '\r': return "&#13;";
      default: return {};
    }
  }
  switch (ch) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    default: break;
  }
  if (place == XmlPlace::Text) return {};
  switch (ch) {
    case '\'': return "&apos;";
    case '"': return "&quot;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    default: return {};
  }
}

void escapeInto(std::string& target, std::string_view text, XmlPlace place) {
  target.reserve(target.size() + text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t skip = 1;
    const size_t length = xmlCharAt(text, at, &skip);
    if (length == 0) {
      target += kReplacement;
      at += skip;
      continue;
    }
    if (length == 1) {
      std::string_view reference = referenceFor(text[at], place);
      if (place == XmlPlace::PropertyValue && text[at] == '>' && at >= 2 && text[at - 1] == ']' && text[at - 2] == ']')
        reference = "&gt;";
      if (!reference.empty()) {
        target += reference;
      } else {
        target += text[at];
      }
    } else {
      target.append(text.data() + at, length);
    }
    at += length;
  }
}

// Appends pieces to one text and remembers whether every append succeeded; after the
// first failure nothing more is appended, so the text holds what was written before it.
class DocumentText {
 public:
  explicit DocumentText(KobString& out) : out_(out) {}

  void add(std::string_view text) {
    if (ok_) ok_ = out_.append(text);
  }
  void addEscaped(std::string_view text, XmlPlace place) {
    if (ok_) ok_ = appendXmlEscaped(out_, text, place);
  }
  // "<value>" + text escaped as a property value + "</value>".
  void addPropertyValue(std::string_view text) {
    add("<value>");
    addEscaped(text, XmlPlace::PropertyValue);
    add("</value>");
  }
  bool ok() const { return ok_; }

 private:
  KobString& out_;
  bool ok_ = true;
};

// One definition's bean. False when a property element failed (its message is in ctx)
// or the text could not grow (text.ok() tells).
bool writeDefinitionBean(WECallCtx* ctx, const WEJobVariableDefinitionImpl& definition, DocumentText& text,
                         KobString& out) {
  text.add("<bean factory-bean='JobVariableFactoryBean' factory-method='createInstance'><constructor-arg index='0'><value>");
  text.addEscaped(variableTypeToString(definition.type).view(), XmlPlace::Text);
  text.add("</value></constructor-arg>");
  if (!text.ok()) return false;
  if (!writePropertyElement(ctx, KobString("name"), definition.name, out) ||
      !writePropertyElement(ctx, KobString("description"), definition.description, out) ||
      !writePropertyElement(ctx, KobString("scope"), variableScopeToString(definition.scope), out)) {
    return false;
  }
  if (definition.type == WE_VAR_TABLE && !definition.columns.empty()) {
    text.add("<property name='columns'><list>");
    for (const KobString& column : definition.columns) text.addPropertyValue(column.view());
    text.add("</list></property>");
  }
  text.add("</bean>");
  return text.ok();
}

}  // namespace

bool appendXmlEscaped(KobString& out, std::string_view text, XmlPlace place) noexcept {
  try {
    std::string escaped;
    escapeInto(escaped, text, place);
    return out.append(escaped);
  } catch (...) {
    return false;
  }
}

bool appendValueElement(KobString& out, std::string_view text) noexcept {
  try {
    std::string element = "<value>";
    escapeInto(element, text, XmlPlace::Text);
    element += "</value>";
    return out.append(element);
  } catch (...) {
    return false;
  }
}

bool writePropertyElement(WECallCtx* ctx, const KobString& name, const KobString& value, KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    std::string element = "<property name='";
    escapeInto(element, name.view(), XmlPlace::PropertyValue);
    element += "' value='";
    escapeInto(element, value.view(), XmlPlace::PropertyValue);
    element += "'/>";
    if (out.append(element)) return true;
    return jobFail(ctx, kMsgCannotCreate, kLinePropertyElement, {kWhatPropertyElement});
  });
}

bool exportVariableDefinitions(WEJobImpl* job, WECallCtx* ctx, KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    if (!job) {
      if (ctx) ctx->setError(KobString("no job to export the variable definitions of"));
      return false;
    }
    JobLockGuard lock(job);
    out = KobString("");
    DocumentText text(out);
    text.add(kBeanDocumentHeader);
    text.add("<bean id='VarDefs' class='java.util.ArrayList'><constructor-arg><list>");
    for (size_t i = 0; text.ok() && i < job->variableDefinitions.count(); ++i) {
      WEJobVariableDefinitionImpl* const* definition = job->variableDefinitions.valueAt(i);
      if (!definition || !*definition) continue;
      if (!writeDefinitionBean(ctx, **definition, text, out) && text.ok()) return false;
    }
    text.add("</list></constructor-arg></bean>");
    text.add(kBeanDocumentEnd);
    if (text.ok()) return true;
    return jobFail(ctx, kMsgCannotCreate, kLineVariableDefinitions, {kWhatVariableDefinitions});
  });
}

// ---- The table document

namespace {

constexpr int kMsgTextNoMemory = 444;
constexpr int kLineTableDocument = 4949;
constexpr const char* kTextNoTableCursor = "no cursor to write the table document from";

// "<value>" + text + "</value>", the text escaped as an attribute value would be: the
// client takes the quote and the line breaks as they are written, and the document stays
// one line.
void addTableValue(DocumentText& text, std::string_view value) {
  text.add("<value>");
  text.addEscaped(value, XmlPlace::Attribute);
  text.add("</value>");
}

}  // namespace

bool writeTableBeanXml(WECallCtx* ctx, const KobString& tableName, WECursor* rows, int maxRows,
                       KobString& out) noexcept {
  return jobSlot(ctx, false, [&] {
    if (!rows) {
      if (ctx) ctx->setError(KobString(kTextNoTableCursor));
      return false;
    }
    DocumentText text(out);
    text.add(kBeanDocumentHeader);
    text.add("<bean id='Table' factory-bean='TableFactoryBean' factory-method='createInstance'>"
             "<constructor-arg index='0'>");
    addTableValue(text, tableName.view());
    text.add("</constructor-arg><constructor-arg index='1'><list>");
    const int columns = rows->getColumnCount();
    for (int column = 0; text.ok() && column < columns; ++column) addTableValue(text, rows->getColumnName(column).view());
    text.add("</list></constructor-arg><constructor-arg index='2'><list>");
    for (int written = 0; text.ok() && written < maxRows; ++written) {
      const int step = rows->next();
      if (step == 0) break;
      if (step != 1) {
        if (ctx) ctx->setError(rows->getErrorText());
        return false;
      }
      text.add("<list>");
      for (int column = 0; text.ok() && column < columns; ++column) addTableValue(text, rows->getValue(column).view());
      text.add("</list>");
    }
    text.add("</list></constructor-arg></bean>");
    text.add(kBeanDocumentEnd);
    if (text.ok()) return true;
    return execFail(ctx, kMsgTextNoMemory, kLineTableDocument);
  });
}
