// The job document's reader: a document text into a new job.
#include <vector>

#include <flowcommon.h>
#include <koxml.h>

#include "catalog.h"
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

constexpr const char* kSource = "serialization";

using jobdoc::attr;
using jobdoc::elements;
using jobdoc::intAttr;
using jobdoc::named;

bool catalogFail(WECallCtx* ctx, int number, int line) {
  return failCtx(ctx, catalogMessage(kSource, number, line, {}));
}

// A link read from the document, made once every node exists (a link may name a node
// that comes later in the document).
struct NodeLink {
  NodeLink(const KobString& parent, const KobString& child, int linkSlot)
      : parentId(parent), childId(child), slot(linkSlot) {}
  NodeLink(const NodeLink&) = default;

  KobString parentId;  // the node that holds the "children" or "subnodes" element
  KobString childId;   // the "id" of the "child" or "subnode"
  int slot;            // 0 for a child
};

bool hasExecAttributes(KoDomNode jobElement) {
  for (const char* name : {"execsinglestepmode", "execsubjobsinglestepmode", "execstate", "execstateerror"}) {
    if (!attr(jobElement, name).isNull()) return true;
  }
  return false;
}

// One property's values; children of other names are skipped and not counted.
void readPropertyValues(Property* property, KoDomNode prop) {
  int i = 0;
  for (KoDomNode value : elements(prop)) {
    if (!named(value, "value")) continue;
    KobString text = value.getValue(false);
    if (attr(value, "isnull").compare("true", false) == 0) text.setNull();
    property->setValue(text, i);
    ++i;
  }
}

void readPropertySet(PropertySet* set, KoDomNode propset) {
  if (!set) return;
  for (KoDomNode prop : elements(propset)) {
    if (!named(prop, "prop")) continue;
    if (Property* property = set->add(attr(prop, "name"))) readPropertyValues(property, prop);
  }
}

// Job and node default values offer the same slots through two interfaces.
template <typename Value>
bool readDefaultValue(KoDomNode val, Value* value, KobString& error) {
  WECallCtx ctx;
  WECallCtx ignored;  // steps whose refusal the format tolerates
  const int type = stringToVariableType(attr(val, "type"));
  value->setType(&ignored, type);
  value->setNullMacro(stringToBool(attr(val, "nullmacro")));
  // Text without macro expansion (4) is a single text like 0: a row cannot be added to
  // either, so only the first cell of the first row is read.
  const bool singleText = type == WE_VAR_STRING || type == WE_VAR_STRINGNORESOLVE;
  for (KoDomNode child : elements(val)) {
    if (named(child, "colheader")) {
      value->addColumn(&ignored, child.getValue(false));
    } else if (named(child, "row")) {
      int row = 0;
      if (!singleText) {
        row = value->addRow(&ctx);
        if (row == -1) {
          error = value->getErrorText();
          return false;
        }
      }
      int column = 0;
      for (KoDomNode col : elements(child)) {
        if (!named(col, "col")) continue;
        const KobString text = col.getValue(false);
        if (singleText) {
          value->setValue(&ignored, text, 0, 0);
          return true;
        }
        if (!value->setValue(&ctx, text, column, row)) {
          error = value->getErrorText();
          if (error.isEmpty()) error = ctx.getErrorText();
          return false;
        }
        ++column;
      }
    }
  }
  return true;
}

bool readDefaultValueFailed(WECallCtx* ctx, KoDomNode val, const KobString& error) {
  KobString text = error;
  if (text.isEmpty()) text = KobString("the default value '") + attr(val, "name") + "' cannot be read";
  return failCtx(ctx, text);
}

void readMapping(WEJobNodeMapping* mapping, KoDomNode element) {
  WECallCtx ignored;
  mapping->setType(&ignored, stringToVariableType(attr(element, "type")));
  mapping->setSource(&ignored, attr(element, "source"));
  for (KoDomNode mapcolset : elements(element)) {
    if (!named(mapcolset, "mapcolset")) continue;
    for (KoDomNode mapcol : elements(mapcolset)) {
      if (named(mapcol, "mapcol")) mapping->addColumnMapping(&ignored, attr(mapcol, "source"), attr(mapcol, "target"));
    }
  }
}

bool readVariableDefinitionColumns(WEJobVariableDefinitionImpl* definition, KoDomNode vardef, KobString& error) {
  for (KoDomNode col : elements(vardef)) {
    if (!named(col, "col")) continue;
    KobString text = col.getValue(false);
    if (attr(col, "isnull").compare("true", false) == 0) text.setNull();
    WECallCtx ctx;
    if (definition->addColumn(&ctx, text) < 0) {
      error = ctx.getErrorText();
      if (error.isEmpty()) {
        error = KobString("the variable definition '") + definition->name +
                "' has a column but is not a table (element \"col\")";
      }
      return false;
    }
  }
  return true;
}

class JobReader {
 public:
  JobReader(WECallCtx* ctx, WEJobImpl* job, int mode) : ctx_(ctx), job_(job), mode_(mode) {}

