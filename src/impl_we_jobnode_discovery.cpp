// The job node's discovery: the node's type describes itself through a discovery object
// of the plugin registrar, which sees the node through its resolved inputs. The node bean
// document built from these tables is in impl_we_jobnode_bean.cpp.
#include <new>

#include <kowf/wp_plugin.h>

#include "impl_shared.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "impl_wp_discoverynode.h"
#include "pluginregister.h"

namespace {

constexpr int kLineNoDiscovery = 2808;
constexpr int kLineNoCursor = 2790;
constexpr int kLineNoObject = 2712;
constexpr const char* kInputsId = "__INPUTS";
constexpr const char* kOutputsId = "__OUTPUTS";
constexpr const char* kLineageId = "__LINEAGE";
constexpr const char* kMaxReuse = "__MAX_REUSE";
constexpr const char* kTextNoEngine = "the job has no engine: its node types cannot be described";

// The four columns of a standard output table, added when a failed fill left none.
constexpr const char* kOutputColumns[] = {"Name", "Type", "Description", "Needs Encoding"};
constexpr const char* kLineageColumns[] = {"Lineage type", "Param 1", "Param 2", "Param 3", "Param 4", "Param 5"};

// The outputs every node has whatever its type: they are set by the execution node.
struct ReservedOutput {
  const char* name;
  const char* description;
};
constexpr ReservedOutput kReservedOutputs[] = {
    {"__ERRORMSG", "Node error message"},
    {"__WARNING", "Node warning message"},
    {"__ELAPSED", "Number of seconds node was running"},
    {"__START_TIME", "Node execution start time"},
    {"__START_TIX", "Node execution start tix (more granular start time)"},
    {"__END_TIME", "Node execution end time"},
    {"__SUMMARY", "Summary of node's lifetime accomplishments"},
};

// Releases a discovery object on every way out unless it was handed on.
class DiscoveryHolder {
 public:
  explicit DiscoveryHolder(WPDiscovery* discovery) : discovery_(discovery) {}
  ~DiscoveryHolder() {
    if (discovery_) discovery_->release();
  }
  DiscoveryHolder(const DiscoveryHolder&) = delete;
  DiscoveryHolder& operator=(const DiscoveryHolder&) = delete;
  WPDiscovery* get() const { return discovery_; }
  WPDiscovery* handOn() {
    WPDiscovery* discovery = discovery_;
    discovery_ = nullptr;
    return discovery;
  }

 private:
  WPDiscovery* discovery_;
};

// Releases a discovery table on every way out unless it was handed on.
class CursorHolder {
 public:
  explicit CursorHolder(ImplWPDiscoveryCursor* cursor) : cursor_(cursor) {}
  ~CursorHolder() {
    if (cursor_) cursor_->release();
  }
  CursorHolder(const CursorHolder&) = delete;
  CursorHolder& operator=(const CursorHolder&) = delete;
  ImplWPDiscoveryCursor* get() const { return cursor_; }
  WECursor* handOn() {
    ImplWPDiscoveryCursor* cursor = cursor_;
    cursor_ = nullptr;
    return cursor ? cursor->readFace() : nullptr;
  }

 private:
  ImplWPDiscoveryCursor* cursor_;
};

// Drops the work tables made for one discovery call on every way out of it.
class TemporaryInputs {
 public:
  explicit TemporaryInputs(WEJobNodeImpl* node) : node_(node) {}
  ~TemporaryInputs() { node_->releaseTemporaryInputs(); }
  TemporaryInputs(const TemporaryInputs&) = delete;
  TemporaryInputs& operator=(const TemporaryInputs&) = delete;

 private:
  WEJobNodeImpl* node_;
};

template <size_t N>
void addColumns(ImplWPDiscoveryCursor* cursor, const char* const (&names)[N]) {
  for (const char* name : names) cursor->addColumn(KobString(name));
}

// A row the engine adds to a table a discovery object filled: only the cells the table
// has columns for, so that a narrower table is not spoiled by cells outside it.
void addEngineRow(ImplWPDiscoveryCursor* cursor, std::initializer_list<const char*> cells) {
  const int columns = cursor->getColumnCount();
  if (columns <= 0) return;
  const int row = cursor->addRow();
  if (row < 0) return;
  int column = 0;
  for (const char* cell : cells) {
    if (column >= columns) break;
    cursor->setCell(column++, row, KobString(cell));
  }
}

// The node no longer has a current discovery object; one that was not kept is released
// here, as nothing else refers to it.
void dropCurrentDiscovery(WEJobNodeImpl* node) {
  if (WPDiscovery* current = node->currentDiscovery) {
    bool kept = false;
    for (const auto& [id, discovery] : node->discoveryCache) kept = kept || discovery == current;
    if (!kept) current->release();
  }
  node->currentDiscovery = nullptr;
  node->currentDiscoveryId = KobString();
}

}  // namespace

