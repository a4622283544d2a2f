// The rows a run writes into its state file and the readers a restore needs.
//
// Statement 9 (the stamps of an instance, newest first) must read, with %s the table:
//   SELECT ID, VTYPE FROM "%s" WHERE JLID = ? AND NID = ? AND NINST = ? AND KEY = '_CStamp_'
//   AND UTYPE = 3 ORDER BY "ID" DESC
// A node variable may be called "_CStamp_" too; only use type 3 makes a row a stamp.
#include "wf_state.h"

#include <climits>
#include <ctime>
#include <new>
#include <utility>

#include <kolite.h>

#include "catalog.h"

namespace {

constexpr const char* kSource = "wf_state";

// An execution pointer already stands on the instance ({1}: node name).
constexpr int kMsgExecPtrExists = 1660;
constexpr int kLineExecPtrExists = 1856;
// The run already stored the event ({1}: name, {2}: id, {3}: node, {4}: instance).
constexpr int kMsgEventExists = 1661;
constexpr int kLineEventExists = 2142;
// Out of memory; also a scan that failed without a text of its own.
constexpr int kMsgOutOfMemory = 444;
constexpr int kLineScanFailed = 1473;

constexpr const char* kTextMoveTargetExists = "New exec ptr for node ID %s(%d) already exists";
constexpr const char* kTextNotOpen = "the state file is not open";

// The stamp lookups spell this key and use type 3 as literals in their SQL, so the constants and
// those texts must change together. A stamp row carries its number in VAL and 1 or 0 for success
// in VTYPE.
constexpr const char* kStampKey = "_CStamp_";
constexpr const char* kStartTimeKey = "__START_TIME";
// The variable with this key does not hold its document: the text lies in wfs_jobfile and the
// variable stores that row's id. writeJobVar swaps text for id, readJobVar and readJobVars swap it
// back.
constexpr const char* kJobDocumentKey = "__WFS_JOB__";
constexpr int kUseStamp = 3;

// Statement indexes (the order in which they are prepared).
enum : int {
  // These numbers index `statements` and are handed to prepareStatement, so they cannot be
  // renumbered here alone. Each one also fixes the order in which its callers bind parameters.
  kUpdateJobVar = 1,
  kInsertJobVar = 2,
  kSelectJobVar = 4,
  kUpdateKey = 5,
  kInsertKey = 6,
  kSelectKey = 8,
  kSelectStamps = 9,
  kInsertEvent = 10,
  kSelectEvent = 11,
  kMoveExecPtr = 12,
  kUpdateExecPtrState = 13,
  kInsertExecPtr = 14,
  kDeleteExecPtr = 15,
  kSelectExecPtr = 16,
  kInsertJobFile = 17,
  kSelectJobFileById = 18,
  kSelectJobFile = 19,
};

// Columns of SELECT * per table.
namespace col {
// The readers address columns by position, so the order of columns in a table is part of the
// format. The names are per table: kNinst and kJvKey are both 4, for example, and kTime does not
// apply to wfs_jobfile, where only a job id and a text are written.
constexpr int kId = 0;
constexpr int kTime = 1;
constexpr int kNid = 3;
constexpr int kNinst = 4;
// wfs_keyval
constexpr int kKvKey = 5, kKvVal = 6, kKvVtype = 7, kKvUtype = 8, kKvMetric = 9;
// wfs_exeptr
constexpr int kPnid = 5, kPninst = 6, kState = 7, kMtype = 8, kCldMtype = 9;
// wfs_event
constexpr int kEvName = 5, kEvData = 6, kEvId = 7, kEvNodeType = 8;
// wfs_jobvars
constexpr int kJvKey = 4, kJvVal = 5, kJvVtype = 6;
// wfs_jobfile
constexpr int kJobText = 2;
// statement 9
constexpr int kStampVtype = 1;
}  // namespace col

// Whole seconds, so rows written close together can carry the same TIME. The queries therefore
// order by ID or event id and never by time.
int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// Callers that do not want the text pass a null pointer.
void copyTo(KobString* error, const KobString& text) {
  if (error) *error = text;
}

// Frees what a step holds on every path out of it: a result set is closed, a statement
// made for one call released.
template <typename T, void (T::*dispose)()>
class FreeGuard {
 public:
  // A null object is accepted and disposed of as nothing, so the result of a failed prepare or
  // query can be wrapped first and tested afterwards. Declare the statement's guard before the
  // result's: destruction runs in reverse, and the result must be closed before its statement is
  // released.
  explicit FreeGuard(T* object) : object_(object) {}
  ~FreeGuard() {
    if (object_) (object_->*dispose)();
  }
  // A copy would dispose of the same object a second time.
  FreeGuard(const FreeGuard&) = delete;
  FreeGuard& operator=(const FreeGuard&) = delete;
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};
using ResultGuard = FreeGuard<SqliteResultSet, &SqliteResultSet::close>;
using StatementGuard = FreeGuard<SqliteStatement, &SqliteStatement::release>;

KobString textOf(SqliteResultSet* row, int column) {
  KobString value;
  row->getString(value, column);
  return value;
}

// The `silenced` argument of runLocked: writes are dropped while recording is suspended;
// reads, and the states a restore replays, always go through.
constexpr bool kSilencedWhenSuspended = true;
constexpr bool kAlwaysRuns = false;

}  // namespace

// Binds parameters 0, 1, 2 ... in turn; `ok` turns false at the first bind that fails. On a
// null statement (preparedStatement or prepareOnce failed and said why) it binds nothing.
class WorkflowState::Binder {
 public:
  explicit Binder(SqliteStatement* statement) : statement_(statement), ok_(statement != nullptr) {}
  Binder& text(const KobString& value) {
    // After a failed bind the chain keeps counting but binds nothing more. A caller can therefore
    // write the whole chain without checks, and runStatement or runQuery looks at ok() once.
    ok_ = ok_ && statement_->bindString(next_, value);
    ++next_;
    return *this;
  }
  // A text that outlives the statement's run (the statement is bound anew before each).
  Binder& textUnowned(const KobString& value) {
    ok_ = ok_ && statement_->bindStringUnowned(next_, value);
    ++next_;
    return *this;
  }
  Binder& integer(int value) {
    ok_ = ok_ && statement_->bindInt(next_, value);
    ++next_;
    return *this;
  }
  Binder& int64(int64_t value) {
    ok_ = ok_ && statement_->bindInt64(next_, value);
    ++next_;
    return *this;
  }
  // The (JLID, NID, NINST) key most rows are found by.
  Binder& instanceKey(const KobString& runName, const KobString& nodeName, int instance) {
    // Takes three positions. In int64(now).instanceKey(...), the time is parameter 0 and the key
    // fills 1, 2 and 3, so the SQL must name its columns in that same order.
    return text(runName).text(nodeName).integer(instance);
  }
  SqliteStatement* statement() const { return statement_; }
  bool ok() const { return ok_; }

 private:
  SqliteStatement* statement_;
  int next_ = 0;
  bool ok_;
};

// ---- Helpers

