// Reads the parts of a data-flow document that the job converter needs.
#include <vector>

#include <koxml.h>

#include "data_job.h"

namespace {

using kostage::detail::DataJobContent;
using kostage::detail::PropertyEntry;
using kostage::detail::TableRows;

bool named(const KoDomNode& node, const char* name) { return node.getName().compare(name, true) == 0; }

// The elements directly below `parent` that carry `name`.
std::vector<KoDomNode> childrenNamed(const KoDomNode& parent, const char* name) {
  std::vector<KoDomNode> found;
  // Only direct children count: a "value" wrapped in some other element below its property is not
  // found.
  for (KoDomNode child = parent.getFirstChild(false); !child.null(); child = child.getNextSibling(false)) {
    if (named(child, name)) found.push_back(child);
  }
  return found;
}

void readProperties(const KoDomNode& properties, DataJobContent& content) {
  for (const KoDomNode& property : childrenNamed(properties, "property")) {
    KobString name = property.getAttributeValue(KobString("name"));
    // Only a missing name skips the property; one without values is kept with an empty list.
    if (name.isNull()) continue;
    PropertyEntry entry{name, {}};
    for (const KoDomNode& value : childrenNamed(property, "value")) entry.values.push_back(value.getValue(true));
    content.properties.push_back(std::move(entry));
  }
}

TableRows readRows(const KoDomNode& table) {
  TableRows rows;
  for (const KoDomNode& row : childrenNamed(table, "row")) {
    std::vector<KobString> cells;
    for (const KoDomNode& cell : childrenNamed(row, "cell")) cells.push_back(cell.getValue(true));
    // A row without cells is kept too, so row numbers match the document. Rows may differ in
    // length.
    rows.push_back(std::move(cells));
  }
  return rows;
}

void readTable(const KoDomNode& table, DataJobContent& content) {
  KobString name = table.getAttributeValue(KobString("name"));
  // The flag, not the row count, marks a table as seen: an empty first table still wins over a
  // later one and is reported as present.
  if (name.compare("WFINPUTS", true) == 0 && !content.hasInputs) {
    content.inputs = readRows(table);
    content.hasInputs = true;
  } else if (name.compare("WFOUTPUTS", true) == 0 && !content.hasOutputs) {
    content.outputs = readRows(table);
    content.hasOutputs = true;
  }
}

}  // namespace

namespace kostage::detail {

// Entries are appended and flags already set are respected, so `content` should come in fresh. A
// parse failure leaves it untouched.
bool readDataJob(const KobString& text, DataJobContent& content, KobString& error) {
  KoDom dom;
  if (!dom.loadXML(text)) {
    error = dom.getErrorMessage();
    if (error.isEmpty()) error = KobString("the data job is not a well-formed XML document");
    return false;
  }
  // Every element in document order, walked without recursion.
  bool haveProperties = false;
  // A stack on the heap, so deeply nested documents do not use up the call stack in this walk.
  std::vector<KoDomNode> pending;
  if (!dom.getRoot().null()) pending.push_back(dom.getRoot());
  while (!pending.empty()) {
    KoDomNode node = pending.back();
    pending.pop_back();
    // Later "properties" elements are not read, but the walk still enters them, as it does the
    // first one and the tables, so a table nested in any of these is found.
    if (!haveProperties && named(node, "properties")) {
      readProperties(node, content);
      haveProperties = true;
    } else if (named(node, "table")) {
      readTable(node, content);
    }
    std::vector<KoDomNode> children;
    for (KoDomNode child = node.getFirstChild(false); !child.null(); child = child.getNextSibling(false)) {
      children.push_back(child);
    }
    // Pushed in reverse so that the first child is popped first: children a, b go on as b, a, and
    // a with everything below it is handled before b. The rule that the first element wins depends
    // on this order.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return true;
}

}  // namespace kostage::detail
