// The node document: one node with its parameters and, for a node that runs again, its
// variables, read into the job (readNodeXml).
//
// The read is all or nothing. The whole document is checked and turned into a plan
// first; then everything that can still fail (node creation, the execution instance,
// the new default values) is made; only then is anything replaced. A document that fails
// anywhere leaves the job's inputs, nodes, default values and variables as they were.
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <kowf/log.h>

#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "serialization_doc.h"

namespace {

constexpr const char* kLoggerName = "KO.WorkFlow.Job";
constexpr const char* kSource = "impl_we_job";
constexpr int kLineLoadJobInputs = 2323;
constexpr int kLineLoadNodeInputs = 2383;
constexpr int kLineNodeInput = 2416;
constexpr int kLineLoadNodeVariables = 2478;
constexpr int kLineNodeVariable = 2527;
constexpr int kLineReading = 2585;
constexpr int kLineReinitFlag = 2604;
constexpr int kLineReinitNoNode = 2630;
constexpr int kLineCreating = 2633;
constexpr int kLineExecCount = 2652;
constexpr int kLineUnknownSet = 2680;
constexpr int kLineUnknownElement = 2688;
constexpr int kLineDefaultValueMemory = 2430;
constexpr int kLineCheckMemory = 2590;

constexpr const char* kTextBadFormat = "Job node XML is not in the correct format.";
constexpr const char* kTextNoName = "Missing expected name attribute.";
constexpr const char* kTextDoctype = "Job node XML must not contain a document type declaration.";
constexpr const char* kTextForeignNode = "The node given for re-initialisation is not a node of this job.";

// Work type of a node the document creates: run in the thread pool.
constexpr int kWorkTypeThreadPool = 1;

Logger* jobLogger() {
  static Logger* const logger = kologGetLogger(kLoggerName);
  return logger;
}

bool failText(WECallCtx* ctx, const KobString& text) {
  if (ctx) ctx->setError(text);
  return false;
}

bool expected(WECallCtx* ctx, const char* wanted, const KobString& found) {
  return failText(ctx, kobStringFormat("Expected '%s', found '%s'.", wanted, found.c_str()));
}

// The WEVariableType of a type word, or -1 (an empty or missing word included).
int typeOfWord(const KobString& word) {
  static constexpr std::pair<const char*, int> kWords[] = {
      {"string", WE_VAR_STRING},
      {"stringnoresolve", WE_VAR_STRINGNORESOLVE},
      {"table", WE_VAR_TABLEREF},
      {"tablenoresolve", WE_VAR_TABLENORESOLVE},
  };
  if (word.isEmpty()) return -1;
  for (const auto& [text, type] : kWords) {
    if (word.compare(text, false) == 0) return type;
  }
  return -1;
}

bool invalidType(WECallCtx* ctx, const KobString& word) {
  return failText(ctx, kobStringFormat("Parameter with an invalid type '%s' found.", word.c_str()));
}

bool isTrueFlag(const KobString& text) { return !text.isNull() && text.compare("TRUE", false) == 0; }

// The prolog before the root element: a document type declaration there is refused, so
// that no entity the document declares can stand for text. Scans the parser's own UTF-8
// output, whatever the encoding of the text handed in.
bool hasDoctype(std::string_view text) {
  size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 9) == "<!DOCTYPE") return true;
    std::string_view close;
    if (rest.substr(0, 4) == "<!--") {
      close = "-->";
    } else if (rest.substr(0, 2) == "<?") {
      close = "?>";
    } else {
      return false;  // the root element (or text the parser accepted): the prolog ends
    }
    const size_t end = text.find(close, i + 2);
    if (end == std::string_view::npos) return false;
    i = end + close.size();
  }
  return false;
}

// ---- The plan: what the document asks for, checked before anything is changed

struct ParamEntry {
  KobString name;
  KobString value;
  int type = WE_VAR_STRING;
  bool nullMacro = false;
};

struct VariableEntry {
  KobString name;
  KobString value;
  int type = WE_VAR_STRING;
  bool isPublic = false;
  bool metric = false;
};

