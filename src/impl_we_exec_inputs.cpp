// Input resolution of an instance before it runs, the reference resolver behind it (and
// behind resolveReference), %%NAME%% macro expansion, and the small work-table slots.
//
// Everything here runs with the job lock held: the run thread holds it while it resolves,
// and the slots take it. The job, its nodes, resources and built-in values are read
// without further locks; execMutex is taken only to read a job-level variable.
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kowf/log.h>

#include "impl_shared.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "impl_wt_cursor.h"
#include "wf_state.h"

namespace {

constexpr int kMsgBadReference = 1598;
constexpr int kMsgMappingRefused = 1599;
constexpr int kMsgNoSourceNode = 1606;
constexpr int kMsgNotRun = 1608;
constexpr int kMsgNoPublicVariable = 1609;
constexpr int kMsgNoResource = 1610;
constexpr int kMsgUnknownMacro = 1619;
constexpr int kMsgNoCursorMemory = 1512;

constexpr int kLineSlotBadReference = 569;
constexpr int kLineSlotMappingRefused = 577;
constexpr int kLineNoSourceNode = 1815;
constexpr int kLineNotRun = 1836;
constexpr int kLineNoPublicVariable = 1850;
constexpr int kLineNoJobNode = 1889;
constexpr int kLineResolving = 1895;
constexpr int kLineBadReference = 1935;
constexpr int kLineMappingRefused = 1943;
constexpr int kLineNoResource = 1989;
constexpr int kLineCursorMemory = 3698;
constexpr int kLineUnknownMacro = 4427;
// The nesting refusals report the job node's lines.

constexpr const char* kTextJobVariableNotFound = "Job level variable %s was not found";
constexpr const char* kTextMappingTypes = "Mapping types are different for %s";
constexpr const char* kTextNoJobNode = "failed to get job node from node";
constexpr const char* kMacroMark = "%%";

// Splits "<node>.<variable>" at its first "."; false when the text holds none.
bool splitReference(const KobString& reference, KobString& node, KobString& variable) {
  const int64_t dot = reference.find(".");
  if (dot < 0) return false;
  node = reference.left(static_cast<size_t>(dot));
  variable = reference.substr(static_cast<size_t>(dot) + 1);
  return true;
}

// value turned into a work-table reference carrying one query parameter per column pair
// of mapping (name the target column, value the source column). A value that already is
// a URI stays as it is when keepUris. False with 1598 or 1599 in ctx.
bool addColumnParameters(WECallCtx* ctx, ImplWEJobNodeMapping* mapping, KobString& value, bool keepUris,
                         const KobString& badArgument, int lineBad, int lineRefused, bool refusalNamesValue) {
  if (keepUris) {
    if (KoURI* uri = getURIFromURIString(value)) {
      uri->release();
      return true;
    }
  }
  KoWorkTableURI* reference = getWorkTableURIFromComponents(value);
  if (!reference) return execFail(ctx, kMsgBadReference, lineBad, {badArgument});
  const int pairs = mapping->getColumnMappingCount();
  for (int i = 0; i < pairs; ++i) {
    KobString sourceColumn;
    KobString targetColumn;
    mapping->getColumnMapping(i, sourceColumn, targetColumn);
    KobString error;
    if (!reference->addQueryParameter(targetColumn, sourceColumn, 0, error)) {
      reference->release();
      return execFail(ctx, kMsgMappingRefused, lineRefused, {refusalNamesValue ? value : error});
    }
  }
  reference->toString(value);
  reference->release();
  return true;
}

}  // namespace

// ---- References

bool WEExecImpl::checkNodeReference(WECallCtx* ctx, WEJobNodeImpl* node, const KobString& reference) {
  KobString nodeName;
  KobString variable;
  if (!splitReference(reference, nodeName, variable)) return true;
  WECallCtx scratch;
  WEJobNodeImpl* target = job->findNode(&scratch, nodeName);
  if (!target) return true;  // the resolution reports the missing node itself
  return node->checkNestingNoLock(ctx, target);
}

