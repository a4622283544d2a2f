// The engine's side of the node host (kowf-nodehost): the plugins registered through the
// same registrar as in the engine, a node's input sources resolved here, the parent's
// work tables opened from WTMGR_DIRS and WTMGR_KEY, and a WPExecNode that forwards every
// report of the node object to the parent.
//
// Threads. load and run come one at a time (on either of the host's two threads), cancel
// and status on the thread that reads the channel meanwhile; nodeMutex keeps the node
// object alive while those use it.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <flowcommon.h>
#include <flowrunner.h>
#include <kocore.h>
#include <kotables.h>
#include <kowf/log.h>
#include <kowf/multi_container.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_wt_cursor.h"
#include "pluginregister.h"

namespace {

constexpr const char* kSource = "remote_node_host";
constexpr int kMsgUnknownMacro = 1619;
constexpr int kMsgNoCursorMemory = 1512;
constexpr int kLineUnknownMacro = 120;
constexpr int kLineCursorMemory = 140;
constexpr const char* kVarPluginLoaded = "__PLUGIN_LOADED";
constexpr const char* kVarErrorMsg = "__ERRORMSG";
constexpr const char* kTextNoObject = "The node type '%s' gave no node object";

struct HostVariable {
  KobString value;
  int type = 0;
  bool isPublic = true;
  bool isMetric = false;
};

struct HostInput {
  KobString name;
  KobString value;
  int type = 0;
};

ResidentCursor* makeCursor(std::initializer_list<const char*> columns) {
  ResidentCursor* cursor = createResidentCursor();
  if (!cursor) return nullptr;
  for (const char* column : columns) cursor->addColumn(KobString(column));
  return cursor;
}

// An event made in the node host: its data are gathered here and sent when it is raised.
class HostEvent final : public WEEventMake {
 public:
  HostEvent(KobString name, NodeHostReporter* reporter) : name_(std::move(name)), reporter_(reporter) {}
  void setData(const KobString& key, const KobString& value) override {
    for (auto& pair : data_) {
      if (pair.first == key) {
        pair.second = value;
        return;
      }
    }
    data_.emplace_back(key, value);
  }
  void post() override {
    if (reporter_) reporter_->event(name_, data_);
    delete this;
  }

 private:
  ~HostEvent() = default;
  KobString name_;
  NodeHostReporter* reporter_;
  std::vector<std::pair<KobString, KobString>> data_;
};

// What the node object sees of its run in the node host.
class HostExecNode final : public WPExecNode {
 public:
  ~HostExecNode() {
    if (manager_) manager_->release();
  }