// One "paramset" (parameters) or "variableset" (variables) of a "node", in document order.
struct NodeSet {
  bool isParams = true;
  std::vector<ParamEntry> params;
  std::vector<VariableEntry> variables;
  // Made before anything is replaced, one per parameter; handed to the node at the end.
  std::vector<std::unique_ptr<ImplWEJobNodeDefaultValue>> madeValues;
};

struct NodeEntry {
  KobString type;
  KobString id;
  std::vector<NodeSet> sets;
  bool needsInstance = false;
  // Resolved before anything is replaced.
  WEJobNodeImpl* node = nullptr;
  WEExecNodeImpl* instance = nullptr;
};

struct NodePlan {
  bool reinit = false;
  std::vector<std::pair<KobString, KobString>> jobInputs;
  std::vector<NodeEntry> nodes;
};

// The readers of the three sets. Each checks its element and appends what it asks for
// to the plan; false with the reason in ctx, the plan then being dropped.

bool loadJobInputs(NodePlan& plan, WECallCtx* ctx, KoDomNode element) {
  KOWF_LOG(jobLogger(), 2, kSource, kLineLoadJobInputs, "Loading job inputs");
  if (!jobdoc::named(element, "paramset")) return expected(ctx, "paramset", element.getName());
  for (KoDomNode child : jobdoc::elements(element)) {
    if (child.getName().compare("param", true) != 0) return expected(ctx, "param", child.getName());
    KobString name = jobdoc::attr(child, "name");
    if (name.isEmpty()) return failText(ctx, KobString(kTextNoName));
    plan.jobInputs.emplace_back(std::move(name), child.getValue(false));
  }
  return true;
}

bool loadNodeInputs(NodeEntry& entry, WECallCtx* ctx, KoDomNode element) {
  KOWF_LOG(jobLogger(), 2, kSource, kLineLoadNodeInputs, "Loading node variables");
  if (!jobdoc::named(element, "paramset")) return expected(ctx, "paramset", element.getName());
  NodeSet set;
  for (KoDomNode child : jobdoc::elements(element)) {
    if (child.getName().compare("param", true) != 0) return expected(ctx, "param", child.getName());
    ParamEntry param;
    param.name = jobdoc::attr(child, "name");
    if (param.name.isEmpty()) return failText(ctx, KobString(kTextNoName));
    const KobString word = jobdoc::attr(child, "type");
    param.value = child.getValue(false);
    param.nullMacro = isTrueFlag(jobdoc::attr(child, "nullmacro"));
    KOWF_LOG(jobLogger(), 2, kSource, kLineNodeInput, "Node input: %s(%s) = %s", param.name.c_str(), word.c_str(),
             param.value.c_str());
    param.type = typeOfWord(word);
    if (param.type < 0) return invalidType(ctx, word);
    set.params.push_back(std::move(param));
  }
  entry.sets.push_back(std::move(set));
  return true;
}

bool loadNodeVariables(NodeEntry& entry, WECallCtx* ctx, KoDomNode element) {
  KOWF_LOG(jobLogger(), 2, kSource, kLineLoadNodeVariables, "Loading node variables");
  if (!jobdoc::named(element, "variableset")) return expected(ctx, "variableset", element.getName());
  NodeSet set;
  set.isParams = false;
  for (KoDomNode child : jobdoc::elements(element)) {
    if (child.getName().compare("variable", true) != 0) return expected(ctx, "variable", child.getName());
    VariableEntry variable;
    variable.name = jobdoc::attr(child, "name");
    if (variable.name.isEmpty()) return failText(ctx, KobString(kTextNoName));
    variable.value = child.getValue(false);
    const KobString word = jobdoc::attr(child, "type");
    variable.isPublic = isTrueFlag(jobdoc::attr(child, "public"));
    variable.metric = isTrueFlag(jobdoc::attr(child, "metric"));
    variable.type = typeOfWord(word);
    if (variable.type < 0) return invalidType(ctx, word);
    KOWF_LOG(jobLogger(), 2, kSource, kLineNodeVariable, "Node variable: %s(%s) = %s", variable.name.c_str(),
             word.c_str(), variable.value.c_str());
    set.variables.push_back(std::move(variable));
  }
  entry.sets.push_back(std::move(set));
  entry.needsInstance = true;
  return true;
}