template <typename Operation>
int WorkflowState::runLocked(KobString* error, bool silenced, Operation&& operation) {
  // The lock covers the suspend test, a pending open, the operation and the copy of lastError. The
  // write and read helpers below take no lock themselves and rely on being called from here or by
  // a holder of it.
  KoLockGuard guard(lock);
  // A silenced write counts as a success and returns before the pending open, so a suspended run
  // does not open the file by writing.
  if (silenced && suspendCount > 0) return 0;
  int rc;
  try {
    // While openLeft is set the file is still to be opened, and the first call that really runs
    // does it. If that fails the operation is skipped and the caller gets 1.
    rc = openLeft && !openNow() ? 1 : operation();
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  // The text is copied whatever the result was, so callers must judge success by the return code
  // and not by an empty text.
  copyTo(error, lastError);
  return rc;
}

// Prepares a statement at its first use and hands out the same one afterwards. It stays owned by
// this object, so callers bind and run it but must not wrap it in a StatementGuard. Null means
// lastError is already set.
SqliteStatement* WorkflowState::preparedStatement(int index) {
  if (!database) {
    failNotOpen();
    return nullptr;
  }
  if (!statements[index] && !prepareStatement(index)) failDatabase();
  return statements[index];
}

// Like preparedStatement, but for statements whose SQL is made here: two execution pointer updates
// by row id and the inserts of several values at once. They are kept for reuse, one slot per
// shape, and are not the caller's to release.
SqliteStatement* WorkflowState::ownStatement(int index) {
  if (!database) {
    failNotOpen();
    return nullptr;
  }
  if (SqliteStatement* kept = ownStatements[index]) return kept;
  KobString sql;
  if (index == kMoveExecPtrById) {
    sql = KobString("UPDATE \"wfs_exeptr\" SET TIME = ?, NID = ?, NINST = ? WHERE ID = ?");
  } else if (index == kExecPtrStateById) {
    sql = KobString("UPDATE \"wfs_exeptr\" SET STATE = ?, MTYPE = ?, CLDMTYPE = ? WHERE ID = ?");
  } else {
    sql = KobString("INSERT INTO \"wfs_keyval\" VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The index encodes the number of rows: kInsertKeys gives one VALUES group and kInsertKeys + 2
    // gives three, with 3 * 9 = 27 parameters. The NULL in front lets SQLite assign the ID.
    for (int row = kInsertKeys; row < index; ++row) sql += ", (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  SqliteStatement* statement = database->prepare(sql);
  if (!statement) failDatabase();
  // A failed prepare stores null, which the test at the top reads as not made yet, so the next
  // call tries again.
  ownStatements[index] = statement;
  return statement;
}

int WorkflowState::failNotOpen() {
  lastError = KobString(kTextNotOpen);
  return 1;
}

// Makes a statement for a single call. The caller owns it and has to release it, which is what
// StatementGuard is for; null means lastError holds the reason.
SqliteStatement* WorkflowState::prepareOnce(const KobString& sql) {
  if (!database) {
    failNotOpen();
    return nullptr;
  }
  SqliteStatement* statement = database->prepare(sql);
  if (!statement) failDatabase();
  return statement;
}

// Runs a write and returns 0, or nonzero with lastError set. `changed`, when given, receives the
// number of rows touched; callers need it because an update that matches no row is still a success
// here.
int WorkflowState::runStatement(const Binder& bound, int* changed) {
  SqliteStatement* statement = bound.statement();
  if (!statement) return 1;  // preparedStatement or prepareOnce said why
  if (!bound.ok() || !statement->execute(changed)) return failStatement(statement);
  return 0;
}

// Returns an open result the caller must close, or null with lastError set. Ask for `buffered`
// wherever getRowCount is used afterwards, as hasRow, readStamps and scanRows do; readers of just
// the first row or of a plain loop do without it.
SqliteResultSet* WorkflowState::runQuery(const Binder& bound, bool buffered) {
  SqliteStatement* statement = bound.statement();
  if (!statement) return nullptr;
  SqliteResultSet* result = nullptr;
  if (bound.ok()) result = buffered ? statement->executeQueryBuffered(-1) : statement->executeQuery();
  if (!result) failStatement(statement);
  return result;
}

// `found` is set only when the query ran, so a failure leaves the caller's value as it was.
int WorkflowState::hasRow(const Binder& bound, bool& found) {
  ResultGuard result(runQuery(bound, true));
  if (!result) return 1;
  found = result->getRowCount() > 0;
  return 0;
}

// Gives the three-way answer the find and read methods pass on: 0 with the result standing on its
// first row, -1 when there is none, 1 on failure with lastError set. next() yields 1 for a row and
// 0 at the end; anything else is an error and must not be taken for an empty result.
int WorkflowState::firstRow(SqliteResultSet* result) {
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result);
  return 0;
}

// Appends one entry per row, filled in place by readRow, which returns nonzero to stop the scan
// after setting lastError. On failure the half-read entry stays in `rows`, so callers scan into a
// local vector and hand it over only when all went well.
template <typename Row, typename ReadRow>
int WorkflowState::scanRows(SqliteResultSet* result, std::vector<Row>& rows, ReadRow&& readRow) {
  const int64_t count = result->getRowCount();
  // The test also keeps a negative count from turning into a huge size in the cast. The count is
  // only used to reserve; the loop ends where next() says so.
  if (count > 0) rows.reserve(rows.size() + static_cast<size_t>(count));
  result->rewind();
  for (;;) {
    const int step = result->next();
    if (step == 0) return 0;
    if (step != 1) return failScan(result);
    if (readRow(result, rows.emplace_back()) != 0) return 1;
  }
}

// Shared by the readers that load a table for one run. The SQL must have the run name as its
// single parameter. The caller gets all the rows or an empty vector, never a part of them, and no
// row at all is still a success.
template <typename Row, typename ReadRow>
int WorkflowState::loadRunRows(const char* sql, const KobString& runName, std::vector<Row>& rows, ReadRow&& readRow) {
  rows.clear();
  try {
    StatementGuard select(prepareOnce(KobString(sql)));
    // Buffered, because scanRows asks for the row count before it reads.
    ResultGuard result(runQuery(Binder(select.get()).text(runName), true));
    if (!result) return 1;
    std::vector<Row> found;
    const int rc = scanRows(result.get(), found, [&](SqliteResultSet* current, Row& row) {
      row.runName = runName;
      return readRow(current, row);
    });
    if (rc != 0) return 1;
    rows = std::move(found);
    return 0;
  } catch (const std::bad_alloc&) {
    rows.clear();
    return failOutOfMemory();
  }
}

// Keeps the text of the failed result where there is one; the catalog text is only the fallback,
// so that a failed scan never leaves an empty message.
int WorkflowState::failScan(SqliteResultSet* result) {
  failResult(result);
  if (lastError.isEmpty()) lastError = catalogMessage(kSource, kMsgOutOfMemory, kLineScanFailed);
  return 1;
}

int WorkflowState::failOutOfMemory() {
  lastError = catalogMessage(kSource, kMsgOutOfMemory, kLineScanFailed);
  return 1;
}

int WorkflowState::readInstance(SqliteResultSet* row, int column, const char* what, int& out) {
  // An instance is part of the key later writes name the row by: only a stored integer
  // (not NULL, not a text read as 0) names the same row again.
  KobString text;
  row->getString(text, column);
  bool ok = false;
  // `ok` stays false for NULL, so NULL is refused like a bad number instead of being read as
  // instance 0. A stored 3000000000 parses but lies above INT_MAX, and the cast below would turn
  // it into another instance.
  const int64_t value = text.isNull() ? 0 : text.toInt64(&ok);
  if (!ok || value < 0 || value > INT_MAX) {
    // Names only the kind of value and its text; the callers append the node or event it belongs
    // to.
    lastError = kobStringFormat("the state file holds an invalid %s %s", what, text.isNull() ? "NULL" : text.c_str());
    return 1;
  }
  out = static_cast<int>(value);
  return 0;
}

// ---- Locked entry points

int WorkflowState::putKey(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                          const KobString& key, const KobString& value, int valueType, int useType, bool metric) {
  return runLocked(error, kSilencedWhenSuspended, [&] {
    return writeKey(runName, nodeName, instance, key, value, valueType, useType, metric ? 1 : 0);
  });
}

// The values and the optional stamp go through one writeKeys call and thus one transaction, so the
// completion of an instance is not recorded without the values given with it. A null `stamp` means
// none; otherwise it points to the success flag.
int WorkflowState::putKeys(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                           const StateKeyValue* values, size_t count, const bool* stamp) {
  return runLocked(error, kSilencedWhenSuspended,
                   [&] { return writeKeys(runName, nodeName, instance, values, count, stamp); });
}

int WorkflowState::setComplete(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                               bool success) {
  return runLocked(error, kSilencedWhenSuspended,
                   [&] { return writeCompletionStamp(runName, nodeName, instance, success); });
}

int WorkflowState::addExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                              const KobString& containerName, int containerInstance, int state, int moveType,
                              int childMoveType) {
  return runLocked(error, kSilencedWhenSuspended, [&] {
    return writeExecPtr(runName, nodeName, instance, containerName, containerInstance, state, moveType, childMoveType);
  });
}

int WorkflowState::moveExecPtr(KobString* error, const KobString& runName, const KobString& oldNodeName,
                               int oldInstance, const KobString& newNodeName, int newInstance) {
  return runLocked(error, kSilencedWhenSuspended,
                   [&] { return writeMoveExecPtr(runName, oldNodeName, oldInstance, newNodeName, newInstance); });
}

int WorkflowState::deleteExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance) {
  return runLocked(error, kSilencedWhenSuspended, [&] { return writeDeleteExecPtr(runName, nodeName, instance); });
}