bool WEExecImpl::resolveReferenceImpl(const KobString& reference, WECallCtx* ctx, int instance, ExecNodeInput& record) {
  KobString nodeName;
  KobString variable;
  if (!splitReference(reference, nodeName, variable)) {
    WECallCtx lookup;
    if (!getJobVariableImpl(&lookup, reference, record.value, &record.type, true)) {
      if (ctx) ctx->setError(kobStringFormat(kTextJobVariableNotFound, reference.c_str()));
      return false;
    }
    record.source = 2;
    return true;
  }
  WECallCtx scratch;
  WEJobNodeImpl* node = job->findNode(&scratch, nodeName);
  if (!node) return execFail(ctx, kMsgNoSourceNode, kLineNoSourceNode, {nodeName});
  if (node->execNodes.empty()) return execFail(ctx, kMsgNotRun, kLineNotRun, {nodeName, variable});
  const size_t read =
      instance >= 0 && node->execNodes.size() > static_cast<size_t>(instance) ? static_cast<size_t>(instance) : 0;
  WEExecNodeImpl* source = node->execNodes[read];
  if (!source || !source->lookupOutputValue(variable, &record.type, record.value, nullptr)) {
    return execFail(ctx, kMsgNoPublicVariable, kLineNoPublicVariable, {variable, nodeName});
  }
  record.source = 3;
  return true;
}

bool WEExecImpl::resolveVariable(WECallCtx* ctx, const KobString& reference, KobString& value, int* type,
                                 int instance) {
  ExecNodeInput record;
  if (!resolveReferenceImpl(reference, ctx, instance, record)) return false;
  value = record.value;
  if (type) *type = record.type;
  return true;
}

bool WEExecImpl::resolveReference(WECallCtx* ctx, const KobString& reference, KobString& value, int* type,
                                  WEJobNode* node, bool addMappingParameters, int instance) {
  value = KobString();
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    WEJobNodeImpl* jobNode = nullptr;
    if (node) {
      jobNode = static_cast<WEJobNodeImpl*>(node);
      if (jobNode->job != job) return ctx ? ctx->fail(KobString("the node belongs to another job")) : false;
      if (!checkNodeReference(ctx, jobNode, reference)) return false;
    }
    int resolvedType = 0;
    if (!resolveVariable(ctx, reference, value, &resolvedType, instance)) return false;
    if (type) *type = resolvedType;
    if (!addMappingParameters || resolvedType != WE_VAR_TABLE || !jobNode) return true;
    for (size_t i = 0; i < jobNode->mappings.count(); ++i) {
      ImplWEJobNodeMapping* mapping = jobNode->mappings.getAt(i);
      if (mapping->source.compare(reference, false) != 0) continue;
      if (mapping->getColumnMappingCount() == 0) return true;
      const KobString original = value;
      if (addColumnParameters(ctx, mapping, value, false, original, kLineSlotBadReference, kLineSlotMappingRefused,
                              true)) {
        return true;
      }
      value = KobString();
      return false;
    }
    return true;
  });
}

// ---- Resolution of an instance

