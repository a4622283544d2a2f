#pragma once
// The state file of a run: an SQLite database in a folder of its own, beside the run's work
// tables, written while the run goes on and read when it is resumed, inspected or cloned.
//
// Results of the int operations: 0 done; 1 failed (text in lastError and, when the caller
// gives one, in its error text); 2 already there; -1 not found.
//
// Threads: the locked entry points (row operations) take `lock` for one operation each and
// may be called from any thread; open, create, cloneState, remove, the getters and the
// destructor take no lock (they run before the object is shared or after its last use).
// The state lock is the innermost lock of the engine: nothing is called out of this object
// while it is held.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <kocore.h>
#include <kosync.h>

class KoWorkTableManager;
class SqliteDatabase;
class SqliteResultSet;
class SqliteStatement;

// One node value, stamp or state row of an instance (wfs_keyval).
struct StateKeyRow {
  KobString runName;
  KobString nodeName;
  int instance = 0;
  KobString key;
  KobString value;
  int valueType = 0;
  int useType = 0;  // 0 variable, 1 public variable, 2 resolved input, 3 state or stamp
  int metric = 0;
  int stampNumber = -1;  // -1: the current run; else the stamp that closed the row's run
  int64_t time = 0;
};

// One node value handed to WorkflowState::putKeys; the texts stay the caller's and must
// outlive the call.
struct StateKeyValue {
  const KobString* key;
  const KobString* value;
  int valueType;
  int useType;
  bool metric;
};

// One execution pointer (wfs_exeptr).
struct StateExecPtrRow {
  KobString runName;
  KobString nodeName;
  int instance = 0;
  KobString containerName;
  int containerInstance = 0;
  int state = 0;
  int moveType = 0;
  int childMoveType = 0;
  int64_t time = 0;
};

// One event (wfs_event).
struct StateEventRow {
  KobString runName;
  int64_t eventId = 0;
  KobString nodeName;
  int instance = 0;
  KobString nodeType;
  KobString name;
  KobString data;
  int64_t time = 0;
};

// The node values one instance holds (wfs_keyval), counted.
struct StateInstanceRow {
  KobString runName;
  KobString nodeName;
  int instance = 0;
  int64_t rows = 0;
};

// One job-level variable (wfs_jobvars); the value of "__WFS_JOB__" is its document.
struct StateJobVarRow {
  KobString runName;
  KobString key;
  KobString value;
  int valueType = 0;
  int64_t time = 0;
};

class WorkflowState {
 public:
  // Modes of a state file (the "mode" row).
  static constexpr int kModeFull = 0;
  static constexpr int kModeLast = 1;
  static constexpr int kModeStats = 2;
  static constexpr int kStatementCount = 20;

  WorkflowState();
  // Virtual only so that tests can watch the execution pointers the contexts write.
  virtual ~WorkflowState();
  WorkflowState(const WorkflowState&) = delete;
  WorkflowState& operator=(const WorkflowState&) = delete;

  // ---- Life cycle (wf_state.cpp)

  // Opens an existing state file; with expectedJobId, a file of another job is refused.
  int open(KobString* error, const KobString& path, const KobString* expectedJobId);
  // Makes "<base>/<YYYYMMDD-HH.MM>_<name>_<unique>/<jobId>.wfs". Unless keepSharedOutputPath,
  // BASE/SHARED_OUTPUT_PATH becomes the new folder. The file is on storage before it is put
  // in place, unless syncLater: then the first group commit (flushGroup) puts it there, and
  // the file is opened again only by its first use that needs it (job-level values written
  // before then wait for it), so that a run's thread, not the host's, pays for both.
  int create(const KobString& jobId, const KobString& description, const KobString& baseFolder, const KobString& name,
             int mode, const KobString& repository, bool keepSharedOutputPath, KobString* error,
             bool syncLater = false);
  // A copy of this state in a new folder, owned by the caller; null on failure (text in error,
  // which must be given).
  WorkflowState* cloneState(const KobString& baseFolder, const KobString& name, const KobString& description, int mode,
                            const KobString& repository, KobString* error);
  // Closes the state and deletes the run's own files and then its folder when empty.
  int remove(KobString* error);

  KobString getStateId() const;
  KobString getRepository() const;
  KobString getPath() const;
  KobString getJobId() const;
  int getMode() const;
  KobString getErrorText() const;

  // Recording is suspended while a restore replays the file (counted, never below 0).
  void suspendRecording();
  void resumeRecording();
  bool isRecordingSuspended() const;