bool loadNodeElement(NodePlan& plan, WECallCtx* ctx, KoDomNode element) {
  NodeEntry entry;
  entry.type = jobdoc::attr(element, "type");
  entry.id = jobdoc::attr(element, "id");
  for (KoDomNode child : jobdoc::elements(element)) {
    const KobString name = child.getName();
    bool ok = true;
    if (name.compare("paramset", true) == 0) {
      ok = loadNodeInputs(entry, ctx, child);
    } else if (name.compare("variableset", true) == 0) {
      ok = loadNodeVariables(entry, ctx, child);
    } else {
      KOWF_LOG(jobLogger(), 4, kSource, kLineUnknownSet, "Ignoring unknown set type '%s'.", name.c_str());
    }
    if (!ok) return false;
  }
  plan.nodes.push_back(std::move(entry));
  return true;
}

bool readPlan(NodePlan& plan, WECallCtx* ctx, KoDomNode root) {
  for (KoDomNode child : jobdoc::elements(root)) {
    const KobString name = child.getName();
    if (name.compare("paramset", true) == 0) {
      if (!plan.reinit && !loadJobInputs(plan, ctx, child)) return false;
    } else if (name.compare("node", true) == 0) {
      if (!loadNodeElement(plan, ctx, child)) return false;
    } else {
      KOWF_LOG(jobLogger(), 4, kSource, kLineUnknownElement, "Ignoring unknown node type '%s'.", name.c_str());
    }
  }
  return true;
}

// The node default value a parameter gives, complete but not yet in the node.
std::unique_ptr<ImplWEJobNodeDefaultValue> makeDefaultValue(WEJobNodeImpl* node, const ParamEntry& param,
                                                            WECallCtx* ctx) {
  std::unique_ptr<ImplWEJobNodeDefaultValue> value(new (std::nothrow) ImplWEJobNodeDefaultValue(node, param.name));
  if (!value) {
    nodeFail(ctx, WEJobNodeImpl::kMsgNoMemory, kLineDefaultValueMemory, {"Default Value"});
    return nullptr;
  }
  // Type 0 while the cell is written: cell (0, 0) of a text value is always writable.
  if (!value->value.setValue(0, 0, ctx, param.value)) return nullptr;
  value->nullMacro = param.nullMacro;
  value->value.setType(param.type);
  return value;
}

// Undoes the node creations of a read that failed: the nodes go (they have no links and
// no contexts yet), and the naming counter and the caller's pointer are as on entry.
class CreatedNodes {
 public:
  CreatedNodes(WEJobImpl* job, WEJobNode** pointer)
      : job_(job), pointer_(pointer), entryNode_(pointer ? *pointer : nullptr), entryCounter_(job->nodeCounter) {}
  ~CreatedNodes() {
    if (committed_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      WECallCtx scratch;
      job_->removeNode(&scratch, *it);
    }
    job_->nodeCounter = entryCounter_;
    if (pointer_) *pointer_ = entryNode_;
  }
  CreatedNodes(const CreatedNodes&) = delete;
  CreatedNodes& operator=(const CreatedNodes&) = delete;

  void add(WEJobNodeImpl* node) { made_.push_back(node); }
  void commit() { committed_ = true; }

 private:
  WEJobImpl* job_;
  WEJobNode** pointer_;
  WEJobNode* entryNode_;
  int entryCounter_;
  std::vector<WEJobNodeImpl*> made_;
  bool committed_ = false;
};

