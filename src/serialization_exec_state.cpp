// The run state of a job document (a snapshot): the execution's state and modes, its
// job-level variables, every execution instance, the contexts and the last events.
#include "serialization_exec_state.h"

#include <climits>
#include <new>

#include <flowcommon.h>
#include <kosync.h>

#include "catalog.h"
#include "exec_context.h"
#include "impl_we_engine.h"
#include "impl_we_event.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_jobnode.h"
#include "serialization.h"

namespace jobdoc {
namespace {

constexpr const char* kTypeJob = "JOB";
constexpr const char* kInputFileName = "FILENAME";

// A cursor given back on every way out.
class CursorHold {
 public:
  explicit CursorHold(WECursor* cursor) : cursor_(cursor) {}
  ~CursorHold() {
    if (cursor_) cursor_->release();
  }
  CursorHold(const CursorHold&) = delete;
  CursorHold& operator=(const CursorHold&) = delete;
  WECursor* get() const { return cursor_; }

 private:
  WECursor* cursor_;
};

// Calls row() for every row of cursor; a cursor error fails with its text.
template <typename Row>
bool eachRow(WECallCtx* ctx, WECursor* cursor, Row&& row) {
  for (;;) {
    const int result = cursor->next();
    if (result == 0) return true;
    if (result != 1) return failCtx(ctx, cursor->getErrorText());
    if (!row()) return false;
  }
}

bool missingCursor(WECallCtx* ctx, const char* what) {
  if (ctx && ctx->errorFlag) return false;
  return failCtx(ctx, KobString("the ") + what + " cursor cannot be made");
}

// ---- Writer

// A running sub-job of a JOB node's instance: its own snapshot goes into a new "WORKFLOW"
// resource, and the input names that resource (type 2). Without one the value is empty.
bool writeSubJobInput(WECallCtx* ctx, WEJobImpl* job, WEExecNodeImpl* inst, KobString& value, KobString& type,
                      TemporaryResources& temporary) {
  WEJobImpl* sub = job->findSubJob(nullptr, inst->jobNode->name, inst->instance);
  if (!sub) {
    value = KobString("");
    return true;
  }
  struct Release {
    WEJobImpl* job;
    ~Release() { job->release(); }
  } release{sub};
  // Its run goes on beside the parent's: its lock (after the parent's, which the writer
  // holds) keeps its run thread out while its state is read.
  KobString text;
  {
    JobLockGuard subLock(sub);
    if (!sub->ensureExec(ctx)) return false;
    if (!serializeJob(ctx, sub, text, 1)) return false;
  }
  WEResourceImpl* resource = job->createResource(ctx, KobString(kResourceWorkflow), KobString());
  if (!resource) return false;
  temporary.add(resource->id);
  // The run that may hold the busy token is the one being written.
  resource->assignContent(text);
  value = resource->id;
  type = variableTypeToString(WE_VAR_RESOURCE);
  return true;
}

bool writeStatus(WECallCtx* ctx, DocumentWriter& doc, WEExecNodeImpl* inst) {
  CursorHold cursor(inst->collectStatusCursor(ctx, false));
  if (!cursor.get()) return missingCursor(ctx, "status");
  doc.start("statusmessages");
  const bool ok = eachRow(ctx, cursor.get(), [&] {
    doc.start("status");
    doc.attr("key", cursor.get()->getValue(0));
    doc.attr("value", cursor.get()->getValue(1));
    doc.end();
    return true;
  });
  doc.end();
  return ok;
}

bool writeInputs(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, WEExecNodeImpl* inst, bool isJob,
                 TemporaryResources& temporary) {
  WECursor* made = nullptr;
  {
    KoLockGuard lock(inst->nodeLock);
    made = inst->getInputsCursor();
  }
  CursorHold cursor(made);
  if (!cursor.get()) return missingCursor(ctx, "inputs");
  doc.start("inputs");
  const bool ok = eachRow(ctx, cursor.get(), [&] {
    const KobString name = cursor.get()->getValue(0);
    KobString value = cursor.get()->getValue(1);
    KobString type = cursor.get()->getValue(2);
    if (isJob && name.compare(kInputFileName, false) == 0 && stringToVariableType(type) != WE_VAR_RESOURCE &&
        !writeSubJobInput(ctx, job, inst, value, type, temporary)) {
      return false;
    }
    doc.start("input");
    doc.attr("name", name);
    doc.attr("value", value);
    doc.attr("type", type);
    doc.end();
    return true;
  });
  doc.end();
  return ok;
}

bool writeVariables(WECallCtx* ctx, DocumentWriter& doc, WEExecNodeImpl* inst) {
  CursorHold cursor(inst->getVariablesCursor());
  if (!cursor.get()) return missingCursor(ctx, "variables");
  doc.start("variables");
  const bool ok = eachRow(ctx, cursor.get(), [&] {
    static constexpr const char* kColumns[] = {"name", "value", "type", "metric", "public"};
    doc.start("variable");
    for (int c = 0; c < 5; ++c) doc.attr(kColumns[c], cursor.get()->getValue(c));
    doc.end();
    return true;
  });
  doc.end();
  return ok;
}

bool writeContexts(WECallCtx* ctx, DocumentWriter& doc, WEExecImpl* exec) {
  doc.start("contexts");
  for (const ExecContext* context : exec->contexts) {
    WEExecNodeImpl* inst = context->execNode;
    if (!inst) return failCtx(ctx, KobString(kTextNoContextNode));
    KobString parentName;
    KobString parentInstance;
    if (context->parent) {
      WEExecNodeImpl* parent = context->parent->execNode;
      if (!parent) return failCtx(ctx, KobString(kTextNoParentNode));
      parentName = parent->getName();
      parentInstance = intText(parent->instance);
    }
    doc.start("context");
    doc.attr("nodeid", inst->getName());
    doc.attr("nodeinstanceid", inst->instance);
    doc.attr("parentnodeid", parentName);
    doc.attr("parentnodeinstanceid", parentInstance);
    doc.attr("state", static_cast<int>(context->state));
    doc.attr("movetype", static_cast<int>(context->moveType));
    doc.attr("childmovetype", static_cast<int>(context->childMoveType));
    doc.end();
  }
  doc.end();
  return true;
}

bool writeEventData(WECallCtx* ctx, DocumentWriter& doc, WEEventImpl* event) {
  CursorHold cursor(event->createDataCursor());
  if (!cursor.get()) return missingCursor(ctx, "event data");
  bool started = false;
  const bool ok = eachRow(ctx, cursor.get(), [&] {
    if (!started) doc.start("data");
    started = true;
    doc.start("row");
    doc.attr("key", cursor.get()->getValue(0));
    doc.attr("value", cursor.get()->getValue(1));
    doc.end();
    return true;
  });
  if (started) doc.end();
  return ok;
}

bool writeEvents(WECallCtx* ctx, DocumentWriter& doc, WEExecImpl* exec) {
  EventDispatch& store = exec->eventDispatch;
  // The events are borrowed from the store: held under its lock until written.
  KoLockGuard lock(store.lock);
  const int64_t count = store.getPostedCount();
  const int64_t first = count > kMaxSnapshotEvents ? count - kMaxSnapshotEvents : 0;
  doc.start("events");
  doc.attr("startidx", int64Text(first));
  doc.attr("endidx", int64Text(count));
  int64_t cursor = first;
  while (cursor < count) {
    const int64_t looked = cursor;
    WEEventImpl* event = store.nextEvent(cursor, KobString(), KobString(), KobString());
    if (!event) return failCtx(ctx, kobStringFormat(kTextMissingEvent, static_cast<long long>(looked)));
    doc.start("event");
    doc.attr("index", int64Text(event->evid));
    doc.attr("name", event->name);
    doc.attr("source", event->nid);
    doc.attr("sourceinstance", event->ninst);
    doc.attr("sourcetype", event->ntype);
    if (!writeEventData(ctx, doc, event)) return false;
    doc.end();
  }
  doc.end();
  return true;
}

// ---- Reader

// An integer attribute that must lie in [low, high]; an absent one gives fallback. A text
// that is no number or lies outside fails the read: these values index instances and
// select states.
bool rangedInt(WECallCtx* ctx, KoDomNode element, const char* name, int low, int high, int fallback, int& out) {
  const KobString text = attr(element, name);
  if (text.isNull()) {
    out = fallback;
    return true;
  }
  bool ok = true;
  const int value = text.toInt(&ok);
  if (!ok || value < low || value > high) {
    return failCtx(
        ctx, kobStringFormat("Invalid '%s' value '%s' in the element \"%s\": a number from %d to %d is expected", name,
                             text.c_str(), element.getName().c_str(), low, high));
  }
  out = value;
  return true;
}

bool isTrue(KoDomNode element, const char* name) { return attr(element, name).compare("true", false) == 0; }

// The running sub-job of a JOB node instance: its own snapshot (in the resource the input
// names, or the value itself), read with its execution state and registered for the
// instance, so that a run of the loaded job goes on inside it.
bool readSubJobInput(WECallCtx* ctx, WEExecNodeImpl* inst, int type, const KobString& value) {
  WEJobImpl* job = inst->jobNode->job;
  KobString text = value;
  if (type == WE_VAR_RESOURCE) {
    WEResourceImpl* resource = job->resources.find(value);
    if (!resource) return failCtx(ctx, kobStringFormat(kTextMissingResource, value.c_str()));
    text = resource->getContent();
  }
  if (text.isEmpty()) return true;
  if (!job->engine) return failCtx(ctx, KobString("the job has no engine to load its sub-job with"));
  WEJob* sub = job->engine->loadJobXml(text, nullptr);
  if (!sub) return failCtx(ctx, job->engine->getErrorText());
  return inst->exec->bindRestoredSubJob(ctx, inst->jobNode, inst->instance, static_cast<WEJobImpl*>(sub));
}

bool readInstanceChildren(WECallCtx* ctx, WEExecNodeImpl* inst, KoDomNode element, bool isJob) {
  for (KoDomNode child : elements(element)) {
    if (named(child, "statusmessages")) {
      for (KoDomNode status : elements(child)) {
        if (named(status, "status")) inst->setStatus(attr(status, "key"), attr(status, "value"));
      }
    } else if (named(child, "inputs")) {
      for (KoDomNode input : elements(child)) {
        if (!named(input, "input")) continue;
        const KobString name = attr(input, "name");
        const int type = stringToVariableType(attr(input, "type"));
        const KobString value = attr(input, "value");
        inst->addInput(name, type, value);
        if (isJob && name.compare(kInputFileName, false) == 0 && !readSubJobInput(ctx, inst, type, value)) {
          return false;
        }
      }
    } else if (named(child, "variables")) {
      for (KoDomNode variable : elements(child)) {
        if (!named(variable, "variable")) continue;
        inst->setVariable(attr(variable, "name"), attr(variable, "value"), stringToVariableType(attr(variable, "type")),
                          isTrue(variable, "public"), isTrue(variable, "metric"));
      }
    }
  }
  return true;
}

// One "execnode"; limit is the number of "execnode" elements beside it, which bounds the
// instance number (the writer numbers its instances from 0 without gaps).
bool readExecNode(WECallCtx* ctx, KoDomNode element, WEExecImpl* exec, WEJobNodeImpl* node, int limit) {
  const bool isJob = node->type.compare(kTypeJob, false) == 0;
  int state = 0;
  if (!rangedInt(ctx, element, "state", WE_NODE_IDLE, WE_NODE_COMPLETED, WE_NODE_IDLE, state)) return false;
  // Only a run that was still going on comes back whole; of an ended one only what
  // finished.
  if (!exec->snapshotLoaded && state <= WE_NODE_RUNNING) return true;
  int id = 0;
  if (attr(element, "id").isNull()) {
    return failCtx(ctx, KobString("the element \"execnode\" of the node '") + node->name + "' has no \"id\"");
  }
  if (!rangedInt(ctx, element, "id", 0, limit - 1, 0, id)) return false;
  int slot = 0;
  if (!rangedInt(ctx, element, "subnodeslot", INT_MIN, INT_MAX, 0, slot)) return false;
  if (!node->ensureExecNodes(exec, ctx, id + 1)) return false;
  WEExecNodeImpl* inst = node->execNodes[static_cast<size_t>(id)];
  const KobString error = attr(element, "error");
  // The error text is the instance's own, so that the failure survives another write.
  if (state == WE_NODE_FAILED) inst->setErrorMessage(error);
  inst->setExecState(state, error);
  inst->childSlot = slot;
  return readInstanceChildren(ctx, inst, element, isJob);
}

// The node a context names: "__TLF" is the root node.
WEJobNodeImpl* contextNode(WECallCtx* ctx, WEJobImpl* job, const KobString& name) {
  if (name.compare(kRootNodeName, true) == 0) return job->rootNode;
  return job->findNode(ctx, name);
}

WEExecNodeImpl* contextInstance(WECallCtx* ctx, WEJobImpl* job, const KobString& name, int instance) {
  WEJobNodeImpl* node = contextNode(ctx, job, name);
  if (!node) return nullptr;
  return static_cast<WEExecNodeImpl*>(node->getExecNode(ctx, instance));
}

bool readContext(WECallCtx* ctx, WEExecImpl* exec, KoDomNode element) {
  int instance = 0;
  int parentInstance = 0;
  int state = 0;
  int moveType = 0;
  int childMoveType = 0;
  // Negative instance numbers would ask for an instance to be made; they are refused.
  if (!rangedInt(ctx, element, "nodeinstanceid", 0, INT_MAX, 0, instance) ||
      !rangedInt(ctx, element, "parentnodeinstanceid", 0, INT_MAX, 0, parentInstance) ||
      !rangedInt(ctx, element, "state", WE_CONTEXT_NEW, WE_CONTEXT_STOPPED, WE_CONTEXT_NEW, state) ||
      !rangedInt(ctx, element, "movetype", WE_MOVE_NORMAL, WE_MOVE_KILL, WE_MOVE_NORMAL, moveType) ||
      !rangedInt(ctx, element, "childmovetype", WE_MOVE_NORMAL, WE_MOVE_KILL, WE_MOVE_NORMAL, childMoveType)) {
    return false;
  }
  WEJobImpl* job = exec->job;
  WEExecNodeImpl* inst = contextInstance(ctx, job, attr(element, "nodeid"), instance);
  if (!inst) return false;
  ExecContext* parent = nullptr;
  WEExecNodeImpl* container = nullptr;
  const KobString parentName = attr(element, "parentnodeid");
  if (!parentName.isEmpty()) {
    container = contextInstance(ctx, job, parentName, parentInstance);
    if (!container) return false;
    parent = container->context;
    if (!parent) return failCtx(ctx, KobString(kTextNoParentContext));
  }
  ExecContext* context = exec->newContext(parent, container, moveType, childMoveType);
  if (!context) return failCtx(ctx, KobString(kTextAddContext));
  // No state file: nothing is recorded until the run moves the context.
  KobString error;
  if (!context->moveToNode(nullptr, inst, error)) return failCtx(ctx, error);
  // The state alone: the instance's saved state is already restored, and setState would
  // reset or stop it again (a completed instance would run a second time).
  context->state = static_cast<WEContextState>(state);
  return true;
}

}  // namespace

// ---- Writer

bool writeExecJobAttributes(WECallCtx* /*ctx*/, DocumentWriter& doc, WEExecImpl* exec) {
  doc.attr("execsinglestepmode", boolToString(exec->singleStep));
  doc.attr("execsubjobsinglestepmode", boolToString(exec->subJobSingleStep));
  const int state = exec->getExecStateValue();
  KobString error;
  if (state == WE_EXEC_FAILED) error = exec->getLastErrorText();
  doc.attr("execstate", state);
  doc.attr("execstateerror", error);
  return true;
}

bool writeExecJobHead(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, TemporaryResources& temporary) {
  WEExecImpl* exec = job->exec;
  CursorHold cursor(exec->getJobVariablesCursorImpl(ctx));
  if (!cursor.get()) return missingCursor(ctx, "variables");
  bool started = false;
  const bool ok = eachRow(ctx, cursor.get(), [&] {
    if (!started) doc.start("execvariables");
    started = true;
    doc.start("execvariable");
    doc.attr("name", cursor.get()->getValue(0));
    doc.attr("value", cursor.get()->getValue(1));
    doc.attr("type", cursor.get()->getValue(2));
    doc.end();
    return true;
  });
  if (started) doc.end();
  if (!ok) return false;
  doc.start("exec__tlf");
  writeExecNodeCount(doc, job->rootNode);
  if (!writeExecNodes(ctx, doc, job, job->rootNode, temporary)) return false;
  doc.end();
  return true;
}

void writeExecNodeCount(DocumentWriter& doc, const WEJobNodeImpl* node) {
  doc.attr("execnodecount", static_cast<int>(node->execNodes.size()));
}

bool writeExecNodes(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, WEJobNodeImpl* node,
                    TemporaryResources& temporary) {
  if (node->execNodes.empty()) return true;
  const bool isJob = node->type.compare(kTypeJob, false) == 0;
  doc.start("execnodes");
  for (WEExecNodeImpl* inst : node->execNodes) {
    const int state = inst->getState();
    KobString error;
    if (state == WE_NODE_FAILED) error = inst->getErrorText();
    doc.start("execnode");
    doc.attr("state", state);
    doc.attr("error", error);
    doc.attr("id", inst->instance);
    doc.attr("subnodeslot", inst->getChildSlotValue());
    if (!writeStatus(ctx, doc, inst) || !writeInputs(ctx, doc, job, inst, isJob, temporary) ||
        !writeVariables(ctx, doc, inst)) {
      return false;
    }
    doc.end();
  }
  doc.end();
  return true;
}

bool writeExecJobTail(WECallCtx* ctx, DocumentWriter& doc, WEExecImpl* exec) {
  return writeContexts(ctx, doc, exec) && writeEvents(ctx, doc, exec);
}

// ---- Reader

WEExecImpl* readExecJobAttributes(WECallCtx* ctx, WEJobImpl* job, KoDomNode jobElement) {
  WEExecImpl* exec = job->ensureExec(ctx);
  if (!exec) return nullptr;
  int state = WE_EXEC_IDLE;
  if (!rangedInt(ctx, jobElement, "execstate", WE_EXEC_IDLE, WE_EXEC_CANCELLED, WE_EXEC_IDLE, state)) return nullptr;
  // A run that was going on stands in its state without a run thread until it is resumed
  // or cancelled.
  if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) exec->snapshotLoaded = true;
  const KobString error = attr(jobElement, "execstateerror");
  WECallCtx ignored;
  exec->setExecState(state, error.isNull() ? nullptr : &error, &ignored);
  exec->setSingleStepModeImpl(stringToBool(attr(jobElement, "execsinglestepmode")),
                              stringToBool(attr(jobElement, "execsubjobsinglestepmode")));
  return exec;
}