  // Holds the state lock and one transaction for a step whose rows belong together (a
  // checkpoint's variables, a restore's reads). Row operations called meanwhile on this
  // thread join it. Take it only where no other lock is taken inside.
  class Batch {
   public:
    explicit Batch(WorkflowState* state);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    WorkflowState* state_;
    bool began_ = false;  // this batch owns its transaction (not inside a group)
  };

  // Group commit for a run: while a group is open, every row operation (and every Batch)
  // joins one transaction, committed by flushGroup: the run loop at the end of a pass once
  // the group is 100 ms old, and at the end of the run, so rows reach the file within about
  // a second. One commit per interval instead of one per row; a crash loses at most the
  // open group's rows, and the file always holds whole passes. reopen: a new group begins.
  void openGroup();
  // False when the commit failed (the group's rows are lost; the text in error).
  bool flushGroup(bool reopen, KobString* error);

  // The COMMIT that ends a group or a Batch (false with the text); test access replaces it
  // to make a commit fail.
  static bool commitDatabase(SqliteDatabase* database, KobString* error);
  bool (*commitTransaction)(SqliteDatabase* database, KobString* error) = &WorkflowState::commitDatabase;

  // ---- Locked row operations (wf_state_records.cpp); suspended ones write nothing and give 0

  int putKey(KobString* error, const KobString& runName, const KobString& nodeName, int instance, const KobString& key,
             const KobString& value, int valueType, int useType, bool metric);
  int setComplete(KobString* error, const KobString& runName, const KobString& nodeName, int instance, bool success);
  // Node values of one instance written in one step (one lock, the appends in few
  // statements), in the order given, each as putKey writes it; with stamp, the instance's
  // completion stamp (success: *stamp) follows them as setComplete writes it.
  int putKeys(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
              const StateKeyValue* values, size_t count, const bool* stamp);
  virtual int addExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                         const KobString& containerName, int containerInstance, int state, int moveType,
                         int childMoveType);
  virtual int moveExecPtr(KobString* error, const KobString& runName, const KobString& oldNodeName, int oldInstance,
                          const KobString& newNodeName, int newInstance);
  virtual int deleteExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance);
  // Not silenced by suspension.
  virtual int updateExecPtrState(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                                 int state, int moveType, int childMoveType);
  int addEvent(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
               const KobString& nodeType, const KobString& name, const KobString& data, int64_t eventId);
  int putJobVar(KobString* error, const KobString& runName, const KobString& jobId, const KobString& key,
                const KobString& value, int valueType);
  int getJobVar(KobString* error, const KobString& runName, const KobString& key, KobString& value, int* valueType);
  int loadJobVars(KobString* error, const KobString& runName, std::vector<StateJobVarRow>& rows);

  // ---- Unlocked readers for a restore, which holds the lock (or a Batch) around each call

  int getMaxStartedInstance(const KobString& runName, const KobString& nodeName, int& instance);
  int loadNodeKeys(const KobString& runName, const KobString& nodeName, int instance, std::vector<StateKeyRow>& rows,
                   int& stampNumber);
  int findLatestStamp(const KobString& runName, const KobString& nodeName, int instance, int* count, int64_t* newestId,
                      int* newestSuccess);
  int loadExecPtrs(const KobString& runName, std::vector<StateExecPtrRow>& rows);
  // Every instance of the run that holds node values, with the number it holds.
  int loadInstanceRows(const KobString& runName, std::vector<StateInstanceRow>& rows);
  int loadEvents(const KobString& runName, std::vector<StateEventRow>& rows);
  int readJobVar(const KobString& runName, const KobString& key, KobString& value, int* valueType);
  int readJobVars(const KobString& runName, std::vector<StateJobVarRow>& rows);
  KoLock* getLock() const { return lock; }

 private:
  friend class Batch;

  // ---- Unlocked writers behind the entry points (wf_state_records.cpp)
  int writeKey(const KobString& runName, const KobString& nodeName, int instance, const KobString& key,
               const KobString& value, int valueType, int useType, int metric);
  int writeCompletionStamp(const KobString& runName, const KobString& nodeName, int instance, bool success);
  int writeExecPtr(const KobString& runName, const KobString& nodeName, int instance, const KobString& containerName,
                   int containerInstance, int state, int moveType, int childMoveType);
  int writeMoveExecPtr(const KobString& runName, const KobString& oldNodeName, int oldInstance,
                       const KobString& newNodeName, int newInstance);
  int writeDeleteExecPtr(const KobString& runName, const KobString& nodeName, int instance);
  int writeExecPtrState(const KobString& runName, const KobString& nodeName, int instance, int state, int moveType,
                        int childMoveType);
  int writeEvent(const KobString& runName, const KobString& nodeName, int instance, const KobString& nodeType,
                 const KobString& name, const KobString& data, int64_t eventId);
  int writeJobVar(const KobString& runName, const KobString& jobId, const KobString& key, const KobString& value,
                  int valueType);
  int findKey(const KobString& runName, const KobString& nodeName, int instance, const KobString& key, int useType,
              KobString* value, int* valueType, int64_t* rowId);
  int findStampRow(const KobString& runName, const KobString& nodeName, int instance, int stampNumber, int64_t& rowId);
  int storeJobFile(const KobString& jobId, const KobString& text, int64_t& rowId);
  int loadJobFile(int64_t rowId, KobString& text);

  // ---- Schema and helpers (wf_state.cpp)
  bool createTables();
  // All statements now (a file opened: a schema that cannot take them is refused at once),
  // or one, into statements.
  bool prepareStatements();
  bool prepareStatement(int index);
  void releaseStatements();
  int selectPrivRow(const KobString& condition, SqliteResultSet** row);
  void deleteWorkTables();
  bool makeLock(KobString* error);

  // The texts of the last failure of the statement, result set or database, into lastError;
  // each gives 1 so that `return failStatement(s);` reads as the result.
  int failStatement(SqliteStatement* statement);
  int failResult(SqliteResultSet* result);
  int failDatabase();

  // Set by open/create, cleared by remove ----------------------------------------------------
  int mode = -1;
  KobString path;
  KobString stateId;
  KobString jobId;
  KobString repository;
  SqliteDatabase* database = nullptr;                 // owned; with openLeft, set under lock
  SqliteStatement* statements[kStatementCount] = {};  // owned; prepared once per file, at need
  // Statements beyond those, each prepared on its first use and then kept with them: the
  // pointer writes by row id and the node-value inserts of 2 to kMaxInsertRows rows.
  static constexpr int kMaxInsertRows = 16;
  enum : int { kMoveExecPtrById, kExecPtrStateById, kInsertKeys, kOwnStatementCount = kInsertKeys + kMaxInsertRows };
  SqliteStatement* ownStatements[kOwnStatementCount] = {};  // owned
  KoLock* lock = nullptr;                                   // owned; recursive

  // Guarded by lock -------------------------------------------------------------------------
  KobString lastError;
  int suspendCount = 0;

  // wf_state.cpp helpers
  // Guarded by lock: Batch scopes open on this thread; the outermost owns the transaction.
  int batchDepth = 0;
  // Guarded by lock: a group transaction is open (openGroup).
  bool groupOpen = false;
  // Guarded by lock: made with syncLater and not yet synced.
  bool fileUnsynced = false;
  // Guarded by lock: made with syncLater and not opened again since its rename; a group
  // asked for meanwhile, and the job-level values written meanwhile, in their order.
  bool openLeft = false;
  bool groupWanted = false;
  struct WaitingJobVar {
    KobString runName;
    KobString jobIdOfRun;
    KobString key;
    KobString value;
    int valueType;
  };
  std::vector<WaitingJobVar> waitingJobVars;
  // Opens the file that create left closed, begins the group asked for and writes the values
  // that waited; false with lastError when the file cannot be opened or a value written (the
  // values are lost then, and an open group's commit fails). Lock held.
  bool openNow();
  // BEGIN DEFERRED of a group (lock held, database open).
  void beginGroup();
  // Journal mode WAL on the open database; false with lastError naming file otherwise.
  bool useWriteAheadLog(const KobString& file);
  bool commitGroupLocked();
  // Commits the open transaction, trying a failed COMMIT once more; when that fails too the
  // transaction is rolled back, lastError tells why and the result is false. Lock held.
  bool commitOrRollback();
  // Undoes a create that failed after making its folder: database, files and folder go.
  void abandonCreate(const KobString& folder, const KobString& filePath);
  // The rows of this state written into clone (one transaction on clone).
  bool copyRowsInto(WorkflowState* clone, KoWorkTableManager* source, KoWorkTableManager* destination,
                    KobString& error);

  // Row ids of node values kept in memory, so that a write finds its row without a query.
  // Guarded by lock. An instance's entry mirrors its rows in the file: read from the file
  // the first time the instance is written (nothing to read while the file holds no node
  // value at all), then kept by every write. Any failed write, rollback or commit drops
  // them all, and the file is read again. Looked up by views of the caller's texts
  // (KeyLess), so that a lookup copies no text.
  struct KeyLess {
    using is_transparent = void;
    using RowView = std::tuple<std::string_view, int>;
    using InstanceView = std::tuple<std::string_view, std::string_view, int>;
    static RowView view(const std::tuple<std::string, int>& key) { return {std::get<0>(key), std::get<1>(key)}; }
    static RowView view(const RowView& key) { return key; }
    static InstanceView view(const std::tuple<std::string, std::string, int>& key) {
      return {std::get<0>(key), std::get<1>(key), std::get<2>(key)};
    }
    static InstanceView view(const InstanceView& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  using RowKey = std::tuple<std::string, int>;                    // KEY, UTYPE
  using InstanceKey = std::tuple<std::string, std::string, int>;  // JLID, NID, NINST
  static constexpr int64_t kStampWaiting = -2;
  struct InstanceRows {
    int stampCount = 0;
    int64_t newestStampId = -1;                  // -1: no completion stamp; kStampWaiting
    std::map<RowKey, int64_t, KeyLess> current;  // the rows after the newest stamp, by key
    std::set<RowKey, KeyLess> earlier;           // LAST mode: keys of earlier runs in the file
    // Rows of the current run and the newest stamp still in `waiting` (their positions).
    std::map<RowKey, size_t, KeyLess> waitingRows;
    size_t waitingStamp = 0;
  };
  std::map<InstanceKey, InstanceRows, KeyLess> rowIds;
  // The entry found last: a node's start and its end each write to one instance twice.
  const InstanceKey* lastKey = nullptr;
  InstanceRows* lastRows = nullptr;
  enum class KeyRows { kUnknown, kNone, kRead };  // whether wfs_keyval held no row when first asked
  KeyRows keyRows = KeyRows::kUnknown;
  // Every execution pointer in the file by (JLID, NID, NINST), read once; valid while
  // execPtrsKnown. Guarded by lock; dropped with the row ids. A pointer is moved and its
  // state written by its row id, and a state it holds already is not written again.
  struct ExecPtr {
    int64_t id = -1;  // -1: more than one row bears the key (a damaged file): by key only
    int state = 0;
    int moveType = 0;
    int childMoveType = 0;
  };
  std::map<InstanceKey, ExecPtr, KeyLess> execPtrs;
  bool execPtrsKnown = false;
  // The pointer the file holds on the instance (null when none), without a query once
  // known; 1 when the file cannot be read.
  int findExecPtr(const KobString& runName, const KobString& nodeName, int instance, ExecPtr*& found);
  // The instance's entry, read from the file when there is none yet; null on failure.
  InstanceRows* instanceRows(const KobString& runName, const KobString& nodeName, int instance);
  // Writes the waiting rows first: only what the file holds is forgotten.
  void forgetRowIds();
  void clearKeptRows();

  // Node-value rows to append, in the order written. While a group is open they wait here
  // for its commit instead of going to the file: a later value of a key in the same run
  // replaces its waiting row, and the rows are written in order, many to a statement, when
  // the group commits and before anything reads node values; so a value that changes
  // within a run whose row still waits is written once, not inserted and updated. Without
  // a group, a write's rows are written at its end. Guarded by lock.
  struct WaitingRow {
    InstanceRows* owner;  // its kept instance (null: none); rowIds is cleared only without waiting rows
    KobString runName;
    KobString nodeName;
    int instance;
    KobString key;
    KobString value;
    bool stamp;  // a completion stamp: VAL is stampNumber
    int stampNumber;
    int valueType;
    int useType;
    int metric;
    int64_t time;
  };
  std::vector<WaitingRow> waiting;
  // Set when waiting rows could not be written outside a commit: the group then fails.
  bool waitingLost = false;
  KobString waitingLostText;
  // Writes the waiting rows (0); on failure they are lost, waitingLost is set and 1 given.
  int writeWaiting();
  // Appends a row to `waiting` (a stamp when value is null, its VAL stampNumber); rows: its
  // kept instance, or null.
  void addWaiting(const KobString& runName, const KobString& nodeName, int instance, InstanceRows* rows,
                  const KobString& key, const KobString* value, int stampNumber, int valueType, int useType, int metric,
                  int64_t now);
  // findLatestStamp without writing the waiting rows first.
  int readStamps(const KobString& runName, const KobString& nodeName, int instance, int* count, int64_t* newestId,
                 int* newestSuccess);
  // writeKey, writeCompletionStamp and putKeys: the values, then the stamp when asked for,
  // in one transaction (joining an open one).
  int writeKeys(const KobString& runName, const KobString& nodeName, int instance, const StateKeyValue* values,
                size_t count, const bool* stamp);
  // writeKeys' statements inside its transaction.
  int writeKeyRows(const KobString& runName, const KobString& nodeName, int instance, const StateKeyValue* values,
                   size_t count, const bool* stamp);
  int updateKeyRow(int64_t rowId, const KobString& value, int metric, int64_t now, bool& updated);

  // wf_state_records.cpp helpers (all called with lock held; each failure sets lastError and gives 1)
  // Binds a statement's parameters in turn; made on a null statement, it binds nothing.
  class Binder;
  // The frame of a locked entry point: the lock for one operation, nothing done while
  // recording is suspended (when silenced), out of memory as a failure, lastError copied
  // into error. The templates are defined and used in wf_state_records.cpp only.
  template <typename Operation>
  int runLocked(KobString* error, bool silenced, Operation&& operation);
  // The prepared statement `index`, prepared when first asked for; null (lastError says
  // why) when the file is not open or it cannot be prepared.
  SqliteStatement* preparedStatement(int index);
  // The own statement `index` (kMoveExecPtrById ...), prepared when first asked for; null on
  // failure. The insert of n node values is kInsertKeys + n - 1.
  SqliteStatement* ownStatement(int index);
  // A statement for one call, released by the caller; null on failure.
  SqliteStatement* prepareOnce(const KobString& sql);
  // Executes the bound statement; a null one has failed already.
  int runStatement(const Binder& bound, int* changed = nullptr);
  // The result of the bound query (buffered: all rows read at once), closed by the caller;
  // null on failure, also for a null statement.
  SqliteResultSet* runQuery(const Binder& bound, bool buffered);
  // Whether the bound query finds a row.
  int hasRow(const Binder& bound, bool& found);
  // Steps onto the first row of result: 0, or -1 when there is none.
  int firstRow(SqliteResultSet* result);
  // Appends a row per result row, filled by readRow(result, row) (0, or 1 with lastError set).
  template <typename Row, typename ReadRow>
  int scanRows(SqliteResultSet* result, std::vector<Row>& rows, ReadRow&& readRow);
  // The rows that sql (its one parameter: the run name) selects, each with its runName set
  // before readRow; none on failure.
  template <typename Row, typename ReadRow>
  int loadRunRows(const char* sql, const KobString& runName, std::vector<Row>& rows, ReadRow&& readRow);
  int failNotOpen();
  // A scan that failed; one without a text of its own reports catalog 444.
  int failScan(SqliteResultSet* result);
  int failOutOfMemory();
  // A NINST-like column of the current row that must lie in 0..INT_MAX.
  int readInstance(SqliteResultSet* row, int column, const char* what, int& out);
  // Mode LAST: the instance's rows up to and including the stamp `stampId` (earlier runs).
  int deleteRunsUpTo(const KobString& runName, const KobString& nodeName, int instance, int64_t stampId);
  // The instance's rows with afterId < ID <= upToId, appended in ID order.
  int selectKeyRows(const KobString& runName, const KobString& nodeName, int instance, int64_t afterId, int64_t upToId,
                    int stampNumber, std::vector<StateKeyRow>& rows);
  // Whether the run has a row for key, without reading a job document it names.
  int findJobVarRow(const KobString& runName, const KobString& key, bool& found);
  // The document a "__WFS_JOB__" value names; a dangling or bad reference fails.
  int resolveJobDocument(const KobString& runName, const KobString& reference, KobString& document);
};

// Destroys a state object (null is fine).
void deleteWorkflowState(WorkflowState* state);

// Deletes the state file of jobId at filePath: a whole one as remove does (a file of another
// job is refused), and a leftover of a creation that never finished (a crash while it was
// made) with its folder when that is then empty. 0 or 1.
int removeStateFileOf(const KobString& jobId, const KobString& filePath, KobString* error);

// Every "<jobId>.wfs" one folder level below baseFolder, with its modification time (0 when
// unknown), in listing order. 0 or 1; the lists hold what was found before a failure.
int findStateFiles(const KobString& baseFolder, const KobString& jobId, std::vector<KobString>& paths,
                   std::vector<int64_t>& times, KobString* error);

// Copies the work table a table value names (a table name or a "kowt:" URI) from one manager
// to another and gives the value naming the copy.
bool copyWorkTableValue(KoWorkTableManager* source, const KobString& value, KoWorkTableManager* destination,
                        KobString& newValue, KobString* error);

// True when text may name a file or folder by itself: not empty, no '/', '\\', NUL or other
// control character, not "." or "..". Job ids and run-folder names are checked with it.
bool isSafePathComponent(const KobString& text);