// Finds or makes the node and instance of every "node" element and makes the default
// values, changing nothing that exists. The pointer moves as the elements go: with
// re-initialisation on, an element uses the node the pointer holds at that point.
bool resolvePlan(WEJobImpl* job, NodePlan& plan, WECallCtx* ctx, WEJobNode** pointer, CreatedNodes& created) {
  Logger* log = jobLogger();
  WEJobNode* current = pointer ? *pointer : nullptr;
  for (NodeEntry& entry : plan.nodes) {
    if (plan.reinit && current) {
      entry.node = static_cast<WEJobNodeImpl*>(current);
    } else {
      if (plan.reinit) {
        KOWF_LOG(log, 4, kSource, kLineReinitNoNode,
                 "Reinit is true but Job node doesn't exist. Will create new Job node.");
      }
      KOWF_LOG(log, 2, kSource, kLineCreating, "Creating new job node '%s', type: '%s'", entry.id.c_str(),
               entry.type.c_str());
      entry.node = job->createNode(ctx, entry.type, entry.id);
      if (!entry.node) return false;
      created.add(entry.node);
      entry.node->workType = kWorkTypeThreadPool;
    }
    current = entry.node;
    if (pointer) *pointer = current;

    const int count = static_cast<int>(entry.node->execNodes.size());
    KOWF_LOG(log, 2, kSource, kLineExecCount, "Exec node count: %d", count);
    if (entry.needsInstance) {
      if (count > 0) {
        entry.instance = entry.node->execNodes[0];
      } else {
        // Makes the job's execution and instance 0 when there are none.
        if (!entry.node->getExecNode(ctx, -1)) return false;
        entry.instance = entry.node->execNodes[0];
      }
    }
    for (NodeSet& set : entry.sets) {
      for (const ParamEntry& param : set.params) {
        std::unique_ptr<ImplWEJobNodeDefaultValue> value = makeDefaultValue(entry.node, param, ctx);
        if (!value) return false;
        set.madeValues.push_back(std::move(value));
      }
    }
  }
  return true;
}

// Replaces the node's default values by those made for one parameter set; a later
// parameter of the same name replaces an earlier one and goes to the end.
void replaceDefaultValues(WEJobNodeImpl* node, NodeSet& set) {
  for (size_t i = 0; i < node->defaultValues.count(); ++i) delete *node->defaultValues.valueAt(i);
  node->defaultValues.clear();
  for (std::unique_ptr<ImplWEJobNodeDefaultValue>& value : set.madeValues) {
    const KobString name = value->value.getName();
    if (ImplWEJobNodeDefaultValue* old = node->defaultValues.find(name)) {
      delete old;
      node->defaultValues.erase(name);
    }
    node->defaultValues.set(name, value.get());
    (void)value.release();
  }
}

void replaceVariables(WEExecNodeImpl* instance, const NodeSet& set) {
  instance->clearRunVariables(false);
  for (const VariableEntry& variable : set.variables) {
    instance->restoreVariable(variable.name, variable.value, variable.type, variable.isPublic, variable.metric);
  }
}

// The last step: everything it needs has been made, so nothing here can be refused.
void applyPlan(WEJobImpl* job, NodePlan& plan) {
  for (const auto& [name, value] : plan.jobInputs) job->assignJobInput(name, value);
  for (NodeEntry& entry : plan.nodes) {
    for (NodeSet& set : entry.sets) {
      if (set.isParams) {
        replaceDefaultValues(entry.node, set);
      } else {
        replaceVariables(entry.instance, set);
      }
    }
  }
}

}  // namespace

bool WEJobImpl::readNodeXml(WECallCtx* ctx, const KobString& xml, WEJobNode** node) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    KOWF_LOG(jobLogger(), 2, kSource, kLineReading, "Reading node xml");

    KoDom dom;
    if (!dom.loadXML(xml)) return failText(ctx, dom.getErrorMessage());
    const KobString parsed = dom.createXML(true, KoDomNode());
    if (parsed.isNull()) return jobFail(ctx, kMsgNoMemory, kLineCheckMemory, {"node document"});
    if (hasDoctype(parsed.view())) return failText(ctx, KobString(kTextDoctype));
    KoDomNode root = dom.getRoot();
    if (root.null() || root.getName().compare("job", true) != 0) return failText(ctx, KobString(kTextBadFormat));

    NodePlan plan;
    const KobString reinit = jobdoc::attr(root, "reinit");
    plan.reinit = !reinit.isNull() && reinit.compare("true", false) == 0;
    KOWF_LOG(jobLogger(), 2, kSource, kLineReinitFlag, "Reinit flag: %s", reinit.c_str());

    // Only a node of this job is re-initialised: another job's would be changed without
    // its own guards.
    if (plan.reinit && node && *node && static_cast<WEJobNodeImpl*>(*node)->job != this) {
      return failText(ctx, KobString(kTextForeignNode));
    }

    if (!readPlan(plan, ctx, root)) return false;
    CreatedNodes created(this, node);
    if (!resolvePlan(this, plan, ctx, node, created)) return false;
    applyPlan(this, plan);
    created.commit();
    return true;
  });
}