int WorkflowState::updateExecPtrState(KobString* error, const KobString& runName, const KobString& nodeName,
                                      int instance, int state, int moveType, int childMoveType) {
  // Not silenced: a restore replays the contexts and their states must still reach the file.
  return runLocked(error, kAlwaysRuns,
                   [&] { return writeExecPtrState(runName, nodeName, instance, state, moveType, childMoveType); });
}

int WorkflowState::addEvent(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                            const KobString& nodeType, const KobString& name, const KobString& data, int64_t eventId) {
  return runLocked(error, kSilencedWhenSuspended,
                   [&] { return writeEvent(runName, nodeName, instance, nodeType, name, data, eventId); });
}

int WorkflowState::putJobVar(KobString* error, const KobString& runName, const KobString& jobIdOfRun,
                             const KobString& key, const KobString& value, int valueType) {
  {
    // This guard's block ends before runLocked below takes the same lock.
    KoLockGuard guard(lock);
    if (openLeft) {
      // A run's first values (its state, its job document) wait for the run's thread to
      // open the file; they are written there before anything else.
      if (suspendCount > 0) return 0;
      try {
        // Success here means queued: the value has not reached the file, and an error in writing
        // it shows up later, when the file is opened.
        waitingJobVars.push_back(WaitingJobVar{runName, jobIdOfRun, key, value, valueType});
      } catch (const std::bad_alloc&) {
        failOutOfMemory();
        copyTo(error, lastError);
        return 1;
      }
      return 0;
    }
  }
  return runLocked(error, kSilencedWhenSuspended,
                   [&] { return writeJobVar(runName, jobIdOfRun, key, value, valueType); });
}

// Returns -1 when the run has no such variable, which is not an error. Reads also run while
// recording is suspended, and they open the file if that is still to be done.
int WorkflowState::getJobVar(KobString* error, const KobString& runName, const KobString& key, KobString& value,
                             int* valueType) {
  return runLocked(error, kAlwaysRuns, [&] { return readJobVar(runName, key, value, valueType); });
}

int WorkflowState::loadJobVars(KobString* error, const KobString& runName, std::vector<StateJobVarRow>& rows) {
  return runLocked(error, kAlwaysRuns, [&] { return readJobVars(runName, rows); });
}

// ---- Node values and completion stamps

void WorkflowState::forgetRowIds() {
  writeWaiting();  // a failure is kept in waitingLost and fails the group
  clearKeptRows();
}

// Drops all that is remembered about the file's rows, so the next use reads it again. Pointers
// obtained from instanceRows or findExecPtr are dead afterwards, which is why callers look them up
// anew or return.
void WorkflowState::clearKeptRows() {
  // Waiting rows point at the kept instances: they go first (written or lost already).
  waiting.clear();
  lastKey = nullptr;
  lastRows = nullptr;
  rowIds.clear();
  // Not kNone, even if the file was empty at first: rows may have been written through the
  // instances just dropped, and they would be overlooked.
  keyRows = KeyRows::kRead;
  execPtrs.clear();
  execPtrsKnown = false;
}

// Returns what is known of one instance: how many stamps it has, the id of the newest, and the row
// ids of the values after it. The first request reads the file, later ones come from `rowIds`,
// which the write methods keep up to date. Null means failure with lastError set. Both names must
// not be null texts.
WorkflowState::InstanceRows* WorkflowState::instanceRows(const KobString& runName, const KobString& nodeName,
                                                         int instance) {
  // Writes tend to come in bursts for one instance, so the last hit is compared before the map is
  // searched. lastKey, lastRows and the owner in a waiting row are addresses inside `rowIds`; its
  // entries must not move while these are in use.
  if (lastRows && std::get<2>(*lastKey) == instance && std::get<1>(*lastKey) == nodeName.view() &&
      std::get<0>(*lastKey) == runName.view()) {
    return lastRows;
  }
  auto found = rowIds.find(std::make_tuple(runName.view(), nodeName.view(), instance));
  if (found != rowIds.end()) {
    lastKey = &found->first;
    lastRows = &found->second;
    return lastRows;
  }

  if (keyRows == KeyRows::kUnknown) {
    // A file without any node value (a new one) has nothing to read for any instance.
    StatementGuard probe(prepareOnce(KobString("SELECT ID FROM \"wfs_keyval\" LIMIT 1")));
    ResultGuard result(runQuery(Binder(probe.get()), false));
    if (!result) return nullptr;
    const int rc = firstRow(result.get());
    if (rc == 1) return nullptr;
    // kNone stays true while this object writes, since each instance it writes to by name is then
    // in `rowIds` and is not looked up in the file.
    keyRows = rc == -1 ? KeyRows::kNone : KeyRows::kRead;
  }
  InstanceRows rows;
  if (keyRows == KeyRows::kRead) {
    // readStamps rather than findLatestStamp: rows still waiting under this run and node would
    // have put the instance into `rowIds` already, so there is nothing to write out first and an
    // open group keeps its batch whole.
    const int rc = readStamps(runName, nodeName, instance, &rows.stampCount, &rows.newestStampId, nullptr);
    if (rc == 1) return nullptr;
    if (rc == -1) {
      rows.stampCount = 0;
      rows.newestStampId = -1;
    }
    StatementGuard select(prepareOnce(
        KobString("SELECT ID, KEY, UTYPE FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? ORDER BY ID")));
    ResultGuard result(runQuery(Binder(select.get()).instanceKey(runName, nodeName, instance), false));
    if (!result) return nullptr;
    result->rewind();
    for (;;) {
      const int step = result->next();
      if (step == 0) break;
      if (step != 1) {
        failScan(result.get());
        return nullptr;
      }
      const int64_t id = result->getInt64(0);
      RowKey rowKey{textOf(result.get(), 1).str(), result->getInt(2)};
      // The newest stamp divides the finished runs from the current one. With value a in row 3,
      // the stamp in row 4 and a again in row 6, current[a] becomes 6, while rows 3 and 4 belong
      // to earlier runs. Without a stamp the limit is -1 and all rows are current.
      if (id > rows.newestStampId) {
        rows.current[std::move(rowKey)] = id;  // ascending: the newest row of a key wins
      } else if (mode == kModeLast) {
        rows.earlier.insert(std::move(rowKey));
      }
    }
  }
  // Kept only after the whole read succeeded, so a failed scan leaves no half-known instance
  // behind.
  auto made = rowIds.emplace(InstanceKey(runName.str(), nodeName.str(), instance), std::move(rows)).first;
  lastKey = &made->first;
  lastRows = &made->second;
  return lastRows;
}

