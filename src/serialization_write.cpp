// The job document's writer: a job into the document text.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <flowcommon.h>
#include <koxml.h>

#include "bean_document.h"

#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "serialization.h"

namespace {

constexpr const char* kCatalog = "Process Flow";
constexpr const char* kSource = "serialization";
constexpr int kMsgNoMemory = 1585;
constexpr int kLineNoMemory = 1100;

KobString intText(int value) {
  KobString text;
  text.assign(value);
  return text;
}

// Writes the document as text, element by element, through the system's one escaping
// helper; a tree of the XML library would cost more than the text it ends up as. An
// element's start tag stays open until its first content or its end, so an element
// without content is written "<name/>". A null attribute value is left out (it reads
// back as null). Once the text cannot grow every later step is a no-op; the writer
// checks failed() at the end.
class DocumentWriter {
 public:
  DocumentWriter() { add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

  void start(std::string_view name) {
    openContent();
    add("<");
    add(name);
    open_.push_back(std::string(name));
    startOpen_ = true;
  }
  void attr(std::string_view name, const KobString& value) {
    if (value.isNull()) return;
    add(" ");
    add(name);
    add("=\"");
    escaped(value.view(), XmlPlace::Attribute);
    add("\"");
  }
  void attr(std::string_view name, int value) { attr(name, intText(value)); }
  void text(const KobString& value) {
    if (value.isEmpty()) return;
    openContent();
    escaped(value.view(), XmlPlace::Text);
  }
  // Markup that is already well-formed XML (a resource's content as written by koxml).
  void markup(const KobString& value) {
    openContent();
    add(value.view());
  }
  void end() {
    if (startOpen_) {
      add("/>");
      startOpen_ = false;
    } else {
      add("</");
      add(open_.back());
      add(">");
    }
    open_.pop_back();
  }
  // start, attributes, text and end of an element without child elements.
  void textElement(std::string_view name, const KobString& value) {
    start(name);
    text(value);
    end();
  }

  bool failed() const { return failed_; }
  // The whole document; call once every element has ended.
  KobString finish() {
    add("\n");
    return failed_ ? KobString() : std::move(out_);
  }

 private:
  void openContent() {
    if (!startOpen_) return;
    add(">");
    startOpen_ = false;
  }
  void add(std::string_view piece) {
    if (!failed_ && !out_.append(piece)) failed_ = true;
  }
  void escaped(std::string_view piece, XmlPlace place) {
    if (!failed_ && !appendXmlEscaped(out_, piece, place)) failed_ = true;
  }

  KobString out_{""};
  std::vector<std::string> open_;  // names of the elements not yet ended
  bool startOpen_ = false;
  bool failed_ = false;
};

// A resource's element is named by its type: the job admits only names XML can carry
// without a prefix; a type that is not one (a job made by other means) fails the write
// instead of breaking the document.
bool isElementName(std::string_view name) {
  if (name.empty()) return false;
  auto nameStart = [](unsigned char c) { return c == '_' || std::isalpha(c) || c >= 0x80; };
  if (!nameStart(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name) {
    if (!(nameStart(c) || std::isdigit(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

// Takes the resources a snapshot adds for its running sub-jobs out of the job again, on
// every way out of the writer, so that the job keeps exactly the resources it had.
class TemporaryResources {
 public:
  explicit TemporaryResources(WEJobImpl* job) : job_(job) {}
  ~TemporaryResources() {
    for (const KobString& id : ids_) {
      if (WEResourceImpl* resource = job_->resources.find(id)) {
        job_->resources.erase(id);
        delete resource;
      }
    }
  }
  TemporaryResources(const TemporaryResources&) = delete;
  TemporaryResources& operator=(const TemporaryResources&) = delete;

  void add(const KobString& id) { ids_.push_back(id); }

 private:
  WEJobImpl* job_;
  std::vector<KobString> ids_;
};

void writeProperty(DocumentWriter& doc, Property* property) {
  doc.start("prop");
  doc.attr("name", property->getName());
  const int count = property->getValueCount();
  for (int i = 0; i < count; ++i) {
    const KobString value = property->getValue(i);
    doc.start("value");
    if (value.isNull()) doc.attr("isnull", KobString("true"));
    doc.text(value);
    doc.end();
  }
  doc.end();
}

void writePropertySet(DocumentWriter& doc, PropertySet* set) {
  if (!set || set->getCount() <= 0) return;
  doc.start("propset");
  const int count = set->getCount();
  for (int i = 0; i < count; ++i) {
    if (Property* property = set->getAt(i)) writeProperty(doc, property);
  }
  doc.end();
}

void writeVariableDefinition(DocumentWriter& doc, const WEJobVariableDefinitionImpl& definition) {
  doc.start("vardef");
  doc.attr("name", definition.name);
  doc.attr("description", definition.description);
  doc.attr("type", variableTypeToString(definition.type));
  doc.attr("scope", variableScopeToString(definition.scope));
  for (const KobString& column : definition.columns) {
    doc.start("col");
    if (column.isNull()) doc.attr("isnull", KobString("true"));
    doc.text(column);
    doc.end();
  }
  doc.end();
}

// Tables carry their column names. Besides the inline table (1) that includes the table
// kept without macro expansion (5): without its names its rows could not be read back.
bool writesColumnNames(int type) { return type == WE_VAR_TABLE || type == WE_VAR_TABLENORESOLVE; }

void writeDefaultValue(DocumentWriter& doc, const BaseDefaultValue& value, bool nullMacro) {
  const int type = value.getType();
  const DefaultValueTable& table = value.getTable();
  doc.start("val");
  doc.attr("name", value.getName());
  doc.attr("type", variableTypeToString(type));
  doc.attr("nullmacro", boolToString(nullMacro));
  const int columns = table.getColumnCount();
  if (writesColumnNames(type)) {
    for (int c = 0; c < columns; ++c) doc.textElement("colheader", table.getColumnName(c));
  }
  const int rows = table.getRowCount();
  for (int r = 0; r < rows; ++r) {
    doc.start("row");
    for (int c = 0; c < columns; ++c) doc.textElement("col", table.getCell(c, r));
    doc.end();
  }
  doc.end();
}

template <typename Values>
void writeDefaultValues(DocumentWriter& doc, const Values& values) {
  const size_t count = values.count();
  if (count == 0) return;
  doc.start("valset");
  for (size_t i = 0; i < count; ++i) {
    const auto* value = *values.valueAt(i);
    writeDefaultValue(doc, value->value, value->nullMacro);
  }
  doc.end();
}

void writeMappings(DocumentWriter& doc, const WEJobNodeImpl& node) {
  const size_t count = node.mappings.count();
  if (count == 0) return;
  doc.start("mapset");
  for (size_t i = 0; i < count; ++i) {
    const ImplWEJobNodeMapping& mapping = **node.mappings.valueAt(i);
    doc.start("mapping");
    doc.attr("type", variableTypeToString(mapping.type));
    doc.attr("source", mapping.source);
    doc.attr("target", mapping.target);
    const int pairs = mapping.columns.getRowCount();
    if (pairs > 0) {
      doc.start("mapcolset");
      for (int p = 0; p < pairs; ++p) {
        doc.start("mapcol");
        doc.attr("source", mapping.columns.getCell(0, p));
        doc.attr("target", mapping.columns.getCell(1, p));
        doc.end();
      }
      doc.end();
    }
    doc.end();
  }
  doc.end();
}

bool writeJobNode(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, WEJobNodeImpl* node, int withExecState,
                  TemporaryResources& /*temporary*/) {
  doc.start("node");
  doc.attr("id", node->name);
  doc.attr("type", node->type);
  doc.attr("errbehavior", node->errorBehavior);
  doc.attr("mapfailbehavior", node->mapFailBehavior);
  doc.attr("worktype", node->workType);
  doc.attr("skipexecflag", node->skipExec);
  doc.attr("istoplevel", node->container == job->rootNode ? 1 : 0);
  writePropertySet(doc, node->propertySet);
  writeDefaultValues(doc, node->defaultValues);
  writeMappings(doc, *node);
  if (!node->children.empty()) {
    doc.start("children");
    for (WEJobNodeImpl* child : node->children) {
      doc.start("child");
      doc.attr("id", child->name);
      doc.end();
    }
    doc.end();
  }
  if (!node->subnodes.empty()) {
    doc.start("subnodes");
    for (const SubnodeLink& link : node->subnodes) {
      doc.start("subnode");
      doc.attr("id", link.node->name);
      doc.attr("slot", link.slot);
      doc.end();
    }
    doc.end();
  }
  // The node's execution instances ("execnodecount", "execnodes") go here, and a running
  // sub-job's snapshot into a temporary resource; serializeJob refuses that mode for now.
  if (withExecState) return jobdoc::fail(ctx, KobString(jobdoc::kExecStateNotAvailable));
  doc.end();
  return true;
}

bool writeResources(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job) {
  const size_t count = job->resources.count();
  for (size_t i = 0; i < count; ++i) {
    WEResourceImpl* resource = *job->resources.valueAt(i);
    if (!isElementName(resource->type.view())) {
      return jobdoc::fail(ctx, KobString("the resource '") + resource->id + "' has the type '" + resource->type +
                                   "', which cannot name an XML element");
    }
    // Parsed (hardened) and written back by the XML library: the content becomes one
    // element with the namespace declarations it needs.
    KoDom content;
    if (!content.loadXML(resource->getContent())) return jobdoc::fail(ctx, content.getErrorMessage());
    const KobString element = content.createXML(false, content.getRoot());
    if (element.isNull()) return jobdoc::fail(ctx, content.getErrorMessage());
    doc.start(resource->type.view());
    doc.attr("id", resource->id);
    doc.markup(element);
    doc.end();
  }
  return true;
}

bool writeJob(WECallCtx* ctx, WEJobImpl* job, KobString& out, int withExecState) {
  // The run's state needs the execution, made here when the job has none yet; writing it
  // comes with the execution.
  if (withExecState) return jobdoc::fail(ctx, KobString(jobdoc::kExecStateNotAvailable));
  TemporaryResources temporary(job);

  DocumentWriter doc;
  doc.start(jobdoc::kRoot);
  doc.attr(jobdoc::kClass, KobString(jobdoc::kClassJob));
  doc.attr(jobdoc::kVersion, KobString(jobdoc::kVersionJob));
  doc.start("job");
  doc.attr("id", job->id);
  doc.attr("newnodecounter", job->nodeCounter);
  doc.attr("errbehavior", job->errorBehavior);
  doc.attr("mapfailbehavior", job->mapFailBehavior);
  writePropertySet(doc, job->propertySet);
  const size_t definitions = job->variableDefinitions.count();
  if (definitions > 0) {
    doc.start("vardefset");
    for (size_t i = 0; i < definitions; ++i) writeVariableDefinition(doc, **job->variableDefinitions.valueAt(i));
    doc.end();
  }
  writeDefaultValues(doc, job->defaultValues);
  for (WEJobNodeImpl* node : job->nodes) {
    if (!writeJobNode(ctx, doc, job, node, withExecState, temporary)) return false;
  }
  doc.end();  // job
  if (!writeResources(ctx, doc, job)) return false;
  doc.end();  // root

  KobString text = doc.finish();
  if (text.isNull()) return jobdoc::fail(ctx, kob_get_message(kCatalog, kMsgNoMemory, kSource, kLineNoMemory, {"job document"}));
  out = std::move(text);
  return true;
}

}  // namespace

bool serializeJob(WECallCtx* ctx, WEJobImpl* job, KobString& out, int withExecState) {
  if (!job) return true;
  return jobSlot(ctx, false, [&] { return writeJob(ctx, job, out, withExecState); });
}