bool WEExecImpl::resolveInputs(WECallCtx* ctx, WEExecNodeImpl* execNode) {
  WEJobNodeImpl* node = execNode ? execNode->jobNode : nullptr;
  if (!node) {
    kobAssertFailure(kTextNoJobNode, kSource, kLineNoJobNode);
    return ctx ? ctx->fail(KobString(kTextNoJobNode)) : false;
  }
  execNode->clearNodeData();
  const int instance = execNode->instance;
  KOWF_LOG(logger, 2, kSource, kLineResolving, "%sResolving Inputs, Node: %s(%d)", execNode->logPrefix().c_str(),
           node->name.c_str(), instance);

  int mapFail = node->mapFailBehavior;
  if (mapFail == 0) mapFail = job->mapFailBehavior;
  if (mapFail == 0) mapFail = 1;

  for (size_t i = 0; i < node->mappings.count(); ++i) {
    ImplWEJobNodeMapping* mapping = node->mappings.getAt(i);
    ExecNodeInput record;
    bool ok =
        checkNodeReference(ctx, node, mapping->source) && resolveReferenceImpl(mapping->source, ctx, instance, record);
    if (ok && record.type != mapping->type) {
      if (ctx) ctx->setError(kobStringFormat(kTextMappingTypes, mapping->target.c_str()));
      ok = false;
    }
    if (!ok) {
      if (mapFail == 1) return false;
      if (ctx) {
        ctx->errorFlag = 0;
        ctx->errorText = KobString();
      }
      continue;
    }
    if (mapping->type == WE_VAR_TABLE && mapping->getColumnMappingCount() > 0 &&
        !addColumnParameters(ctx, mapping, record.value, true, mapping->target, kLineBadReference, kLineMappingRefused,
                             false)) {
      return false;
    }
    record.nullMacro = false;
    execNode->addResolvedInput(mapping->target, record);
    execNode->addInputSource(mapping->target, record);
  }

  for (size_t i = 0; i < node->defaultValues.count(); ++i) {
    KobString name;
    ImplWEJobNodeDefaultValue* defaultValue = node->defaultValues.getAt(i, &name);
    if (execNode->resolvedInputs.find(name)) continue;
    const int defaultType = defaultValue->value.getType();
    ExecNodeInput record;
    record.source = 1;
    record.nullMacro = defaultValue->nullMacro;
    const KobString cell = defaultValue->value.getTable().getCell(0, 0);
    switch (defaultType) {
      case WE_VAR_RESOURCE: {
        WEResourceImpl* resource = job->resources.find(cell);
        if (!resource) return execFail(ctx, kMsgNoResource, kLineNoResource, {name});
        record.value = resource->getContent();
        record.type =
            resource->getType().compare(kResourceTypeDataflow, true) == 0 ? WE_VAR_STRINGNORESOLVE : WE_VAR_STRING;
        break;
      }
      case WE_VAR_TABLE:
        if (!copyDefaultValueToWorkTable(defaultValue->value, ctx, workTableManager, record.value)) return false;
        execNode->generatedTables.push_back(record.value);
        record.type = WE_VAR_TABLE;
        break;
      case WE_VAR_TABLEREF:
      case WE_VAR_TABLENORESOLVE:
        record.value = cell;
        record.type = WE_VAR_TABLE;
        break;
      default:
        record.value = cell;
        record.type = defaultType;
        break;
    }
    execNode->addInputSource(name, record);

    if (record.type == WE_VAR_STRING) {
      KobString expanded;
      if (!expandMacros(ctx, record.value, defaultValue->nullMacro, expanded)) return false;
      record.value = expanded;
    } else if (defaultType == WE_VAR_TABLE || defaultType == WE_VAR_TABLEREF) {
      BaseDefaultValue scratch;
      if (defaultType == WE_VAR_TABLE) {
        scratch.setName(defaultValue->value.getName());
        scratch.setType(defaultType);
        defaultValue->value.getTable().copyTo(scratch.getTable());
      } else if (!loadDefaultValueFromWorkTable(scratch, workTableManager, ctx, record.value)) {
        return false;
      }
      if (!expandTableMacros(ctx, scratch, defaultValue->nullMacro)) return false;
      if (!copyDefaultValueToWorkTable(scratch, ctx, workTableManager, record.value)) return false;
      execNode->generatedTables.push_back(record.value);
    }
    execNode->addResolvedInput(name, record);
  }

  if (stateFile) {
    const KobString runName = job->getRunName();
    for (size_t i = 0; i < execNode->resolvedInputs.count(); ++i) {
      KobString name;
      const ExecNodeInput* input = execNode->resolvedInputs.getAt(i, &name);
      KobString error;
      if (stateFile->putKey(&error, runName, node->name, instance, name, input->value, input->type, 2, false) != 0) {
        if (ctx) ctx->setError(error);
        return false;
      }
    }
  }
  return true;
}

// ---- Macros

bool findMacroValue(const multi_container<KobString, KobString>& builtIns, const KobString& name, bool nullMacro,
                    KobString& value) {
  if (const KobString* builtIn = builtIns.find(name)) {
    value = *builtIn;
    return true;
  }
  if (KobConfigOptions* options = kobGetConfigOptions("")) {
    if (options->get(name.view(), value)) return true;
  }
  if (nullMacro) {
    value = KobString();
    return true;
  }
  return false;
}