// A single value takes the same path as a batch. The entry holds only the addresses of the
// caller's texts, which is enough because they are used before this returns.
int WorkflowState::writeKey(const KobString& runName, const KobString& nodeName, int instance, const KobString& key,
                            const KobString& value, int valueType, int useType, int metric) {
  const StateKeyValue one{&key, &value, valueType, useType, metric != 0};
  return writeKeys(runName, nodeName, instance, &one, 1, nullptr);
}

// A batch without values: the address of the flag is what asks writeKeys for a stamp.
int WorkflowState::writeCompletionStamp(const KobString& runName, const KobString& nodeName, int instance,
                                        bool success) {
  return writeKeys(runName, nodeName, instance, nullptr, 0, &success);
}

// Wraps writeKeyRows in a transaction and keeps memory and file in step: the kept row ids are
// changed while the rows are written, so when the write or its commit fails they are discarded.
int WorkflowState::writeKeys(const KobString& runName, const KobString& nodeName, int instance,
                             const StateKeyValue* values, size_t count, const bool* stamp) {
  if (!database) return failNotOpen();
  // A LAST-mode delete and the appends after it are one step.
  SqliteTransaction transaction(*database);
  if (!transaction.ok()) return failDatabase();
  const int rc = writeKeyRows(runName, nodeName, instance, values, count, stamp);
  if (rc == 0 && transaction.commit()) return 0;
  // Whatever was rolled back, the kept row ids no longer say what the file holds.
  forgetRowIds();
  return rc != 0 ? rc : failDatabase();
}

// Reports through `updated` whether the row was still there, apart from success: returning 0 with
// `updated` false means the id no longer exists. The value type is not written, so the row keeps
// its first one.
int WorkflowState::updateKeyRow(int64_t rowId, const KobString& value, int metric, int64_t now, bool& updated) {
  int changed = 0;
  if (runStatement(Binder(preparedStatement(kUpdateKey)).int64(now).text(value).integer(metric).int64(rowId),
                   &changed) != 0) {
    return 1;
  }
  updated = changed == 1;
  return 0;
}

// Decides per value between four ways: change a row still waiting, update the current run's row,
// clear the earlier runs first (LAST mode), or append. The order of these tests matters, because a
// key can be both in `earlier` and already written in the current run, and then the old runs must
// not be considered again.
int WorkflowState::writeKeyRows(const KobString& runName, const KobString& nodeName, int instance,
                                const StateKeyValue* values, size_t count, const bool* stamp) {
  // A null text matches no row of the file: such a value is always appended, and its
  // instance is not kept.
  const bool tracked = !runName.isNull() && !nodeName.isNull();
  InstanceRows* rows = nullptr;
  if (tracked) {
    rows = instanceRows(runName, nodeName, instance);
    if (!rows) return 1;
  }
  const int64_t now = nowSeconds();
  // Appends go through `waiting`, in the order given: held for the commit while a group is
  // open, written at the end otherwise. A key given again while its row waits replaces it,
  // with the value type of the first (as an update in place keeps it).
  for (size_t i = 0; i < count; ++i) {
    const StateKeyValue& given = values[i];
    const int metric = given.metric ? 1 : 0;
    if (!rows || given.key->isNull()) {
      addWaiting(runName, nodeName, instance, nullptr, *given.key, given.value, 0, given.valueType, given.useType,
                 metric, now);
      continue;
    }
    const auto rowKey = std::make_tuple(given.key->view(), given.useType);
    auto waitingRow = rows->waitingRows.find(rowKey);
    if (waitingRow != rows->waitingRows.end()) {
      // The position is an index into `waiting` and not a pointer, since push_back may move the
      // elements.
      WaitingRow& row = waiting[waitingRow->second];
      row.value = *given.value;
      row.metric = metric;
      row.time = now;
      continue;
    }
    auto found = rows->current.find(rowKey);
    if (found != rows->current.end()) {
      // The row belongs to the current run: one row per key and run, updated in place.
      bool updated = false;
      if (updateKeyRow(found->second, *given.value, metric, now, updated) != 0) return 1;
      if (updated) continue;
      // Gone from the file behind this object's back: read the instance again and go on.
      forgetRowIds();
      // The pointer from before is gone with the kept rows and has to be fetched again, as does
      // the iterator below.
      rows = instanceRows(runName, nodeName, instance);
      if (!rows) return 1;
      found = rows->current.find(rowKey);
      if (found != rows->current.end()) {
        if (updateKeyRow(found->second, *given.value, metric, now, updated) != 0) return 1;
        continue;
      }
    }
    if (rows->earlier.find(rowKey) != rows->earlier.end()) {
      // The first write of an old key in a new run (LAST mode): the earlier runs go, but not
      // what this run has written already (those rows lie after the newest stamp), which
      // is therefore written first.
      if (writeWaiting() != 0) return 1;
      // With old rows up to the stamp in row 4 and a new key of this run in row 6, the delete
      // takes all IDs up to 4 and leaves 6. The writeWaiting before it is also what gives a stamp
      // that was still waiting its real id.
      if (deleteRunsUpTo(runName, nodeName, instance, rows->newestStampId) != 0) return 1;
      rows->earlier.clear();
      // The stamps are deleted along with the values, so the numbering starts over and the next
      // stamp of this instance is number 1.
      rows->stampCount = 0;
      rows->newestStampId = -1;
    }
    addWaiting(runName, nodeName, instance, rows, *given.key, given.value, 0, given.valueType, given.useType, metric,
               now);
  }
  if (stamp) {
    static const KobString stampKey(kStampKey);
    // Stamps count the finished runs from 1: an instance with two stamps gets number 3.
    // loadNodeKeys relies on this to find the stamp before the newest one.
    const int number = (rows ? rows->stampCount : 0) + 1;
    addWaiting(runName, nodeName, instance, rows, stampKey, nullptr, number, *stamp ? 1 : 0, kUseStamp, 0, now);
    if (rows) {
      // The next value of the instance opens its next run.
      rows->stampCount = number;
      if (mode == kModeLast) {
        // The keys of the run just closed become old ones, so the next write of any of them
        // triggers the delete above. Rows still waiting count too, as they will lie before the
        // stamp.
        for (auto& [rowKey, rowId] : rows->current) rows->earlier.insert(rowKey);
        for (auto& [rowKey, position] : rows->waitingRows) rows->earlier.insert(rowKey);
      }
      // Without this the next run would overwrite rows of the closed one, in the file through
      // `current` or in the queue through `waitingRows`.
      rows->current.clear();
      rows->waitingRows.clear();
    }
  }
  return groupOpen ? 0 : writeWaiting();
}

