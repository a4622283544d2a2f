// The job document's writer: a job into the document text.
#include <string>
#include <string_view>
#include <vector>

#include <flowcommon.h>
#include <koxml.h>

#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "serialization.h"
#include "serialization_doc.h"
#include "serialization_exec_state.h"

namespace {

using jobdoc::DocumentWriter;
using jobdoc::TemporaryResources;

// Turns a job into one XML text in a single forward pass: serializeJob calls writeJob, which
// writes the job element with its settings and nodes, then the resources beside it. The helpers
// share one DocumentWriter, and an element's attributes have to be written before its text or
// children, while its start tag is still open. The jobdoc steps put the run state in between when
// withExecState is not zero. A step that can fail returns false, which ends the pass and leaves
// the caller's string as it was.
constexpr const char* kCatalog = "Process Flow";
constexpr const char* kSource = "serialization";
constexpr int kMsgNoMemory = 1585;
constexpr int kLineNoMemory = 1100;

// Values are stored by position: the reader numbers the "value" elements from 0, so a null value
// still needs its element. With the values a, null, c, leaving out the null would bring c back at
// index 1 instead of 2.
void writeProperty(DocumentWriter& doc, Property* property) {
  doc.start("prop");
  doc.attr("name", property->getName());
  const int count = property->getValueCount();
  for (int i = 0; i < count; ++i) {
    const KobString value = property->getValue(i);
    doc.start("value");
    // The reader turns the value back into null on this mark alone, whatever text the element has.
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
  // The reader calls addColumn in document order, so this order decides the column order of the
  // loaded definition.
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

// Every type goes out as a grid. A table type with 2 columns and 3 rows gives two "colheader"
// elements, then three "row" elements of two "col" each. For the two string types the reader stops
// at the first "col" it finds.
void writeDefaultValue(DocumentWriter& doc, const BaseDefaultValue& value, bool nullMacro) {
  const int type = value.getType();
  const DefaultValueTable& table = value.getTable();
  doc.start("val");
  doc.attr("name", value.getName());
  doc.attr("type", variableTypeToString(type));
  doc.attr("nullmacro", boolToString(nullMacro));
  const int columns = table.getColumnCount();
  if (writesColumnNames(type)) {
    // Headers go before the rows because the reader handles children in order: it adds the columns
    // first, then fills cells by column number.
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

// Serves both jobs and nodes: their collections only need count and valueAt, and elements with
// value and nullMacro. valueAt gives a pointer to the stored pointer, hence the one dereference.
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
    // Each row is one column pair, with the source in cell 0 and the target in cell 1.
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

// Links carry names only, because a linked node may be written later than its holder; the reader
// makes them once all nodes exist. On false the "node" element is left open, so the text is
// unusable and must be dropped.
bool writeJobNode(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, WEJobNodeImpl* node, int withExecState,
                  TemporaryResources& temporary) {
  doc.start("node");
  doc.attr("id", node->name);
  doc.attr("type", node->type);
  doc.attr("errbehavior", node->errorBehavior);
  doc.attr("mapfailbehavior", node->mapFailBehavior);
  doc.attr("worktype", node->workType);
  doc.attr("skipexecflag", node->skipExec);
  // The reader adds a node marked 1 to the root as soon as it has made it; deeper nodes get their
  // container from that container's "children" element.
  doc.attr("istoplevel", node->container == job->rootNode ? 1 : 0);
  // Must stay ahead of the property set: it adds an attribute to the start tag, which the first
  // child element closes.
  if (withExecState) jobdoc::writeExecNodeCount(doc, node);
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
      // The reader sets this slot after adding the subnode, so gaps survive: a single subnode in
      // slot 2 comes back in slot 2.
      doc.attr("slot", link.slot);
      doc.end();
    }
    doc.end();
  }
  if (withExecState && !jobdoc::writeExecNodes(ctx, doc, job, node, temporary)) return false;
  doc.end();
  return true;
}

// Has to run after the nodes, with the count taken only then: writing a JOB node's run state can
// make a "WORKFLOW" resource for its running sub-job. Standing last does no harm, since the reader
// takes the resources before the "job" element.
bool writeResources(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job) {
  const size_t count = job->resources.count();
  for (size_t i = 0; i < count; ++i) {
    WEResourceImpl* resource = *job->resources.valueAt(i);
    // The rule the job applies when the resource is made; a job filled by other means
    // fails the write instead of giving a document that reads back as another job.
    if (!WEJobImpl::checkResourceType(ctx, resource->type)) return false;
    // Parsed (hardened) and written back by the XML library: the content becomes one
    // element with the namespace declarations it needs.
    KoDom content;
    if (!content.loadXML(resource->getContent())) return jobdoc::fail(ctx, content.getErrorMessage());
    const KobString element = content.createXML(false, content.getRoot());
    if (element.isNull()) return jobdoc::fail(ctx, content.getErrorMessage());
    // The type becomes the element name, from which the reader takes the type again.
    doc.start(resource->type.view());
    doc.attr("id", resource->id);
    doc.markup(element.view());
    doc.end();
  }
  return true;
}

// Builds the document in a local string and moves it to out as the last step. exec is set exactly
// when withExecState is not zero, so tests of either one agree.
bool writeJob(WECallCtx* ctx, WEJobImpl* job, KobString& out, int withExecState) {
  // The run's state needs the execution, made here when the job has none yet.
  WEExecImpl* exec = nullptr;
  if (withExecState) {
    exec = job->ensureExec(ctx);
    if (!exec) return false;
  }
  // One record for the whole pass, handed to the head and to each node; its scope also covers
  // writeResources.
  TemporaryResources temporary(job);

  KobString text("");
  DocumentWriter doc(text);
  doc.declaration();
  doc.start(jobdoc::kRoot);
  doc.attr(jobdoc::kClass, KobString(jobdoc::kClassJob));
  doc.attr(jobdoc::kVersion, KobString(jobdoc::kVersionJob));
  doc.start("job");
  doc.attr("id", job->id);
  doc.attr("newnodecounter", job->nodeCounter);
  doc.attr("errbehavior", job->errorBehavior);
  doc.attr("mapfailbehavior", job->mapFailBehavior);
  if (exec && !jobdoc::writeExecJobAttributes(ctx, doc, exec)) return false;
  writePropertySet(doc, job->propertySet);
  const size_t definitions = job->variableDefinitions.count();
  if (definitions > 0) {
    doc.start("vardefset");
    for (size_t i = 0; i < definitions; ++i) writeVariableDefinition(doc, **job->variableDefinitions.valueAt(i));
    doc.end();
  }
  writeDefaultValues(doc, job->defaultValues);
  if (exec && !jobdoc::writeExecJobHead(ctx, doc, job, temporary)) return false;
  for (WEJobNodeImpl* node : job->nodes) {
    if (!writeJobNode(ctx, doc, job, node, withExecState, temporary)) return false;
  }
  if (exec && !jobdoc::writeExecJobTail(ctx, doc, exec)) return false;
  doc.end();  // job
  if (!writeResources(ctx, doc, job)) return false;
  doc.end();  // root
  doc.markup("\n");

  // The writer's calls are made without looking at a result, so a failure in one of them is
  // noticed here, once for the whole document and before out is touched.
  if (!doc.ok()) {
    return jobdoc::fail(ctx, kob_get_message(kCatalog, kMsgNoMemory, kSource, kLineNoMemory, {"job document"}));
  }
  out = std::move(text);
  return true;
}

}  // namespace

// A null job counts as success and leaves out untouched. No lock is taken here, so a caller that
// wants the run state must already hold the job lock.
bool serializeJob(WECallCtx* ctx, WEJobImpl* job, KobString& out, int withExecState) {
  if (!job) return true;
  return jobSlot(ctx, false, [&] { return writeJob(ctx, job, out, withExecState); });
}