bool WEExecImpl::lookupMacro(const KobString& name, WECallCtx* ctx, KobString& value, bool nullMacro) {
  if (findMacroValue(job->builtInValues, name, nullMacro, value)) return true;
  return execFail(ctx, kMsgUnknownMacro, kLineUnknownMacro, {name});
}

bool WEExecImpl::expandFirstMacro(const KobString& text, WECallCtx* ctx, KobString& out, bool& failed, bool nullMacro) {
  out = text;
  failed = false;
  const int64_t first = text.find(kMacroMark);
  if (first < 0) return false;
  const size_t nameStart = static_cast<size_t>(first) + 2;
  const int64_t second = text.find(kMacroMark, nameStart);
  if (second < 0) return false;  // an unpaired mark stays as written
  const KobString name = text.substr(nameStart, static_cast<size_t>(second) - nameStart);
  KobString value;
  if (!lookupMacro(name, ctx, value, nullMacro)) {
    failed = true;
    return false;
  }
  KobString result = text.left(static_cast<size_t>(first));
  result += value;
  result += text.substr(static_cast<size_t>(second) + 2);
  out = result;
  return true;
}

namespace {

// What an expansion still has to read: the caller's text at the bottom and above it the
// value of every substitution whose text is not read to its end yet, the latest on top.
// Read as one text (top first), it is what the text has become after the substitutions so
// far, less what is already written out; a frame is left only when a character past its
// end is needed.
class MacroReader {
 public:
  explicit MacroReader(const KobString& text) { frames_.push_back(Frame{&text, KobString(), 0, std::string()}); }

  // Appends the characters up to the next '%' (left unread) to into; false at the end.
  bool copyUntilMark(std::string& into) {
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      const std::string_view chars = top.chars();
      const size_t mark = chars.find('%', top.pos);
      if (mark != std::string_view::npos) {
        into.append(chars.substr(top.pos, mark - top.pos));
        top.pos = mark;
        return true;
      }
      into.append(chars.substr(top.pos));
      frames_.pop_back();
    }
    return false;
  }
  // Reads the next character when it is c.
  bool take(char c) {
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      const std::string_view chars = top.chars();
      if (top.pos < chars.size()) {
        if (chars[top.pos] != c) return false;
        ++top.pos;
        return true;
      }
      frames_.pop_back();
    }
    return false;
  }
  // Reads value before the rest; name is the macro it is the value of.
  void insert(KobString value, std::string name) {
    if (value.isEmpty()) return;
    frames_.push_back(Frame{nullptr, std::move(value), 0, std::move(name)});
  }
  // When everything read since name's value was inserted lies inside that value, the same
  // steps come back after this substitution, and again after the next, for ever: the chain
  // of macros from name to name ("A -> B -> A"), else empty.
  std::string cycleThrough(const std::string& name) const {
    for (size_t i = 1; i < frames_.size(); ++i) {
      if (frames_[i].name != name) continue;
      std::string chain;
      for (size_t k = i; k < frames_.size(); ++k) chain += frames_[k].name + " -> ";
      return chain + name;
    }
    return {};
  }

 private:
  struct Frame {
    const KobString* outer;  // the caller's text, or null for a value held here
    KobString value;
    size_t pos;
    std::string name;
    std::string_view chars() const { return outer ? outer->view() : value.view(); }
  };
  std::vector<Frame> frames_;
};

constexpr const char* kTextMacroCycle = "The macro '%s' refers to itself (%s): its expansion would never end";
constexpr const char* kTextMacroBound =
    "The macro expansion stopped at the macro '%s' after %d substitutions: the macros expand without end";

}  // namespace

// One pass over the text: what is written out is never read again, and a value is read
// once, as the text it becomes part of. The result is that of expanding the first macro
// again and again from the start of the text: an unpaired mark stays with what follows it,
// and a value's macros are expanded in turn, also where a mark is made of a value's last
// character and the character after it.
bool WEExecImpl::expandMacros(WECallCtx* ctx, const KobString& text, bool nullMacro, KobString& out) {
  return expandMacroText(
      ctx, text, [&](const KobString& name, KobString& value) { return lookupMacro(name, ctx, value, nullMacro); },
      out);
}