  bool read(KoDom& dom) {
    KoDomNode root = dom.getRoot();
    if (root.null() || !named(root, jobdoc::kRoot)) return catalogFail(ctx_, jobdoc::kMsgBadRoot, jobdoc::kLineBadRoot);
    if (attr(root, jobdoc::kClass).compare(jobdoc::kClassJob, false) != 0)
      return catalogFail(ctx_, jobdoc::kMsgBadClass, jobdoc::kLineBadClass);
    if (attr(root, jobdoc::kVersion).compare(jobdoc::kVersionJob, true) != 0)
      return catalogFail(ctx_, jobdoc::kMsgBadVersion, jobdoc::kLineBadVersion);
    for (KoDomNode child : elements(root)) {
      if (!named(child, "job") && !readResource(dom, child)) return false;
    }
    for (KoDomNode child : elements(root)) {
      if (named(child, "job") && !readJobElement(child)) return false;
    }
    return resolveLinks();
  }

 private:
  bool readResource(KoDom& dom, KoDomNode element) {
    WEResourceImpl* resource = job_->createResource(ctx_, element.getName(), attr(element, "id"));
    if (!resource) return false;
    KoDomNode content = element.getFirstChild(false);
    if (content.null()) {
      return failCtx(ctx_, KobString("the resource element \"") + element.getName() + "\" (id '" + resource->id +
                               "') has no content element");
    }
    const KobString text = dom.createXML(false, content);
    if (text.isNull()) return failCtx(ctx_, dom.getErrorMessage());
    return resource->setContent(ctx_, text);
  }

  bool readNodeCounter(KoDomNode jobElement) {
    const KobString text = attr(jobElement, "newnodecounter");
    // Read as every number of the document is, so that a stored document whose counter is
    // no number (0) still loads: the naming rule passes over the names in use. Only a
    // counter that goes back behind one already read is refused.
    const int value = text.asInt();
    if (static_cast<unsigned>(value) < static_cast<unsigned>(job_->nodeCounter))
      return failCtx(ctx_, KobString("Invalid 'newnodecounter' value: ") + text);
    job_->nodeCounter = value;
    return true;
  }

  bool readJobElement(KoDomNode jobElement) {
    KobString stored;
    if (!job_->setId(ctx_, stored, attr(jobElement, "id"))) return false;
    if (!readNodeCounter(jobElement)) return false;
    job_->errorBehavior = intAttr(jobElement, "errbehavior");
    job_->mapFailBehavior = intAttr(jobElement, "mapfailbehavior");
    // The run state, read only in mode 2; mode 0 ignores it.
    const bool execState = mode_ == 2;
    if (execState && hasExecAttributes(jobElement)) {
      exec_ = jobdoc::readExecJobAttributes(ctx_, job_, jobElement);
      if (!exec_) return false;
    }
    KoDomNode contexts;
    for (KoDomNode child : elements(jobElement)) {
      if (named(child, "vardefset")) {
        if (!readVariableDefinitions(child)) return false;
      } else if (named(child, "valset")) {
        if (!readJobDefaultValues(child)) return false;
      } else if (named(child, "propset")) {
        readPropertySet(job_->propertySet, child);
      } else if (named(child, "node")) {
        if (!readNode(child)) return false;
      } else if (!execState) {
        continue;
      } else if (named(child, "execvariables")) {
        if (!ensureExec() || !jobdoc::readExecVariables(ctx_, exec_, child)) return false;
      } else if (named(child, "exec__tlf")) {
        for (KoDomNode execnodes : elements(child)) {
          if (!named(execnodes, "execnodes")) continue;
          if (!ensureExec() || !jobdoc::readExecNodes(ctx_, exec_, job_->rootNode, execnodes)) return false;
        }
      } else if (named(child, "events")) {
        if (!ensureExec() || !jobdoc::readExecEvents(ctx_, exec_, child)) return false;
      } else if (named(child, "contexts") && contexts.null()) {
        contexts = child;
      }
    }
    // The contexts come after every other child: they stand on the nodes' instances.
    if (!contexts.null() && (!ensureExec() || !jobdoc::readExecContexts(ctx_, exec_, contexts))) return false;
    return true;
  }

  // The execution the run state goes into, made at its first need: a document without run
  // state leaves the job without one, as idle as a new one.
  bool ensureExec() {
    if (!exec_) exec_ = job_->ensureExec(ctx_);
    return exec_ != nullptr;
  }

  bool readVariableDefinitions(KoDomNode vardefset) {
    for (KoDomNode vardef : elements(vardefset)) {
      if (!named(vardef, "vardef")) continue;
      WEJobVariableDefinitionImpl* definition = job_->createVariableDefinition(ctx_, attr(vardef, "name"));
      if (!definition) return false;
      if (!definition->setScope(ctx_, stringToVariableScope(attr(vardef, "scope")))) return false;
      if (!definition->setType(ctx_, stringToVariableType(attr(vardef, "type")))) return false;
      if (!definition->setDescription(ctx_, attr(vardef, "description"))) return false;
      KobString error;
      if (!readVariableDefinitionColumns(definition, vardef, error)) return failCtx(ctx_, error);
    }
    return true;
  }