// Queues one row and records its position with the instance. A null `rows` queues it without
// bookkeeping, so it can never be found again for an update.
void WorkflowState::addWaiting(const KobString& runName, const KobString& nodeName, int instance, InstanceRows* rows,
                               const KobString& key, const KobString* value, int stampNumber, int valueType,
                               int useType, int metric, int64_t now) {
  // A null pointer marks a stamp; a value whose text is null comes as a pointer to that text and
  // stays a value.
  const bool isStamp = value == nullptr;
  waiting.push_back(WaitingRow{rows, runName, nodeName, instance, key, isStamp ? KobString() : *value, isStamp,
                               stampNumber, valueType, useType, metric, now});
  if (!rows) return;
  if (isStamp) {
    // The real id is unknown until the row is written, so a marker and the position stand in for
    // it; writeWaiting replaces them.
    rows->newestStampId = kStampWaiting;
    rows->waitingStamp = waiting.size() - 1;
  } else if (!key.isNull()) {
    rows->waitingRows.emplace(RowKey(key.str(), useType), waiting.size() - 1);
  }
}

// Writes the queued rows in their order, as many per statement as kMaxInsertRows allows, then
// teaches the kept instances the new ids. Order counts: a row belongs to the run whose stamp has
// the next higher ID, so values and stamps must not change places.
int WorkflowState::writeWaiting() {
  if (waiting.empty()) return 0;
  std::vector<WaitingRow> rows;
  // The whole queue is taken at once, so the positions noted in waitingRows and waitingStamp are
  // valid as indexes into `rows` and can be compared with k below.
  rows.swap(waiting);
  size_t done = 0;
  while (done < rows.size()) {
    const size_t left = rows.size() - done;
    const size_t chunk = left < static_cast<size_t>(kMaxInsertRows) ? left : static_cast<size_t>(kMaxInsertRows);
    // A single row uses the ordinary insert and larger chunks the statement made for exactly that
    // many rows, so no row group is left with unbound parameters.
    Binder bound(chunk == 1 ? preparedStatement(kInsertKey) : ownStatement(kInsertKeys + static_cast<int>(chunk) - 1));
    for (size_t k = done; k < done + chunk; ++k) {
      const WaitingRow& row = rows[k];
      // The rows outlive the statement's run, and every parameter is bound for each run.
      bound.int64(row.time)
          .textUnowned(row.runName)
          .textUnowned(row.nodeName)
          .integer(row.instance)
          .textUnowned(row.key);
      if (row.stamp) {
        // A stamp binds its number as an integer in the place of the value, and findStampRow binds
        // an integer to look for it.
        bound.integer(row.stampNumber);
      } else {
        bound.textUnowned(row.value);
      }
      bound.integer(row.valueType).integer(row.useType).integer(row.metric);
    }
    if (runStatement(bound) != 0) {
      // Rows of an open group are gone: its commit must fail too.
      if (groupOpen) {
        waitingLost = true;
        waitingLostText = lastError;
      }
      // The kept instances hold positions in a batch that no longer exists, so they go too.
      // Callers with an InstanceRows pointer must not use it after this failure.
      clearKeptRows();
      return 1;
    }
    // The rows of one statement take consecutive ids (ID is the rowid, each new row gets the
    // highest + 1): the last row holds the last id. The kept instances learn their rows' ids.
    int64_t id = database->getLastInsertRowId() - static_cast<int64_t>(chunk) + 1;
    for (size_t k = done; k < done + chunk; ++k, ++id) {
      const WaitingRow& row = rows[k];
      if (!row.owner) continue;
      InstanceRows& kept = *row.owner;
      if (row.stamp) {
        // One batch can hold several stamps of an instance. Only the latest one, whose position
        // was noted last, may become the newest id.
        if (kept.newestStampId == kStampWaiting && kept.waitingStamp == k) kept.newestStampId = id;
        continue;
      }
      if (row.key.isNull()) continue;
      auto position = kept.waitingRows.find(std::make_tuple(row.key.view(), row.useType));
      // The stamp cleared `waitingRows` when it closed that run, so its rows find no entry or the
      // entry of a later row with the same key. Taking their ids would make the next update change
      // a finished run.
      if (position == kept.waitingRows.end() || position->second != k) continue;  // of an earlier run
      kept.current.emplace(RowKey(row.key.str(), row.useType), id);
      kept.waitingRows.erase(position);
    }
    done += chunk;
  }
  return 0;
}

// Removes values and stamps alike, everything of the instance up to and including the given stamp.
// The id must be a real one, so a stamp that still waits has to be written first.
int WorkflowState::deleteRunsUpTo(const KobString& runName, const KobString& nodeName, int instance, int64_t stampId) {
  // Made for the call: it runs once per re-run of an instance in LAST mode, and the
  // statement array and its release belong to the file's life cycle.
  StatementGuard remove(
      prepareOnce(KobString("DELETE FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND ID <= ?")));
  return runStatement(Binder(remove.get()).instanceKey(runName, nodeName, instance).int64(stampId));
}

// Returns 0 with the outputs filled, -1 when no row matches, 1 on failure. Each output may be null
// if it is not wanted, and none is touched unless a row was found.
int WorkflowState::findKey(const KobString& runName, const KobString& nodeName, int instance, const KobString& key,
                           int useType, KobString* value, int* valueType, int64_t* rowId) {
  ResultGuard result(runQuery(
      Binder(preparedStatement(kSelectKey)).instanceKey(runName, nodeName, instance).text(key).integer(useType),
      false));
  if (!result) return 1;
  if (const int rc = firstRow(result.get())) return rc;
  if (value) result->getString(*value, col::kKvVal);
  if (valueType) *valueType = result->getInt(col::kKvVtype);
  if (rowId) *rowId = result->getInt64(col::kId);
  return 0;
}

// Stamps of an open group may still be queued, and the query sees only the file, so they are
// written first.
int WorkflowState::findLatestStamp(const KobString& runName, const KobString& nodeName, int instance, int* count,
                                   int64_t* newestId, int* newestSuccess) {
  if (writeWaiting() != 0) return 1;
  return readStamps(runName, nodeName, instance, count, newestId, newestSuccess);
}

// Returns -1 and leaves the outputs alone when the instance has no stamp. All its stamp rows are
// selected because their number is the stamp count; the newest is simply the first, as the
// statement sorts by descending ID.
int WorkflowState::readStamps(const KobString& runName, const KobString& nodeName, int instance, int* count,
                              int64_t* newestId, int* newestSuccess) {
  ResultGuard result(runQuery(Binder(preparedStatement(kSelectStamps)).instanceKey(runName, nodeName, instance), true));
  if (!result) return 1;
  const int64_t rows = result->getRowCount();
  // The count is handed on as an int, so a larger one is refused instead of being cut.
  if (rows > INT_MAX) {
    lastError = kobStringFormat("the state file holds too many completion stamps for node '%s'", nodeName.c_str());
    return 1;
  }
  if (const int rc = firstRow(result.get())) return rc;
  if (count) *count = static_cast<int>(rows);
  if (newestId) *newestId = result->getInt64(col::kId);
  if (newestSuccess) *newestSuccess = result->getInt(col::kStampVtype);
  return 0;
}

// Looks a stamp up by its number instead of its rank. Should two rows carry the same number, the
// one with the higher ID is taken. -1 means there is none.
int WorkflowState::findStampRow(const KobString& runName, const KobString& nodeName, int instance, int stampNumber,
                                int64_t& rowId) {
  StatementGuard select(prepareOnce(
      KobString("SELECT ID FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND KEY = '_CStamp_' "
                "AND UTYPE = 3 AND VAL = ? ORDER BY ID DESC")));
  ResultGuard result(
      runQuery(Binder(select.get()).instanceKey(runName, nodeName, instance).integer(stampNumber), false));
  if (!result) return 1;
  if (const int rc = firstRow(result.get())) return rc;
  rowId = result->getInt64(0);
  return 0;
}

