// The discovery object of the sub-job node "JOB": its tables come from the variable
// definitions of the job that the node's FILENAME names, loaded anew for every fill and
// released again. The reference is resolved exactly as the node resolves it, so that what
// is described is what runs.
#include <map>
#include <new>

#include <flowcommon.h>
#include <kocore.h>
#include <kowf/we_jobvars.h>
#include <kowf/wp_discovery.h>
#include <kowf/wp_plugin.h>

#include "builtin_types.h"
#include "catalog.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "plugin_wfjob.h"

namespace {

using namespace wfjob;

constexpr const char* kSource = "plugin_wfjob_discovery";
constexpr int kMsgNoTable = 1586;             // inputs: no TABLE parameter
constexpr int kMsgNoInputDefinition = 1587;   // {1} name
constexpr int kMsgWrongScope = 1588;          // {1} name
constexpr int kMsgNoOutputTable = 1589;       // outputs: no TABLE parameter
constexpr int kMsgNoOutputDefinition = 1590;  // {1} name
constexpr int kMsgNoValidation = 1397;

constexpr const char* kTextNoEngine = "the sub-job discovery was given no engine";
constexpr const char* kTextNoMemory = "out of memory while describing a sub-job node";
constexpr const char* kTextNotOpen = "no discovery table is selected";
constexpr const char* kParameterTable = "TABLE";
constexpr const char* kInputFolder = "ZEL_FOLDER_PATH";

// The order of names fixes the column numbers that addRow and setCell use later, so a new column
// belongs at the end unless every row of that table is changed with it.
void addColumns(WPDiscoveryCursor* table, std::initializer_list<const char*> names) {
  for (const char* name : names) table->addColumn(KobString(name));
}

// Cells go into columns 0, 1, 2 and on, in the order given, so the list must follow the order
// passed to addColumns. A negative row number from the cursor counts as failure; the false result
// then comes without an errorText.
bool addRow(WPDiscoveryCursor* table, std::initializer_list<KobString> cells) {
  const int row = table->addRow();
  if (row < 0) return false;
  int column = 0;
  for (const KobString& cell : cells) table->setCell(column++, row, cell);
  return true;
}

// The referenced job for one fill, released on every way out.
class LoadedJob {
 public:
  LoadedJob() = default;
  // The pointer is still null when load was refused or the engine gave no job, hence the test.
  ~LoadedJob() {
    if (job_) job_->release();
  }
  // A copy would release the same reference a second time.
  LoadedJob(const LoadedJob&) = delete;
  LoadedJob& operator=(const LoadedJob&) = delete;
  // Takes over the caller's reference. A job held before is not released here, so each LoadedJob
  // is filled once, as load does.
  void reset(WEJob* job) { job_ = job; }
  WEJob* get() const { return job_; }

 private:
  WEJob* job_ = nullptr;
};

// Declared ahead because the entry's callback takes a pointer to the class, while the class in
// turn holds a list of entries.
class WPNWfjobDisc;

// One table of the list: its fill callback and the discovery id it answers.
struct SubJobTableEntry {
  bool (*fill)(WPDiscoveryCursor* table, WPNWfjobDisc* self);
  const char* id;
};

// open selects an entry of kTables and fillTable runs its callback; in between, getRequirements
// tells what is still to be supplied and setParameter supplies it. The engine has to arrive
// through setObject before any fill that loads a job. Failures leave their text in errorText for
// getErrorText.
class WPNWfjobDisc final : public WPDiscovery {
 public:
  // ---- WPDiscovery, in slot order
  KobString getErrorText() override { return errorText; }
  // Gives 1 when the id is one of kTables, 2 when it is not, and 0 with errorText set on an
  // exception. handled is written only in the first case, so the caller has to initialise it.
  int open(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) override;
  // Only the parameters go; the selected table, the node and the engine stay as they are.
  void reset() override { parameters.clear(); }
  bool getRequirements(WPDiscoveryCursor* table) override;
  void setParameter(const KobString& name, const KobString& value) override {
    try {
      parameters[name] = value;
    } catch (...) {
      errorText = KobString(kTextNoMemory);
    }
  }
  bool fillTable(WPDiscoveryCursor* table) override {
    if (!table) return false;
    // selected is null before the first open and after an open with an unknown id.
    if (!selected || !selected->fill) {
      errorText = KobString(kTextNotOpen);
      return false;
    }
    try {
      // Strings and messages made during a fill may throw. The exception ends here instead of
      // crossing the interface, and unwinding releases a job held by a LoadedJob.
      return selected->fill(table, this);
    } catch (...) {
      errorText = KobString(kTextNoMemory);
      return false;
    }
  }
  void release() override { delete this; }
  void setObject(const KobString& name, void* object) override {
    if (name.compare(kEngineObject, true) == 0) {
      // The object must be passed in as a WEEngine pointer: a cast from void* does not adjust the
      // address, so it first goes back to that type and only then down to the implementation.
      engine = object ? static_cast<WEEngineImpl*>(static_cast<WEEngine*>(object)) : nullptr;
    }
  }
  bool isReusable() override { return false; }