bool expandMacroText(WECallCtx* ctx, const KobString& text,
                     const std::function<bool(const KobString& name, KobString& value)>& lookup, KobString& out) {
  if (text.find(kMacroMark) < 0) {
    out = text;
    return true;
  }
  MacroReader reader(text);
  std::string result;
  result.reserve(text.view().size());
  int steps = 0;
  while (reader.copyUntilMark(result)) {
    reader.take('%');
    if (!reader.take('%')) {
      result += '%';
      continue;
    }
    std::string name;
    bool closed = false;
    while (reader.copyUntilMark(name)) {
      reader.take('%');
      if (reader.take('%')) {
        closed = true;
        break;
      }
      name += '%';
    }
    if (!closed) {  // an unpaired mark stays as written, with everything after it
      result += kMacroMark;
      result += name;
      break;
    }
    if (const std::string chain = reader.cycleThrough(name); !chain.empty()) {
      if (ctx) ctx->setError(kobStringFormat(kTextMacroCycle, name.c_str(), chain.c_str()));
      return false;
    }
    KobString value;
    if (!lookup(KobString(name), value)) return false;
    // Macros that expand each other without repeating one (or a cycle the reader cannot
    // tell) grow without end: the substitutions are bounded.
    if (steps >= WEExecImpl::kMaxMacroSteps) {
      if (ctx) ctx->setError(kobStringFormat(kTextMacroBound, name.c_str(), steps));
      return false;
    }
    ++steps;
    reader.insert(std::move(value), std::move(name));
  }
  out = KobString(std::move(result));
  return true;
}

bool WEExecImpl::expandTableMacros(WECallCtx* ctx, BaseDefaultValue& table, bool nullMacro) {
  DefaultValueTable& cells = table.getTable();
  for (int column = 0; column < cells.getColumnCount(); ++column) {
    KobString expanded;
    if (!expandMacros(ctx, cells.getColumnName(column), false, expanded)) return false;
    cells.setColumnName(column, expanded);
  }
  for (int column = 0; column < cells.getColumnCount(); ++column) {
    for (int row = 0; row < cells.getRowCount(); ++row) {
      KobString expanded;
      if (!expandMacros(ctx, cells.getCell(column, row), nullMacro, expanded)) return false;
      if (!table.setValue(row, column, ctx, expanded)) return false;
    }
  }
  return true;
}

// ---- Work-table slots

bool WEExecImpl::createWorkTableFromDefaultValue(WECallCtx* ctx, WEJobNode* node, const KobString& name,
                                                 KobString& table) {
  table = KobString();
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    auto* jobNode = static_cast<WEJobNodeImpl*>(node);
    if (!jobNode) return ctx ? ctx->fail(KobString("no node was given")) : false;
    if (jobNode->job != job) return ctx ? ctx->fail(KobString("the node belongs to another job")) : false;
    const ImplWEJobNodeDefaultValue* defaultValue = jobNode->defaultValues.find(name);
    if (!defaultValue) return false;
    return copyDefaultValueToWorkTable(defaultValue->value, ctx, workTableManager, table);
  });
}

bool WEExecImpl::removeWorkTable(WECallCtx* ctx, const KobString& table) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    if (!workTableManager) return ctx ? ctx->fail(KobString("the execution has no work-table manager")) : false;
    KobString error;
    if (workTableManager->dropTable(table, error)) return true;
    return ctx ? ctx->fail(error) : false;
  });
}

WECursor* WEExecImpl::openWorkTableCursor(WECallCtx* ctx, const KobString& table, int64_t id) {
  return jobSlot(ctx, static_cast<WECursor*>(nullptr), [&] {
    JobLockGuard lock(job);
    return openWorkTableCursorImpl(ctx, table, id);
  });
}

WECursor* WEExecImpl::openWorkTableCursorImpl(WECallCtx* ctx, const KobString& table, int64_t id) {
  auto* cursor = new (std::nothrow) ImplWTCursor();
  if (!cursor) {
    execFail(ctx, kMsgNoCursorMemory, kLineCursorMemory);
    return nullptr;
  }
  if (!cursor->open(workTableManager, table, id)) {
    if (ctx) ctx->setError(cursor->getErrorText());
    cursor->release();
    return nullptr;
  }
  return cursor;
}