int WEJobNodeImpl::initDiscovery(WECallCtx* ctx, const KobString& id) {
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  return jobSlot(call, 0, [&]() -> int {
    JobLockGuard lock(job);
    if (auto kept = discoveryCache.find(id); kept != discoveryCache.end() && kept->second) {
      kept->second->reset();
      dropCurrentDiscovery(this);
      currentDiscovery = kept->second;
      currentDiscoveryId = id;
      return 1;
    }
    // A failed open leaves no table open: the one opened before is not filled in its place.
    dropCurrentDiscovery(this);

    if (!job->engine) {
      call->setError(KobString(kTextNoEngine));
      return 0;
    }
    PluginRegistrar& registrar = job->engine->getRegistrar();
    bool failed = false;
    KobString why;  // this call's own failure, not the registrar's last one
    DiscoveryHolder made(registrar.createDiscovery(&failed, type, &why));
    if (!made.get()) {
      if (failed) {
        call->setError(why);
        return 2;
      }
      // The creation function gave nothing: the registrar's last error is not about this.
      nodeFail(call, kMsgNoMemory, kLineNoObject, {kobStringFormat("discovery object of %s", type.c_str())});
      return 0;
    }

    WPDiscovery* discovery = made.get();
    KobString jobId = job->id;  // valid until this call returns
    discovery->setObject(KobString("__WE_ENGINE__"), static_cast<WEEngine*>(job->engine));
    discovery->setObject(KobString("__WE_JOB__"), static_cast<WEJob*>(job));
    discovery->setObject(KobString("__WE_JOB_ID__"), &jobId);
    discovery->setObject(KobString("__WE_JOBNODE_ID__"), &name);
    discoveryNode.bind(job->workTableManager, type);

    bool handled = false;
    const int result = discovery->open(&discoveryNode, id, &handled);
    if (result == 2 && id.compare(kOutputsId, true) != 0) return 2;
    if (result != 1 && result != 2) {
      const KobString text = discovery->getErrorText();
      call->setError(text.isEmpty() ? kobStringFormat("discovery of %s could not open %s", type.c_str(), id.c_str())
                                    : text);
      return 0;
    }
    if (handled) discoveryCache[id] = discovery;
    currentDiscovery = made.handOn();
    currentDiscoveryId = id;
    return 1;
  });
}

WECursor* WEJobNodeImpl::getRequirements(WECallCtx* ctx) {
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  return jobSlot(call, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    JobLockGuard lock(job);
    TemporaryInputs temporaries(this);
    if (!currentDiscovery) return nullptr;
    if (!resolveInputs(call)) return nullptr;
    CursorHolder cursor(ImplWPDiscoveryCursor::create());
    if (!cursor.get()) {
      nodeFail(call, kMsgNoMemory, kLineNoCursor, {"discovery cursor"});
      return nullptr;
    }
    if (!currentDiscovery->getRequirements(cursor.get()->fillFace())) {
      call->setError(currentDiscovery->getErrorText());
      return nullptr;
    }
    return cursor.handOn();
  });
}

bool WEJobNodeImpl::setDiscoveryParameter(WECallCtx* ctx, const KobString& parameterName, const KobString& value) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    if (currentDiscovery) currentDiscovery->setParameter(parameterName, value);
    return true;
  });
}