  static WPDiscovery* create() { return new (std::nothrow) WPNWfjobDisc(); }

  static bool fillInputs(WPDiscoveryCursor* table, WPNWfjobDisc* self);
  static bool fillOutputs(WPDiscoveryCursor* table, WPNWfjobDisc* self);
  static bool fillInputsTable(WPDiscoveryCursor* table, WPNWfjobDisc* self) {
    return self->fillColumnsTable(table, true);
  }
  static bool fillOutputsTable(WPDiscoveryCursor* table, WPNWfjobDisc* self) {
    return self->fillColumnsTable(table, false);
  }
  static bool fillValidate(WPDiscoveryCursor* table, WPNWfjobDisc* self);
  static bool fillLineage(WPDiscoveryCursor* table, WPNWfjobDisc* self);

 private:
  WPNWfjobDisc() = default;
  ~WPNWfjobDisc() = default;

  KobString input(const char* name) const { return node ? node->getInput(KobString(name), nullptr) : KobString(); }
  KobString jobInput(const char* name) const { return node ? node->getJobInput(KobString(name)) : KobString(); }
  // The job file of the node's reference; null when it names none. False with errorText
  // set when the reference is refused.
  bool resolve(KobString& file) {
    KobString error;
    // These are the same three inputs that WPNWfjob::start passes; a change on one side must be
    // made on the other, or the tables describe a different job from the one that runs.
    if (resolveSubJobFile(input(kInputFileName), jobInput(kJobInputRepository), jobInput(kJobInputJobPath), file,
                          error)) {
      return true;
    }
    errorText = error;
    return false;
  }
  // False with errorText set when the job cannot be loaded.
  bool load(const KobString& file, LoadedJob& loaded) {
    if (!engine) {
      errorText = KobString(kTextNoEngine);
      return false;
    }
    loaded.reset(engine->loadJobFile(file, nullptr));
    if (loaded.get()) return true;
    errorText = engine->getErrorText();
    return false;
  }
  bool fillColumnsTable(WPDiscoveryCursor* table, bool inputs);

  // Used by one thread at a time -----------------------------------------------------------
  KobString errorText;
  WPDiscoveryNode* node = nullptr;  // given to open; not owned
  KobString tableId;
  // Points into the static kTables; null means that no table is open.
  const SubJobTableEntry* selected = nullptr;
  std::map<KobString, KobString> parameters;
  WEEngineImpl* engine = nullptr;  // not owned