// Returns 0 with `instance` 0 both for a node that never started and for one whose highest
// instance is 0. Queued rows are written first, because a start time among them counts as well.
int WorkflowState::getMaxStartedInstance(const KobString& runName, const KobString& nodeName, int& instance) {
  instance = 0;
  if (writeWaiting() != 0) return 1;
  StatementGuard select(
      prepareOnce(KobString("SELECT MAX(\"NINST\") FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND KEY = '") +
                  kStartTimeKey + "'"));
  ResultGuard result(runQuery(Binder(select.get()).text(runName).text(nodeName), false));
  if (!result) return 1;
  if (const int rc = firstRow(result.get())) return rc == -1 ? 0 : rc;
  // MAX over no rows: the node never started.
  KobString any;
  // An aggregate without GROUP BY yields one row even over nothing, so "no start time" arrives as
  // NULL and has to be told from a number before readInstance, which would report it as damage.
  if (!result->getString(any, 0) || any.isNull()) return 0;
  int highest = 0;
  if (readInstance(result.get(), 0, "instance", highest) != 0) {
    lastError += KobString(" for node '") + nodeName + "'";
    return 1;
  }
  instance = highest;
  return 0;
}

// Appends the rows with afterId < ID <= upToId in the order they were written. The lower end is
// exclusive so that a stamp's own id can be passed to begin right after it. `stampNumber` is not
// read but copied into each row.
int WorkflowState::selectKeyRows(const KobString& runName, const KobString& nodeName, int instance, int64_t afterId,
                                 int64_t upToId, int stampNumber, std::vector<StateKeyRow>& rows) {
  StatementGuard select(prepareOnce(KobString(
      "SELECT * FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND ID > ? AND ID <= ? ORDER BY ID")));
  ResultGuard result(
      runQuery(Binder(select.get()).instanceKey(runName, nodeName, instance).int64(afterId).int64(upToId), true));
  if (!result) return 1;
  return scanRows(result.get(), rows, [&](SqliteResultSet* current, StateKeyRow& row) {
    row.runName = runName;
    row.nodeName = nodeName;
    row.instance = instance;
    current->getString(row.key, col::kKvKey);
    current->getString(row.value, col::kKvVal);
    row.valueType = current->getInt(col::kKvVtype);
    row.useType = current->getInt(col::kKvUtype);
    row.metric = current->getInt(col::kKvMetric);
    row.stampNumber = stampNumber;
    row.time = current->getInt64(col::kTime);
    return 0;
  });
}

// Loads the values of one run of an instance: the unfinished run if it has any, otherwise the last
// finished one. `stampNumber` is the finished run's stamp, or -1 for an unfinished run. Returns -1
// with empty rows if the instance has neither values nor stamps.
int WorkflowState::loadNodeKeys(const KobString& runName, const KobString& nodeName, int instance,
                                std::vector<StateKeyRow>& rows, int& stampNumber) {
  lastError.setNull();
  rows.clear();
  stampNumber = -1;
  std::vector<StateKeyRow> found;
  try {
    int count = 0;
    int64_t newestId = -1;
    if (writeWaiting() != 0) return 1;
    int rc = readStamps(runName, nodeName, instance, &count, &newestId, nullptr);
    if (rc == 1) return 1;
    // With no stamp, -1 as the lower limit makes the whole instance count as the current run.
    if (rc == -1) newestId = -1;

    // The current, unfinished run first.
    if (selectKeyRows(runName, nodeName, instance, newestId, INT64_MAX, -1, found) != 0) return 1;
    if (!found.empty()) {
      rows = std::move(found);
      return 0;
    }
    if (rc == -1) return -1;

    // Otherwise the run that the newest stamp closed.
    int64_t previousId = -1;
    // With stamps 1 and 2 in rows 4 and 9 and nothing after them, stamp 1 is looked up and gives
    // row 4, and rows 5 to 8 are the run. With a single stamp the limit stays -1 and the run
    // begins at the instance's first row.
    if (count >= 2) {
      rc = findStampRow(runName, nodeName, instance, count - 1, previousId);
      if (rc != 0) return rc;
    }
    // Ends at newestId - 1 to leave the stamp itself out. A run that was stamped without any value
    // yields no rows but still returns 0 with its stamp number.
    if (selectKeyRows(runName, nodeName, instance, previousId, newestId - 1, count, found) != 0) return 1;
    rows = std::move(found);
    stampNumber = count;
    return 0;
  } catch (const std::bad_alloc&) {
    rows.clear();
    return failOutOfMemory();
  }
}

// ---- Execution pointers

int WorkflowState::findExecPtr(const KobString& runName, const KobString& nodeName, int instance, ExecPtr*& found) {
  found = nullptr;
  // A null text matches no row of the file.
  if (runName.isNull() || nodeName.isNull()) return 0;
  // The first call reads the pointers of all runs in the file; afterwards the write methods keep
  // the map in step, and a lookup costs no query. `found` stays null when nothing stands on the
  // instance, with 0 returned, and otherwise points into the map, so it dies with forgetRowIds.
  if (!execPtrsKnown) {
    StatementGuard select(
        prepareOnce(KobString("SELECT ID, JLID, NID, NINST, STATE, MTYPE, CLDMTYPE FROM \"wfs_exeptr\"")));
    ResultGuard result(runQuery(Binder(select.get()), false));
    if (!result) return 1;
    std::map<InstanceKey, ExecPtr, KeyLess> read;
    result->rewind();
    for (;;) {
      const int step = result->next();
      if (step == 0) break;
      if (step != 1) return failScan(result.get());
      const ExecPtr pointer{result->getInt64(0), result->getInt(4), result->getInt(5), result->getInt(6)};
      auto [entry, added] = read.emplace(
          InstanceKey(textOf(result.get(), 1).str(), textOf(result.get(), 2).str(), result->getInt(3)), pointer);
      // With id -1 no single row is picked: moves and state changes fall back to the statements
      // that go by instance and reach both rows.
      if (!added) entry->second.id = -1;  // two rows on one instance: written by key, as both are
    }
    // Taken over only after a complete scan. A partial map marked as known would hide existing
    // pointers and let a second one be inserted.
    execPtrs = std::move(read);
    execPtrsKnown = true;
  }
  auto entry = execPtrs.find(std::make_tuple(runName.view(), nodeName.view(), instance));
  if (entry != execPtrs.end()) found = &entry->second;
  return 0;
}

// Returns 2 when a pointer already stands on the instance, as distinct from 1 for a failed read or
// write, so callers can tell a conflict from a broken file.
int WorkflowState::writeExecPtr(const KobString& runName, const KobString& nodeName, int instance,
                                const KobString& containerName, int containerInstance, int state, int moveType,
                                int childMoveType) {
  ExecPtr* existing = nullptr;
  if (findExecPtr(runName, nodeName, instance, existing) != 0) return 1;
  if (existing) {
    lastError = catalogMessage(kSource, kMsgExecPtrExists, kLineExecPtrExists, {nodeName});
    return 2;
  }
  if (runStatement(Binder(preparedStatement(kInsertExecPtr))
                       .int64(nowSeconds())
                       .instanceKey(runName, nodeName, instance)
                       .text(containerName)
                       .integer(containerInstance)
                       .integer(state)
                       .integer(moveType)
                       .integer(childMoveType)) != 0) {
    forgetRowIds();
    return 1;
  }
  // The new row's id is read right after its insert, before another insert can replace it. Null
  // names are not kept, in line with findExecPtr, which reports them as absent.
  if (execPtrsKnown && !runName.isNull() && !nodeName.isNull()) {
    execPtrs.emplace(InstanceKey(runName.str(), nodeName.str(), instance),
                     ExecPtr{database->getLastInsertRowId(), state, moveType, childMoveType});
  }
  return 0;
}