  // The parent's load: names, job inputs, inputs resolved here, variables seeded.
  bool prepare(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error);
  void resetCancel() { cancelled_ = false; }
  void cancel() { cancelled_ = true; }
  KobString errorText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  KobString getName() override { return name_; }
  KobString getType() override { return type_; }
  WECursor* getInputsCursor() override {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE"});
    if (!cursor) return nullptr;
    for (const HostInput& input : inputs_) {
      const int row = cursor->addRow();
      cursor->setCell(0, row, input.name);
      cursor->setCell(1, row, input.value);
      cursor->setCell(2, row, variableTypeToString(input.type));
    }
    return cursor;
  }
  KobString getInput(const KobString& name, int* type) override {
    for (const HostInput& input : inputs_) {
      if (input.name.compare(name, false) != 0) continue;
      if (type) *type = input.type == WE_VAR_STRINGNORESOLVE ? WE_VAR_STRING : input.type;
      return input.value;
    }
    return KobString("");
  }
  KoWorkTableManager* getWorkTableManager() override { return manager_; }
  WECursor* openWorkTableCursor(const KobString& table, int64_t id) override {
    auto* cursor = new (std::nothrow) ImplWTCursor();
    if (!cursor) {
      setErrorMessage(catalogMessage(kSource, kMsgNoCursorMemory, kLineCursorMemory, {}));
      return nullptr;
    }
    if (!manager_ || !cursor->open(manager_, table, id)) {
      setErrorMessage(manager_ ? cursor->getErrorText() : KobString("the node host has no work tables"));
      cursor->release();
      return nullptr;
    }
    return cursor;
  }
  WECursor* getVariablesCursor() override {
    ResidentCursor* cursor = makeCursor({"NAME", "VALUE", "TYPE", "METRIC", "PUBLIC"});
    if (!cursor) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < variables_.count(); ++i) {
      KobString name;
      const HostVariable& variable = variables_.getAt(i, &name);
      const int row = cursor->addRow();
      cursor->setCell(0, row, name);
      cursor->setCell(1, row, variable.value);
      cursor->setCell(2, row, variableTypeToString(variable.type));
      cursor->setCell(3, row, KobString(variable.isMetric ? "TRUE" : "FALSE"));
      cursor->setCell(4, row, KobString(variable.isPublic ? "TRUE" : "FALSE"));
    }
    return cursor;
  }
  KobString getVariable(const KobString& name, int* type, bool* isPublic) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const HostVariable* variable = variables_.find(name);
    if (!variable) return KobString("");
    if (type) *type = variable->type;
    if (isPublic) *isPublic = variable->isPublic;
    return variable->value;
  }
  void setVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      variables_.set(name, HostVariable{value, type, isPublic, metric});
    }
    if (reporter_) reporter_->variable(name, value, type, isPublic, metric);
  }
  void clearVariables(bool /*keepStart*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    variables_.clear();
  }
  bool checkPoint() override {
    if (reporter_) reporter_->checkPoint();
    return true;
  }
  void setCompletion(bool success, int childSlot) override {
    if (reporter_) reporter_->completion(success ? 4 : 3, childSlot);
  }
  void setErrorMessage(const KobString& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = text;
    }
    if (reporter_) reporter_->variable(KobString(kVarErrorMsg), text, WE_VAR_STRING, true, false);
  }
  void setStatus(const KobString& key, const KobString& value) override {
    if (reporter_) reporter_->status(key, value);
  }
  bool isCancelled() override { return cancelled_.load(); }
  WEEventMake* createEvent(const KobString& name) override { return new (std::nothrow) HostEvent(name, reporter_); }
  KobString getJobInput(const KobString& name) override {
    const KobString* value = jobInputs_.find(name);
    return value ? *value : KobString("");
  }

 private:
  bool openWorkTables(KobString& error);
  bool resolveInput(const std::vector<KobString>& row, HostInput& input, KobString& error);

  // Written by prepare before the run, read during it ---------------------------------
  KobString name_;
  KobString type_;
  NodeHostReporter* reporter_ = nullptr;
  multi_container<KobString, KobString> jobInputs_;
  multi_container<KobString, KobString> builtIns_;  // from the REPOSITORY job input
  std::vector<HostInput> inputs_;
  KoWorkTableManager* manager_ = nullptr;  // owned
  KobString managerKey_;
  KobString managerFolder_;

  // Atomic; set by cancel on the reading thread --------------------------------------
  std::atomic<bool> cancelled_{false};

  // Guarded by mutex_: the node object may report from threads of its own -------------
  std::mutex mutex_;
  multi_container<KobString, HostVariable> variables_;
  KobString error_{""};
};

bool HostExecNode::prepare(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error) {
  name_ = request.nodeName;
  type_ = request.nodeType;
  reporter_ = reporter;
  jobInputs_.clear();
  builtIns_.clear();
  for (const auto& [name, value] : request.jobInputs) {
    jobInputs_.set(name, value);
    if (name.compare("REPOSITORY", false) == 0) addRepositoryBuiltIns(value, builtIns_);
  }
  if (!openWorkTables(error)) return false;
  inputs_.clear();
  for (const auto& row : request.inputs) {
    HostInput input;
    if (!resolveInput(row, input, error)) return false;
    inputs_.push_back(std::move(input));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  variables_.clear();
  error_ = KobString("");
  for (const auto& row : request.variables) {
    const bool metric = row[3].compare("TRUE", false) == 0;
    variables_.set(row[0], HostVariable{row[1], static_cast<int>(stringToVariableType(row[2])), true, metric});
  }
  return true;
}

bool HostExecNode::openWorkTables(KobString& error) {
  const KobString* key = jobInputs_.find(KobString("WTMGR_KEY"));
  const KobString* folder = jobInputs_.find(KobString("WTMGR_DIRS"));
  if (!key || key->isEmpty()) {
    if (manager_) manager_->release();
    manager_ = nullptr;
    return true;
  }
  const KobString wantedFolder = folder ? *folder : KobString("");
  if (manager_ && managerKey_ == *key && managerFolder_ == wantedFolder) return true;
  if (manager_) manager_->release();
  manager_ = kowtCreateManager(*key, wantedFolder, &error);
  if (!manager_) return false;
  managerKey_ = *key;
  managerFolder_ = wantedFolder;
  return true;
}

bool HostExecNode::resolveInput(const std::vector<KobString>& row, HostInput& input, KobString& error) {
  input.name = row[0];
  const KobString& typeText = row[2];
  const bool nullMacro = row[3].compare("TRUE", false) == 0;
  if (typeText.compare("STRINGNORESOLVE", false) == 0) {
    input.type = WE_VAR_STRINGNORESOLVE;
    input.value = row[1];
    return true;
  }
  if (typeText.compare("STRING", false) != 0) {
    // Tables travel as their names and are not expanded.
    input.type = WE_VAR_TABLE;
    input.value = row[1];
    return true;
  }
  input.type = WE_VAR_STRING;
  WECallCtx ctx;
  auto lookup = [&](const KobString& name, KobString& value) {
    if (findMacroValue(builtIns_, name, nullMacro, value)) return true;
    ctx.setError(catalogMessage(kSource, kMsgUnknownMacro, kLineUnknownMacro, {name}));
    return false;
  };
  if (!expandMacroText(&ctx, row[1], lookup, input.value)) {
    error = ctx.getErrorText();
    return false;
  }
  return true;
}

// The engine's node host: one node object at a time, kept between runs while it is
// reusable.
class EngineNodeHost final : public NodeHostBackend {
 public:
  ~EngineNodeHost() { dropNode(); }

  bool load(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error) override;
  void run() override;
  void cancel() override {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    context_.cancel();
    if (node_) node_->cancel();
  }
  bool status(std::vector<std::pair<KobString, KobString>>& rows) override {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    if (!node_) return false;
    WECursor* cursor = node_->getStatus(false);
    if (!cursor) return true;
    while (cursor->next() == 1) rows.emplace_back(cursor->getValue(0), cursor->getValue(1));
    cursor->release();
    return true;
  }

 private:
  void dropNode() {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    if (node_) node_->release();
    node_ = nullptr;
    spent_ = false;
  }
  bool spent() {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    return spent_;
  }

  // Used by load and run only, which never overlap ------------------------------------
  PluginRegistrar registrar_;  // destroyed last: it unloads the plugin libraries
  bool registered_ = false;
  HostExecNode context_;
  NodeHostReporter* reporter_ = nullptr;

  // Guarded by nodeMutex_: written by load and run, used by cancel and status ---------
  std::mutex nodeMutex_;
  WPNode* node_ = nullptr;  // owned
  bool spent_ = false;      // not reusable: it served its one run
};

bool EngineNodeHost::load(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error) {
  try {
    if (!registered_) {
      if (!registrar_.registerPlugins(error)) return false;
      registered_ = true;
    }
    reporter_ = reporter;
    context_.resetCancel();
    if (!context_.prepare(request, reporter, error)) return false;
    WPNode* kept = nullptr;
    {
      std::lock_guard<std::mutex> lock(nodeMutex_);
      kept = node_;
    }
    // Only a clean 0 keeps the object; anything else (a spent one too) makes a new one.
    if (kept && request.reinit && !spent() && kept->reinit() == 0) return true;
    dropNode();
    WPNode* object = registrar_.createNode(request.nodeType, &error);
    if (!object) {
      if (error.isEmpty()) error = kobStringFormat(kTextNoObject, request.nodeType.c_str());
      return false;
    }
    if (!object->init(&context_)) {
      error = context_.errorText();
      if (error.isEmpty())
        error = kobStringFormat("The node object of type '%s' failed to initialise", request.nodeType.c_str());
      object->release();
      return false;
    }
    std::lock_guard<std::mutex> lock(nodeMutex_);
    node_ = object;
    return true;
  } catch (...) {
    WECallCtx reason;
    reportCurrentException(&reason);
    error = reason.getErrorText();
    return false;
  }
}

void EngineNodeHost::run() {
  WPNode* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    object = node_;
  }
  if (!object) {
    context_.setErrorMessage(KobString("the node host has no node loaded"));
    context_.setCompletion(false, 0);
    return;
  }
  bool reusable = false;
  try {
    object->execute();
    reusable = object->isReusable();
  } catch (...) {
    WECallCtx reason;
    reportCurrentException(&reason);
    context_.setErrorMessage(reason.getErrorText());
    context_.setCompletion(false, 0);
  }
  if (reporter_)
    reporter_->variable(KobString(kVarPluginLoaded), KobString(reusable ? "1" : "0"), WE_VAR_STRING, true, false);
  // Released at the next load (or at the end): its status is still read after the run.
  if (!reusable) {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    spent_ = true;
  }
}

}  // namespace

// kowf-nodehost's main: serves the parent on the channel descriptor it was given.
extern "C" KO_API int kowfNodeHostMain(int /*argc*/, char** /*argv*/) {
  try {
    EngineNodeHost host;
    return nodeHostServe(kNodeHostChannelFd, &host);
  } catch (...) {
    return 1;
  }
}