bool readExecVariables(WECallCtx* /*ctx*/, WEExecImpl* exec, KoDomNode execvariables) {
  for (KoDomNode variable : elements(execvariables)) {
    if (!named(variable, "execvariable")) continue;
    WECallCtx ignored;
    exec->setJobVariableImpl(&ignored, attr(variable, "name"), attr(variable, "value"),
                             stringToVariableType(attr(variable, "type")), false, true);
  }
  return true;
}

bool readExecNodes(WECallCtx* ctx, WEExecImpl* exec, WEJobNodeImpl* node, KoDomNode execnodes) {
  int limit = 0;
  for (KoDomNode element : elements(execnodes)) {
    if (named(element, "execnode")) ++limit;
  }
  for (KoDomNode element : elements(execnodes)) {
    if (named(element, "execnode") && !readExecNode(ctx, element, exec, node, limit)) return false;
  }
  return true;
}

bool readExecEvents(WECallCtx* ctx, WEExecImpl* exec, KoDomNode events) {
  const KobString runName = exec->job->getRunName();
  for (KoDomNode element : elements(events)) {
    if (!named(element, "event")) continue;
    int instance = 0;
    if (!rangedInt(ctx, element, "sourceinstance", INT_MIN, INT_MAX, 0, instance)) return false;
    auto* event = new (std::nothrow) WEEventImpl(exec, runName, -1, attr(element, "name"), attr(element, "source"),
                                                 instance, attr(element, "sourcetype"));
    if (!event) return failCtx(ctx, KobString("the event cannot be made"));
    for (KoDomNode data : elements(element)) {
      if (!named(data, "data")) continue;
      for (KoDomNode row : elements(data)) {
        if (named(row, "row")) event->setData(attr(row, "key"), attr(row, "value"));
      }
    }
    // Numbered as the store's next event; "index" is not read.
    exec->eventDispatch.post(event);
  }
  return true;
}

bool readExecContexts(WECallCtx* ctx, WEExecImpl* exec, KoDomNode contexts) {
  for (KoDomNode element : elements(contexts)) {
    if (named(element, "context") && !readContext(ctx, exec, element)) return false;
  }
  exec->rebuildRunLists();
  return true;
}

}  // namespace jobdoc