WECursor* WEJobNodeImpl::executeDiscovery(WECallCtx* ctx, bool* failed) {
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  if (failed) *failed = true;
  return jobSlot(call, static_cast<WECursor*>(nullptr), [&]() -> WECursor* {
    JobLockGuard lock(job);
    TemporaryInputs temporaries(this);
    CursorHolder cursor(ImplWPDiscoveryCursor::create());
    ImplWPDiscoveryCursor* table = cursor.get();
    if (!table) {
      nodeFail(call, kMsgNoMemory, kLineNoCursor, {"discovery cursor"});
      return nullptr;
    }
    bool fillFailed = false;
    if (!resolveInputs(call)) {
      fillFailed = true;
    } else if (!currentDiscovery) {
      nodeFail(call, kMsgNoDiscovery, kLineNoDiscovery);
      fillFailed = true;
    } else {
      if (!currentDiscovery->fillTable(table->fillFace())) {
        call->setError(currentDiscovery->getErrorText());
        fillFailed = true;
        if (table->getColumnCount() == 0) {
          if (currentDiscoveryId.compare(kOutputsId, false) == 0) addColumns(table, kOutputColumns);
          if (currentDiscoveryId.compare(kLineageId, false) == 0) addColumns(table, kLineageColumns);
        }
      }
      if (currentDiscoveryId.compare(kInputsId, false) == 0 && (currentDiscovery->isReusable() & 1)) {
        addEngineRow(table, {kMaxReuse, "STRING", "Reuse maximum (-1: unlimited  0: never, >0: count)", "FALSE"});
      }
      if (currentDiscoveryId.compare(kOutputsId, false) == 0) {
        if (table->getColumnCount() == 0) addColumns(table, kOutputColumns);
        for (const ReservedOutput& output : kReservedOutputs) {
          addEngineRow(table, {output.name, "STRING", output.description, "FALSE"});
        }
      }
    }
    if (failed) *failed = fillFailed;
    return cursor.handOn();
  });
}

bool WEJobNodeImpl::resolveInputs(WECallCtx* ctx) {
  JobLockGuard lock(job);
  WECallCtx scratch;
  WEExecImpl* execution = job->ensureExec(&scratch);
  discoveryNode.inputs.clear();

  for (size_t i = 0; i < defaultValues.count(); ++i) {
    KobString inputName;
    ImplWEJobNodeDefaultValue* const* stored = defaultValues.valueAt(i, &inputName);
    if (!stored || !*stored) continue;
    const BaseDefaultValue& value = (*stored)->value;
    NamedValue input;
    if (value.getType() == WE_VAR_TABLE) {
      KobString tableName;
      if (!copyDefaultValueToWorkTable(value, ctx, job->workTableManager, tableName)) return false;
      temporaryTables.push_back(tableName);
      input = NamedValue{tableName, WE_VAR_TABLE};
    } else if (value.getType() == WE_VAR_RESOURCE) {
      WEResourceImpl* resource = job->resources.find(value.getTable().getCell(0, 0));
      input = NamedValue{resource ? resource->getContent() : KobString(), WE_VAR_STRING};
    } else {
      input = NamedValue{value.getTable().getCell(0, 0), value.getType()};
    }
    discoveryNode.inputs.set(inputName, input);
  }

  for (size_t i = 0; i < mappings.count(); ++i) {
    ImplWEJobNodeMapping* mapping = mappings.getAt(i);
    if (!mapping) continue;
    if (mapping->type == WE_VAR_TABLE) {
      KobString tableName;
      if (!createWorkTableFromColumns(mapping->columns, ctx, job->workTableManager, tableName)) return false;
      temporaryTables.push_back(tableName);
      discoveryNode.inputs.set(mapping->target, NamedValue{tableName, WE_VAR_TABLE});
      continue;
    }
    // A source that has no value yet (no run, or not reached) is simply not an input.
    KobString value;
    int valueType = 0;
    if (execution && execution->resolveVariable(&scratch, mapping->source, value, &valueType, 0)) {
      discoveryNode.inputs.set(mapping->target, NamedValue{value, mapping->type});
    } else if (ctx) {
      ctx->clear();
    }
  }

  discoveryNode.jobInputs = job->jobInputs;
  return true;
}

void WEJobNodeImpl::releaseTemporaryInputs() {
  KoWorkTableManager* manager = job ? job->workTableManager : nullptr;
  for (const KobString& table : temporaryTables) {
    KobString error;
    if (manager) manager->dropTable(table, error);
  }
  temporaryTables.clear();
}

void WEJobNodeImpl::dropDiscoveryObjects() {
  dropCurrentDiscovery(this);
  for (auto& [id, discovery] : discoveryCache) {
    if (discovery) discovery->release();
  }
  discoveryCache.clear();
}