// Returns 2 if the target is taken, -1 if there is nothing to move, 1 on failure. The target is
// tested first, so moving a pointer onto its own instance also gives 2. The state and move types
// are not changed by a move.
int WorkflowState::writeMoveExecPtr(const KobString& runName, const KobString& oldNodeName, int oldInstance,
                                    const KobString& newNodeName, int newInstance) {
  ExecPtr* target = nullptr;
  if (findExecPtr(runName, newNodeName, newInstance, target) != 0) return 1;
  if (target) {
    lastError = kobStringFormat(kTextMoveTargetExists, newNodeName.c_str(), newInstance);
    return 2;
  }
  const int64_t now = nowSeconds();
  ExecPtr* moved = nullptr;
  if (findExecPtr(runName, oldNodeName, oldInstance, moved) != 0) return 1;
  int changed = 0;
  // The row id is used where one row is known for certain. A null `moved` or an id of -1 leaves
  // `changed` at 0 and goes on to the move by instance.
  if (moved && moved->id >= 0) {
    if (runStatement(
            Binder(ownStatement(kMoveExecPtrById)).int64(now).text(newNodeName).integer(newInstance).int64(moved->id),
            &changed) != 0) {
      forgetRowIds();
      return 1;
    }
    if (changed == 0) forgetRowIds();  // gone behind this object's back: by key below
  }
  if (changed == 0) {
    if (runStatement(Binder(preparedStatement(kMoveExecPtr))
                         .int64(now)
                         .text(newNodeName)
                         .integer(newInstance)
                         .instanceKey(runName, oldNodeName, oldInstance),
                     &changed) != 0) {
      forgetRowIds();
      return 1;
    }
    if (changed == 0) return -1;
    // Moved by key: the kept pointers may no longer tell one row from another.
    forgetRowIds();
    return 0;
  }
  if (execPtrsKnown && !runName.isNull()) {
    // Copied before the erase, since `moved` points at the very entry that is erased.
    const ExecPtr pointer = *moved;
    auto entry = execPtrs.find(std::make_tuple(runName.view(), oldNodeName.view(), oldInstance));
    if (entry != execPtrs.end()) execPtrs.erase(entry);
    if (!newNodeName.isNull()) execPtrs.emplace(InstanceKey(runName.str(), newNodeName.str(), newInstance), pointer);
  }
  return 0;
}

// Deletes by instance and not by id, so duplicate rows go together and the one map entry for them
// can be dropped. Deleting where no pointer stands is a success.
int WorkflowState::writeDeleteExecPtr(const KobString& runName, const KobString& nodeName, int instance) {
  if (runStatement(Binder(preparedStatement(kDeleteExecPtr)).instanceKey(runName, nodeName, instance)) != 0) {
    forgetRowIds();
    return 1;
  }
  if (execPtrsKnown && !runName.isNull() && !nodeName.isNull()) {
    auto entry = execPtrs.find(std::make_tuple(runName.view(), nodeName.view(), instance));
    if (entry != execPtrs.end()) execPtrs.erase(entry);
  }
  return 0;
}

// Returns 0 also when no pointer stands on the instance; callers that need to know have to look it
// up. Repeated states cost no write, which holds only as long as every change to the table also
// reaches the kept pointer or clears it.
int WorkflowState::writeExecPtrState(const KobString& runName, const KobString& nodeName, int instance, int state,
                                     int moveType, int childMoveType) {
  // A null text matches no row of the file.
  if (runName.isNull() || nodeName.isNull()) return 0;
  ExecPtr* pointer = nullptr;
  if (findExecPtr(runName, nodeName, instance, pointer) != 0) return 1;
  if (!pointer) return 0;  // no pointer stands on the instance: no row to change
  if (pointer->id >= 0) {
    // The row holds these already (the pointer kept mirrors it): nothing to write.
    if (pointer->state == state && pointer->moveType == moveType && pointer->childMoveType == childMoveType) return 0;
    int changed = 0;
    if (runStatement(Binder(ownStatement(kExecPtrStateById))
                         .integer(state)
                         .integer(moveType)
                         .integer(childMoveType)
                         .int64(pointer->id),
                     &changed) != 0) {
      forgetRowIds();
      return 1;
    }
    // The mirror is changed only after the row was, so a failed write cannot make a later
    // identical call look already done.
    if (changed == 1) {
      *pointer = ExecPtr{pointer->id, state, moveType, childMoveType};
      return 0;
    }
    forgetRowIds();  // gone behind this object's back: by key below
  }
  const int rc = runStatement(Binder(preparedStatement(kUpdateExecPtrState))
                                  .integer(state)
                                  .integer(moveType)
                                  .integer(childMoveType)
                                  .instanceKey(runName, nodeName, instance));
  forgetRowIds();  // written by key: read again when next needed
  return rc;
}

// Reads the table directly instead of the kept map, because the map lacks the container and the
// time. A move updates a row without changing its ID, so this order is the one in which the
// pointers were created.
int WorkflowState::loadExecPtrs(const KobString& runName, std::vector<StateExecPtrRow>& rows) {
  return loadRunRows("SELECT * FROM \"wfs_exeptr\" WHERE JLID = ? ORDER BY ID", runName, rows,
                     [&](SqliteResultSet* current, StateExecPtrRow& row) {
                       current->getString(row.nodeName, col::kNid);
                       current->getString(row.containerName, col::kPnid);
                       if (readInstance(current, col::kNinst, "instance", row.instance) != 0 ||
                           readInstance(current, col::kPninst, "container instance", row.containerInstance) != 0) {
                         lastError += KobString(" in an execution pointer of node '") + row.nodeName + "'";
                         return 1;
                       }
                       row.state = current->getInt(col::kState);
                       row.moveType = current->getInt(col::kMtype);
                       row.childMoveType = current->getInt(col::kCldMtype);
                       row.time = current->getInt64(col::kTime);
                       return 0;
                     });
}

// COUNT(*) takes in all keys and use types, so an instance with five values and one stamp reports
// 6. Instances without any row do not appear.
int WorkflowState::loadInstanceRows(const KobString& runName, std::vector<StateInstanceRow>& rows) {
  if (writeWaiting() != 0) return 1;
  return loadRunRows("SELECT NID, NINST, COUNT(*) FROM \"wfs_keyval\" WHERE JLID = ? GROUP BY NID, NINST", runName,
                     rows, [&](SqliteResultSet* current, StateInstanceRow& row) {
                       current->getString(row.nodeName, 0);
                       if (readInstance(current, 1, "instance", row.instance) != 0) {
                         lastError += KobString(" in a value of node '") + row.nodeName + "'";
                         return 1;
                       }
                       row.rows = current->getInt64(2);
                       return 0;
                     });
}

// ---- Events