  static const SubJobTableEntry kTables[];
};

// open stops at the entry whose fill is null, so new tables go before it.
const SubJobTableEntry WPNWfjobDisc::kTables[] = {
    {&WPNWfjobDisc::fillInputs, "__INPUTS"},
    {&WPNWfjobDisc::fillOutputs, "__OUTPUTS"},
    {&WPNWfjobDisc::fillInputsTable, "__INPUTS_TABLE"},
    {&WPNWfjobDisc::fillOutputsTable, "__OUTPUTS_TABLE"},
    {&WPNWfjobDisc::fillValidate, "__VALIDATE"},
    {&WPNWfjobDisc::fillLineage, "__LINEAGE"},
    {nullptr, nullptr},
};

int WPNWfjobDisc::open(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) {
  try {
    node = discoveryNode;
    tableId = id;
    for (const SubJobTableEntry* entry = kTables; entry->fill; ++entry) {
      if (id.compare(entry->id, true) != 0) continue;
      selected = entry;
      if (handled) *handled = true;
      return 1;
    }
    // Drops an earlier selection, so that a later fillTable is refused rather than filling the
    // table opened before.
    selected = nullptr;
    return 2;
  } catch (...) {
    errorText = KobString(kTextNoMemory);
    return 0;
  }
}

// Lists only what is still lacking. For "__INPUTS_TABLE" with neither FILENAME nor TABLE given,
// that is two rows; once both are given, the table has its columns and no row.
bool WPNWfjobDisc::getRequirements(WPDiscoveryCursor* table) {
  if (!table) return false;
  try {
    addColumns(table, {"Name", "Scope", "Type", "Description"});
    // A refused reference is reported by the tables, not here.
    KobString file;
    // The raw text stands in for a refused reference, so a name that was given is not asked for
    // again as if it were absent.
    if (!resolve(file)) file = input(kInputFileName);
    if (file.isEmpty() && !addRow(table, {"FILENAME", "INPUT", "STRING", "Name of job"})) return false;
    const bool columnsTable =
        tableId.compare("__INPUTS_TABLE", true) == 0 || tableId.compare("__OUTPUTS_TABLE", true) == 0;
    // Presence counts, not content: a TABLE set to an empty text is not asked for again.
    if (columnsTable && parameters.count(KobString(kParameterTable)) == 0 &&
        !addRow(table, {"TABLE", "PARAM", "STRING", "Name of table to discover"})) {
      return false;
    }
    return true;
  } catch (...) {
    errorText = KobString(kTextNoMemory);
    return false;
  }
}

// The node's own two inputs come first and need no job, so a node without a reference still gets
// them. A job whose definitions have scopes 1, 2 and 1 gives four rows: these two and its two
// inputs.
bool WPNWfjobDisc::fillInputs(WPDiscoveryCursor* table, WPNWfjobDisc* self) {
  addColumns(table, {"Name", "Type", "Description", "Needs Encoding"});
  if (!addRow(table, {"FILENAME", "STRING", "Job name", "FALSE"}) ||
      !addRow(table, {kInputFolder, "STRING", "ZEL folder path of job", "FALSE"})) {
    return false;
  }
  KobString file;
  if (!self->resolve(file)) return false;
  if (file.isNull()) return true;
  // Declared outside the loop because the definitions are read from the job while this reference
  // is held.
  LoadedJob job;
  if (!self->load(file, job)) return false;
  WECallCtx ctx;
  int count = 0;
  job.get()->getVariableDefinitionCount(&ctx, &count);
  for (int i = 0; i < count; ++i) {
    WEJobVariableDefinition* definition = job.get()->getVariableDefinitionAt(&ctx, i);
    if (!definition || definition->getScope() != kScopeInput) continue;
    if (!addRow(table,
                {definition->getName(), variableTypeToString(definition->getType()), "Job input parameter", "FALSE"})) {
      return false;
    }
  }
  return true;
}

bool WPNWfjobDisc::fillOutputs(WPDiscoveryCursor* table, WPNWfjobDisc* self) {
  addColumns(table, {"Name", "Type", "Description", "Needs Encoding"});
  KobString file;
  if (!self->resolve(file)) return false;
  if (file.isNull()) return true;
  LoadedJob job;
  if (!self->load(file, job)) return false;
  // No definition of the job stands behind this row: the node sets JOBID itself before the sub-run
  // starts.
  if (!addRow(table, {"JOBID", "STRING", "Job indentifier", "FALSE"})) return false;
  WECallCtx ctx;
  int count = 0;
  job.get()->getVariableDefinitionCount(&ctx, &count);
  for (int i = 0; i < count; ++i) {
    WEJobVariableDefinition* definition = job.get()->getVariableDefinitionAt(&ctx, i);
    if (!definition) continue;
    const int scope = definition->getScope();
    // The same two scopes that copyOutputs takes back; a metric differs only in its description.
    if (scope != kScopeOutput && scope != kScopeMetric) continue;
    if (!addRow(table, {definition->getName(), variableTypeToString(definition->getType()),
                        scope == kScopeOutput ? "Job output parameter" : "Job output parameter (metric)", "FALSE"})) {
      return false;
    }
  }
  return true;
}

// Describes the columns of one table variable, named by the TABLE parameter. The file and the
// parameter are checked before the column is added, so those failures leave the table untouched.
bool WPNWfjobDisc::fillColumnsTable(WPDiscoveryCursor* table, bool inputs) {
  KobString file;
  if (!resolve(file)) return false;
  // An error here, unlike in fillInputs and fillOutputs: without a job there is no variable whose
  // columns could be listed.
  if (file.isNull()) {
    errorText = catalogMessage(kSource, kMsgNoJobFile, inputs ? 256 : 399);
    return false;
  }
  auto parameter = parameters.find(KobString(kParameterTable));
  if (parameter == parameters.end()) {
    errorText = inputs ? catalogMessage(kSource, kMsgNoTable, 261) : catalogMessage(kSource, kMsgNoOutputTable, 404);
    return false;
  }
  addColumns(table, {"Column Name"});
  const KobString name = parameter->second;
  LoadedJob job;
  if (!load(file, job)) return false;
  WECallCtx ctx;
  WEJobVariableDefinition* definition = job.get()->getVariableDefinition(&ctx, name);
  if (!definition) {
    errorText = inputs ? catalogMessage(kSource, kMsgNoInputDefinition, 281, {name})
                       : catalogMessage(kSource, kMsgNoOutputDefinition, 424, {name});
    return false;
  }
  const int scope = definition->getScope();
  // Scope 3, a metric, fits the outputs table but not the inputs table, where it gives
  // kMsgWrongScope.
  const bool fits = inputs ? scope == kScopeInput : (scope == kScopeOutput || scope == kScopeMetric);
  if (!fits) {
    errorText = catalogMessage(kSource, kMsgWrongScope, inputs ? 288 : 431, {name});
    return false;
  }
  // A definition without columns gives a table with no rows, which is still success.
  for (int i = 0; i < definition->getColumnCount(); ++i) {
    if (!addRow(table, {definition->getColumn(i)})) return false;
  }
  return true;
}

// The id stays in kTables so that open accepts it; the fill then fails with a message of its own
// instead of the not-open text.
bool WPNWfjobDisc::fillValidate(WPDiscoveryCursor* /*table*/, WPNWfjobDisc* self) {
  self->errorText = catalogMessage(kSource, kMsgNoValidation, 447);
  return false;
}

// Works from the node's inputs as written, without resolving or loading, so it needs no engine and
// also describes a reference that would be refused.
bool WPNWfjobDisc::fillLineage(WPDiscoveryCursor* table, WPNWfjobDisc* self) {
  addColumns(table, {"Lineage type", "Param 1", "Param 2", "Param 3", "Param 4", "Param 5"});
  const int row = table->addRow();
  if (row < 0) return false;
  const KobString folder = self->input(kInputFolder);
  const KobString file = self->input(kInputFileName);
  // The file's place depends on the folder. File "a" in folder "/x" gives ZELFILE, "", a, /x, "",
  // ""; without a folder the row is FILE, a, and the other four cells are not set.
  if (!folder.isEmpty()) {
    const KobString cells[] = {KobString("ZELFILE"), KobString(""), file, folder, KobString(""), KobString("")};
    for (int i = 0; i < 6; ++i) table->setCell(i, row, cells[i]);
  } else {
    table->setCell(0, row, KobString("FILE"));
    table->setCell(1, row, file);
  }
  return true;
}

}  // namespace

WPDiscovery* createSubJobDiscovery() { return WPNWfjobDisc::create(); }