  bool readJobDefaultValues(KoDomNode valset) {
    for (KoDomNode val : elements(valset)) {
      if (!named(val, "val")) continue;
      ImplWEJobDefaultValue* value = job_->createDefaultValue(ctx_, attr(val, "name"));
      if (!value) return false;
      KobString error;
      if (!readDefaultValue(val, static_cast<WEJobDefaultValue*>(value), error))
        return readDefaultValueFailed(ctx_, val, error);
    }
    return true;
  }

  bool readNode(KoDomNode element) {
    // An absent "id" reads as null, so the node gets a made-up name.
    WEJobNodeImpl* node = job_->createNode(ctx_, attr(element, "type"), attr(element, "id"));
    if (!node) return false;
    node->errorBehavior = intAttr(element, "errbehavior");
    node->mapFailBehavior = intAttr(element, "mapfailbehavior");
    node->workType = intAttr(element, "worktype");
    node->skipExec = intAttr(element, "skipexecflag");
    if (intAttr(element, "istoplevel") == 1 && !job_->rootNode->addChild(ctx_, node, nullptr)) return false;
    for (KoDomNode child : elements(element)) {
      if (named(child, "propset")) {
        readPropertySet(node->propertySet, child);
      } else if (named(child, "valset")) {
        for (KoDomNode val : elements(child)) {
          if (!named(val, "val")) continue;
          WEJobNodeDefaultValue* value = node->addDefaultValue(ctx_, attr(val, "name"));
          if (!value) return false;
          KobString error;
          if (!readDefaultValue(val, value, error)) return readDefaultValueFailed(ctx_, val, error);
        }
      } else if (named(child, "mapset")) {
        for (KoDomNode mapping : elements(child)) {
          if (!named(mapping, "mapping")) continue;
          WEJobNodeMapping* made = node->addMapping(ctx_, attr(mapping, "target"));
          if (!made) return false;
          readMapping(made, mapping);
        }
      } else if (named(child, "children")) {
        for (KoDomNode link : elements(child)) {
          if (named(link, "child")) childLinks_.emplace_back(node->name, attr(link, "id"), 0);
        }
      } else if (named(child, "subnodes")) {
        for (KoDomNode link : elements(child)) {
          if (named(link, "subnode")) subnodeLinks_.emplace_back(node->name, attr(link, "id"), intAttr(link, "slot"));
        }
      } else if (named(child, "execnodes") && mode_ == 2) {
        if (!ensureExec() || !jobdoc::readExecNodes(ctx_, exec_, node, child)) return false;
      }
    }
    return true;
  }

  // The node of a name, looked up without a message: a link to an absent node is dropped.
  WEJobNodeImpl* lookup(const KobString& name) const {
    auto it = job_->nodeIndex.find(name);
    return it == job_->nodeIndex.end() ? nullptr : it->second;
  }

  bool resolveLinks() {
    // Containment first: the rules for links look at the containers.
    for (const NodeLink& link : childLinks_) {
      WEJobNodeImpl* parent = lookup(link.parentId);
      WEJobNodeImpl* child = lookup(link.childId);
      if (!parent || !child) continue;
      if (!parent->addChild(ctx_, child, nullptr)) return false;
    }
    for (const NodeLink& link : subnodeLinks_) {
      WEJobNodeImpl* parent = lookup(link.parentId);
      WEJobNodeImpl* child = lookup(link.childId);
      if (!parent || !child) continue;
      int index = -1;
      if (!parent->addSubnode(ctx_, child, &index)) return false;
      // The saved slot, not the next free one.
      WECallCtx ignored;
      parent->setSubnodeSlot(&ignored, index, link.slot);
    }
    return true;
  }

  WECallCtx* ctx_;
  WEJobImpl* job_;
  int mode_;
  WEExecImpl* exec_ = nullptr;  // the job's, once the run state needs it
  std::vector<NodeLink> childLinks_;
  std::vector<NodeLink> subnodeLinks_;
};

}  // namespace

bool deserializeJobDocument(WECallCtx* ctx, WEJobImpl* job, KoDom& dom, int mode) {
  return jobSlot(ctx, false, [&] { return JobReader(ctx, job, mode).read(dom); });
}

bool deserializeJob(WECallCtx* ctx, WEJobImpl* job, const KobString& text, int mode) {
  return jobSlot(ctx, false, [&] {
    KobString error;
    if (!checkNoDocumentType(text, error)) return failCtx(ctx, error);
    KoDom dom;
    if (!dom.loadXML(text)) return failCtx(ctx, dom.getErrorMessage());
    return deserializeJobDocument(ctx, job, dom, mode);
  });
}