int WorkflowState::writeEvent(const KobString& runName, const KobString& nodeName, int instance,
                              const KobString& nodeType, const KobString& name, const KobString& data,
                              int64_t eventId) {
  // An event is identified by run and event id alone. The same id on another node or instance of
  // the run is still a duplicate and returns 2 without writing.
  bool exists = false;
  if (hasRow(Binder(preparedStatement(kSelectEvent)).text(runName).int64(eventId), exists) != 0) return 1;
  if (exists) {
    lastError = catalogMessage(kSource, kMsgEventExists, kLineEventExists, {name, eventId, nodeName, instance});
    return 2;
  }
  return runStatement(Binder(preparedStatement(kInsertEvent))
                          .int64(nowSeconds())
                          .instanceKey(runName, nodeName, instance)
                          .text(name)
                          .text(data)
                          .int64(eventId)
                          .text(nodeType));
}

// Rows come in the order of their event ids, which need not be the order in which they were
// written.
int WorkflowState::loadEvents(const KobString& runName, std::vector<StateEventRow>& rows) {
  return loadRunRows("SELECT * FROM \"wfs_event\" WHERE JLID = ? ORDER BY EVID", runName, rows,
                     [&](SqliteResultSet* current, StateEventRow& row) {
                       // Read before the instance, because the error text below names the event by
                       // it.
                       row.eventId = current->getInt64(col::kEvId);
                       current->getString(row.nodeName, col::kNid);
                       if (readInstance(current, col::kNinst, "instance", row.instance) != 0) {
                         lastError += kobStringFormat(" in the event %lld", static_cast<long long>(row.eventId));
                         return 1;
                       }
                       current->getString(row.nodeType, col::kEvNodeType);
                       current->getString(row.name, col::kEvName);
                       current->getString(row.data, col::kEvData);
                       row.time = current->getInt64(col::kTime);
                       return 0;
                     });
}

// ---- Job-level variables and job documents

int WorkflowState::findJobVarRow(const KobString& runName, const KobString& key, bool& found) {
  // Set before the query, so the caller sees false even when it fails.
  found = false;
  return hasRow(Binder(preparedStatement(kSelectJobVar)).text(runName).text(key), found);
}

// Inserts the variable or updates the one the run has under that key. Leaving early skips the
// commit, so a failure while the variable is written does not leave a newly stored document
// committed on its own.
int WorkflowState::writeJobVar(const KobString& runName, const KobString& jobIdOfRun, const KobString& key,
                               const KobString& value, int valueType) {
  if (!database) return failNotOpen();
  // A job document and the variable naming it are one step.
  SqliteTransaction transaction(*database);
  if (!transaction.ok()) return failDatabase();

  // Only whether the row is there: its document need not be read for that.
  bool exists = false;
  if (findJobVarRow(runName, key, exists) != 0) return 1;

  KobString stored = value;
  if (key.compare(kJobDocumentKey, true) == 0) {
    int64_t documentId = 0;
    if (storeJobFile(jobIdOfRun, value, documentId) != 0) return 1;
    // The document comes first because its id is needed here: a text stored in row 7 makes the
    // variable's value 7.
    stored.assign(documentId);
  }

  // The update binds neither the value type nor the job id, so an existing variable keeps the ones
  // from its first write.
  const int rc =
      exists ? runStatement(
                   Binder(preparedStatement(kUpdateJobVar)).int64(nowSeconds()).text(stored).text(runName).text(key))
             : runStatement(Binder(preparedStatement(kInsertJobVar))
                                .int64(nowSeconds())
                                .text(runName)
                                .text(jobIdOfRun)
                                .text(key)
                                .text(stored)
                                .integer(valueType));
  if (rc != 0) return 1;
  return transaction.commit() ? 0 : failDatabase();
}

// Gives the id of a row with this job id and text, adding one only if there is none. Saving an
// unchanged document again therefore reuses its row instead of storing another copy.
int WorkflowState::storeJobFile(const KobString& jobIdOfDocument, const KobString& text, int64_t& rowId) {
  {
    // The block closes the query's result before the insert runs.
    ResultGuard result(runQuery(Binder(preparedStatement(kSelectJobFile)).text(jobIdOfDocument).text(text), false));
    if (!result) return 1;
    const int rc = firstRow(result.get());
    if (rc == 0) {
      rowId = result->getInt64(col::kId);
      return 0;
    }
    if (rc != -1) return rc;
  }
  if (runStatement(Binder(preparedStatement(kInsertJobFile)).text(jobIdOfDocument).text(text)) != 0) return 1;
  rowId = database->getLastInsertRowId();
  return 0;
}

// Returns -1 for an unknown id and leaves `text` alone; resolveJobDocument decides what that
// means.
int WorkflowState::loadJobFile(int64_t rowId, KobString& text) {
  ResultGuard result(runQuery(Binder(preparedStatement(kSelectJobFileById)).int64(rowId), false));
  if (!result) return 1;
  if (const int rc = firstRow(result.get())) return rc;
  result->getString(text, col::kJobText);
  return 0;
}

// Turns the stored value of a job document variable into the document. It returns 0 or 1 and never
// -1, because its callers use -1 for a variable that does not exist.
int WorkflowState::resolveJobDocument(const KobString& runName, const KobString& reference, KobString& document) {
  bool ok = false;
  const int64_t documentId = reference.toInt64(&ok);
  // SQLite numbers these rows from 1 upwards, so 0 or a negative number cannot be a reference that
  // storeJobFile produced.
  if (!ok || documentId <= 0) {
    lastError = KobString("the job document reference '") + reference + "' of run '" + runName +
                "' in the state file is not a row id";
    return 1;
  }
  const int rc = loadJobFile(documentId, document);
  if (rc == -1) {
    // A reference to a document that is gone is a damaged file, not a missing variable.
    lastError = kobStringFormat("the job document %lld of run '%s' is missing from the state file",
                                static_cast<long long>(documentId), runName.c_str());
    return 1;
  }
  return rc;
}

// Returns -1 when the variable is missing. `value` and `valueType` are assigned at the very end,
// so a broken document reference leaves the caller's variables unchanged.
int WorkflowState::readJobVar(const KobString& runName, const KobString& key, KobString& value, int* valueType) {
  ResultGuard result(runQuery(Binder(preparedStatement(kSelectJobVar)).text(runName).text(key), false));
  if (!result) return 1;
  if (const int rc = firstRow(result.get())) return rc;
  KobString stored = textOf(result.get(), col::kJvVal);
  const int type = result->getInt(col::kJvVtype);
  if (key.compare(kJobDocumentKey, true) == 0) {
    KobString document;
    if (resolveJobDocument(runName, stored, document) != 0) return 1;
    stored = std::move(document);
  }
  value = std::move(stored);
  if (valueType) *valueType = type;
  return 0;
}

// Loads all variables of a run in the order of their first write, since an update keeps the row's
// ID, with documents already in place of their ids.
int WorkflowState::readJobVars(const KobString& runName, std::vector<StateJobVarRow>& rows) {
  return loadRunRows("SELECT * FROM \"wfs_jobvars\" WHERE JLID = ? ORDER BY ID", runName, rows,
                     [&](SqliteResultSet* current, StateJobVarRow& row) {
                       current->getString(row.key, col::kJvKey);
                       current->getString(row.value, col::kJvVal);
                       row.valueType = current->getInt(col::kJvVtype);
                       row.time = current->getInt64(col::kTime);
                       if (row.key.compare(kJobDocumentKey, true) == 0) {
                         KobString document;
                         // One unresolvable document fails the whole load, and loadRunRows then
                         // returns no rows at all, so a restore does not go on with a row id in
                         // the place of a document.
                         if (resolveJobDocument(runName, row.value, document) != 0) return 1;
                         row.value = std::move(document);
                       }
                       return 0;
                     });
}
