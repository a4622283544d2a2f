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

namespace {

constexpr const char* kCatalog = "Process Flow";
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

constexpr const char* kStampKey = "_CStamp_";
constexpr const char* kStartTimeKey = "__START_TIME";
constexpr const char* kJobDocumentKey = "__WFS_JOB__";
constexpr int kUseStamp = 3;

// Statement indexes (the order in which they are prepared).
enum : int {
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

KobString message(int number, int line, std::initializer_list<KobMsgArg> args = {}) {
  return kob_get_message(kCatalog, number, kSource, line, args);
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

void copyTo(KobString* error, const KobString& text) {
  if (error) *error = text;
}

// Binds parameters 0, 1, 2 ... in turn; `ok` turns false at the first bind that fails.
class Binder {
 public:
  explicit Binder(SqliteStatement* statement) : statement_(statement) {}
  Binder& text(const KobString& value) {
    ok_ = ok_ && statement_->bindString(next_, value);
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
  bool ok() const { return ok_; }

 private:
  SqliteStatement* statement_;
  int next_ = 0;
  bool ok_ = true;
};

// Frees a result set on every path out of a scan.
class ResultGuard {
 public:
  explicit ResultGuard(SqliteResultSet* result) : result_(result) {}
  ~ResultGuard() {
    if (result_) result_->close();
  }
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  SqliteResultSet* get() const { return result_; }
  SqliteResultSet* operator->() const { return result_; }
  explicit operator bool() const { return result_ != nullptr; }

 private:
  SqliteResultSet* result_;
};

// Releases a statement made for one call.
class StatementGuard {
 public:
  explicit StatementGuard(SqliteStatement* statement) : statement_(statement) {}
  ~StatementGuard() {
    if (statement_) statement_->release();
  }
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;
  SqliteStatement* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  SqliteStatement* statement_;
};

KobString textOf(SqliteResultSet* row, int column) {
  KobString value;
  row->getString(value, column);
  return value;
}

}  // namespace

// ---- Helpers

SqliteStatement* WorkflowState::preparedStatement(int index) {
  SqliteStatement* statement = database ? statements[index] : nullptr;
  if (!statement) lastError = KobString(kTextNotOpen);
  return statement;
}

int WorkflowState::failNotOpen() {
  lastError = KobString(kTextNotOpen);
  return 1;
}

SqliteStatement* WorkflowState::prepareOnce(const KobString& sql) {
  if (!database) {
    failNotOpen();
    return nullptr;
  }
  SqliteStatement* statement = database->prepare(sql);
  if (!statement) failDatabase();
  return statement;
}

int WorkflowState::failScan(SqliteResultSet* result) {
  failResult(result);
  if (lastError.isEmpty()) lastError = message(kMsgOutOfMemory, kLineScanFailed);
  return 1;
}

int WorkflowState::failOutOfMemory() {
  lastError = message(kMsgOutOfMemory, kLineScanFailed);
  return 1;
}

int WorkflowState::readInstance(SqliteResultSet* row, int column, const char* what, int& out) {
  const int64_t value = row->getInt64(column);
  if (value < 0 || value > INT_MAX) {
    lastError = kobStringFormat("the state file holds an invalid %s %lld", what, static_cast<long long>(value));
    return 1;
  }
  out = static_cast<int>(value);
  return 0;
}

// ---- Locked entry points

int WorkflowState::putKey(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                          const KobString& key, const KobString& value, int valueType, int useType, bool metric) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeKey(runName, nodeName, instance, key, value, valueType, useType, metric ? 1 : 0);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::setComplete(KobString* error, const KobString& runName, const KobString& nodeName,
                               int instance, bool success) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeCompletionStamp(runName, nodeName, instance, success);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::addExecPtr(KobString* error, const KobString& runName, const KobString& nodeName,
                              int instance, const KobString& containerName, int containerInstance, int state,
                              int moveType, int childMoveType) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeExecPtr(runName, nodeName, instance, containerName, containerInstance, state, moveType,
                      childMoveType);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::moveExecPtr(KobString* error, const KobString& runName, const KobString& oldNodeName,
                               int oldInstance, const KobString& newNodeName, int newInstance) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeMoveExecPtr(runName, oldNodeName, oldInstance, newNodeName, newInstance);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::deleteExecPtr(KobString* error, const KobString& runName, const KobString& nodeName,
                                 int instance) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeDeleteExecPtr(runName, nodeName, instance);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::updateExecPtrState(KobString* error, const KobString& runName, const KobString& nodeName,
                                      int instance, int state, int moveType, int childMoveType) {
  // Not silenced: a restore replays the contexts and their states must still reach the file.
  KoLockGuard guard(lock);
  int rc;
  try {
    rc = writeExecPtrState(runName, nodeName, instance, state, moveType, childMoveType);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::addEvent(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                            const KobString& nodeType, const KobString& name, const KobString& data,
                            int64_t eventId) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeEvent(runName, nodeName, instance, nodeType, name, data, eventId);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::putJobVar(KobString* error, const KobString& runName, const KobString& jobIdOfRun,
                             const KobString& key, const KobString& value, int valueType) {
  KoLockGuard guard(lock);
  if (suspendCount > 0) return 0;
  int rc;
  try {
    rc = writeJobVar(runName, jobIdOfRun, key, value, valueType);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::getJobVar(KobString* error, const KobString& runName, const KobString& key, KobString& value,
                             int* valueType) {
  KoLockGuard guard(lock);
  int rc;
  try {
    rc = readJobVar(runName, key, value, valueType);
  } catch (const std::bad_alloc&) {
    rc = failOutOfMemory();
  }
  copyTo(error, lastError);
  return rc;
}

int WorkflowState::loadJobVars(KobString* error, const KobString& runName, std::vector<StateJobVarRow>& rows) {
  KoLockGuard guard(lock);
  const int rc = readJobVars(runName, rows);
  copyTo(error, lastError);
  return rc;
}

// ---- Node values and completion stamps

int WorkflowState::writeKey(const KobString& runName, const KobString& nodeName, int instance,
                            const KobString& key, const KobString& value, int valueType, int useType, int metric) {
  if (!database) return failNotOpen();
  // A LAST-mode delete and the append after it are one step.
  SqliteTransaction transaction(*database);
  if (!transaction.ok()) return failDatabase();

  int64_t rowId = 0;
  int rc = findKey(runName, nodeName, instance, key, useType, nullptr, nullptr, &rowId);
  if (rc == 1) return 1;
  if (rc == 0) {
    int64_t newestStamp = -1;
    rc = findLatestStamp(runName, nodeName, instance, nullptr, &newestStamp, nullptr);
    if (rc == 1) return 1;
    if (rc == -1 || rowId > newestStamp) {
      // The row belongs to the current run: one row per key and run.
      SqliteStatement* update = preparedStatement(kUpdateKey);
      if (!update) return 1;
      if (!Binder(update).int64(nowSeconds()).text(value).integer(metric).int64(rowId).ok() ||
          !update->execute()) {
        return failStatement(update);
      }
      return transaction.commit() ? 0 : failDatabase();
    }
    // The first write of an old key in a new run: in LAST mode the earlier runs go, but
    // not what this run has written already (those rows lie after the newest stamp).
    if (mode == kModeLast && deleteRunsUpTo(runName, nodeName, instance, newestStamp) != 0) return 1;
  }

  SqliteStatement* insert = preparedStatement(kInsertKey);
  if (!insert) return 1;
  if (!Binder(insert)
           .int64(nowSeconds())
           .text(runName)
           .text(nodeName)
           .integer(instance)
           .text(key)
           .text(value)
           .integer(valueType)
           .integer(useType)
           .integer(metric)
           .ok() ||
      !insert->execute()) {
    return failStatement(insert);
  }
  return transaction.commit() ? 0 : failDatabase();
}

int WorkflowState::deleteRunsUpTo(const KobString& runName, const KobString& nodeName, int instance,
                                  int64_t stampId) {
  // Made for the call: it runs once per re-run of an instance in LAST mode, and the
  // statement array and its release belong to the file's life cycle.
  StatementGuard remove(prepareOnce(
      KobString("DELETE FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND ID <= ?")));
  if (!remove) return 1;
  if (!Binder(remove.get()).text(runName).text(nodeName).integer(instance).int64(stampId).ok() ||
      !remove.get()->execute()) {
    return failStatement(remove.get());
  }
  return 0;
}

int WorkflowState::writeCompletionStamp(const KobString& runName, const KobString& nodeName, int instance,
                                        bool success) {
  int count = 0;
  const int rc = findLatestStamp(runName, nodeName, instance, &count, nullptr, nullptr);
  if (rc == 1) return 1;
  if (rc == -1) count = 0;
  SqliteStatement* insert = preparedStatement(kInsertKey);
  if (!insert) return 1;
  if (!Binder(insert)
           .int64(nowSeconds())
           .text(runName)
           .text(nodeName)
           .integer(instance)
           .text(KobString(kStampKey))
           .integer(count + 1)
           .integer(success ? 1 : 0)
           .integer(kUseStamp)
           .integer(0)
           .ok() ||
      !insert->execute()) {
    return failStatement(insert);
  }
  return 0;
}

int WorkflowState::findKey(const KobString& runName, const KobString& nodeName, int instance,
                           const KobString& key, int useType, KobString* value, int* valueType, int64_t* rowId) {
  SqliteStatement* select = preparedStatement(kSelectKey);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(nodeName).integer(instance).text(key).integer(useType).ok()) {
    return failStatement(select);
  }
  ResultGuard result(select->executeQuery());
  if (!result) return failStatement(select);
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result.get());
  if (value) result->getString(*value, col::kKvVal);
  if (valueType) *valueType = result->getInt(col::kKvVtype);
  if (rowId) *rowId = result->getInt64(col::kId);
  return 0;
}

int WorkflowState::findLatestStamp(const KobString& runName, const KobString& nodeName, int instance, int* count,
                                   int64_t* newestId, int* newestSuccess) {
  SqliteStatement* select = preparedStatement(kSelectStamps);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(nodeName).integer(instance).ok()) return failStatement(select);
  ResultGuard result(select->executeQueryBuffered(-1));
  if (!result) return failStatement(select);
  const int64_t rows = result->getRowCount();
  if (rows > INT_MAX) {
    lastError = kobStringFormat("the state file holds too many completion stamps for node '%s'", nodeName.c_str());
    return 1;
  }
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result.get());
  if (count) *count = static_cast<int>(rows);
  if (newestId) *newestId = result->getInt64(col::kId);
  if (newestSuccess) *newestSuccess = result->getInt(col::kStampVtype);
  return 0;
}

int WorkflowState::findStampRow(const KobString& runName, const KobString& nodeName, int instance,
                                int stampNumber, int64_t& rowId) {
  StatementGuard select(prepareOnce(KobString(
      "SELECT ID FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND KEY = '_CStamp_' "
      "AND UTYPE = 3 AND VAL = ? ORDER BY ID DESC")));
  if (!select) return 1;
  if (!Binder(select.get()).text(runName).text(nodeName).integer(instance).integer(stampNumber).ok()) {
    return failStatement(select.get());
  }
  ResultGuard result(select.get()->executeQuery());
  if (!result) return failStatement(select.get());
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result.get());
  rowId = result->getInt64(0);
  return 0;
}

int WorkflowState::getMaxStartedInstance(const KobString& runName, const KobString& nodeName, int& instance) {
  instance = 0;
  StatementGuard select(
      prepareOnce(KobString("SELECT MAX(\"NINST\") FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND KEY = '") +
                  kStartTimeKey + "'"));
  if (!select) return 1;
  if (!Binder(select.get()).text(runName).text(nodeName).ok()) return failStatement(select.get());
  ResultGuard result(select.get()->executeQuery());
  if (!result) return failStatement(select.get());
  result->rewind();
  const int step = result->next();
  if (step == 0) return 0;
  if (step != 1) return failScan(result.get());
  int highest = 0;
  if (readInstance(result.get(), 0, "instance", highest) != 0) {
    lastError += KobString(" for node '") + nodeName + "'";
    return 1;
  }
  instance = highest;
  return 0;
}

int WorkflowState::selectKeyRows(const KobString& runName, const KobString& nodeName, int instance,
                                 int64_t afterId, int64_t upToId, int stampNumber, std::vector<StateKeyRow>& rows) {
  StatementGuard select(prepareOnce(KobString(
      "SELECT * FROM \"wfs_keyval\" WHERE JLID = ? AND NID = ? AND NINST = ? AND ID > ? AND ID <= ? ORDER BY ID")));
  if (!select) return 1;
  if (!Binder(select.get()).text(runName).text(nodeName).integer(instance).int64(afterId).int64(upToId).ok()) {
    return failStatement(select.get());
  }
  ResultGuard result(select.get()->executeQueryBuffered(-1));
  if (!result) return failStatement(select.get());
  const int64_t count = result->getRowCount();
  if (count > 0) rows.reserve(static_cast<size_t>(count));
  result->rewind();
  for (;;) {
    const int step = result->next();
    if (step == 0) return 0;
    if (step != 1) return failScan(result.get());
    StateKeyRow& row = rows.emplace_back();
    row.runName = runName;
    row.nodeName = nodeName;
    row.instance = instance;
    result->getString(row.key, col::kKvKey);
    result->getString(row.value, col::kKvVal);
    row.valueType = result->getInt(col::kKvVtype);
    row.useType = result->getInt(col::kKvUtype);
    row.metric = result->getInt(col::kKvMetric);
    row.stampNumber = stampNumber;
    row.time = result->getInt64(col::kTime);
  }
}

int WorkflowState::loadNodeKeys(const KobString& runName, const KobString& nodeName, int instance,
                                std::vector<StateKeyRow>& rows, int& stampNumber) {
  lastError.setNull();
  rows.clear();
  stampNumber = -1;
  std::vector<StateKeyRow> found;
  try {
    int count = 0;
    int64_t newestId = -1;
    int rc = findLatestStamp(runName, nodeName, instance, &count, &newestId, nullptr);
    if (rc == 1) return 1;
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
    if (count >= 2) {
      rc = findStampRow(runName, nodeName, instance, count - 1, previousId);
      if (rc != 0) return rc;
    }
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

int WorkflowState::writeExecPtr(const KobString& runName, const KobString& nodeName, int instance,
                                const KobString& containerName, int containerInstance, int state, int moveType,
                                int childMoveType) {
  SqliteStatement* select = preparedStatement(kSelectExecPtr);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(nodeName).integer(instance).ok()) return failStatement(select);
  {
    ResultGuard result(select->executeQueryBuffered(-1));
    if (!result) return failStatement(select);
    if (result->getRowCount() > 0) {
      lastError = message(kMsgExecPtrExists, kLineExecPtrExists, {nodeName});
      return 2;
    }
  }
  SqliteStatement* insert = preparedStatement(kInsertExecPtr);
  if (!insert) return 1;
  if (!Binder(insert)
           .int64(nowSeconds())
           .text(runName)
           .text(nodeName)
           .integer(instance)
           .text(containerName)
           .integer(containerInstance)
           .integer(state)
           .integer(moveType)
           .integer(childMoveType)
           .ok() ||
      !insert->execute()) {
    return failStatement(insert);
  }
  return 0;
}

int WorkflowState::writeMoveExecPtr(const KobString& runName, const KobString& oldNodeName, int oldInstance,
                                    const KobString& newNodeName, int newInstance) {
  SqliteStatement* select = preparedStatement(kSelectExecPtr);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(newNodeName).integer(newInstance).ok()) return failStatement(select);
  {
    ResultGuard result(select->executeQueryBuffered(-1));
    if (!result) return failStatement(select);
    if (result->getRowCount() > 0) {
      lastError = kobStringFormat(kTextMoveTargetExists, newNodeName.c_str(), newInstance);
      return 2;
    }
  }
  SqliteStatement* move = preparedStatement(kMoveExecPtr);
  if (!move) return 1;
  int changed = 0;
  if (!Binder(move)
           .int64(nowSeconds())
           .text(newNodeName)
           .integer(newInstance)
           .text(runName)
           .text(oldNodeName)
           .integer(oldInstance)
           .ok() ||
      !move->execute(&changed)) {
    return failStatement(move);
  }
  return changed == 0 ? -1 : 0;
}

int WorkflowState::writeDeleteExecPtr(const KobString& runName, const KobString& nodeName, int instance) {
  SqliteStatement* remove = preparedStatement(kDeleteExecPtr);
  if (!remove) return 1;
  if (!Binder(remove).text(runName).text(nodeName).integer(instance).ok() || !remove->execute()) {
    return failStatement(remove);
  }
  return 0;
}

int WorkflowState::writeExecPtrState(const KobString& runName, const KobString& nodeName, int instance, int state,
                                     int moveType, int childMoveType) {
  SqliteStatement* update = preparedStatement(kUpdateExecPtrState);
  if (!update) return 1;
  if (!Binder(update)
           .integer(state)
           .integer(moveType)
           .integer(childMoveType)
           .text(runName)
           .text(nodeName)
           .integer(instance)
           .ok() ||
      !update->execute()) {
    return failStatement(update);
  }
  return 0;
}

int WorkflowState::loadExecPtrs(const KobString& runName, std::vector<StateExecPtrRow>& rows) {
  rows.clear();
  try {
    StatementGuard select(prepareOnce(KobString("SELECT * FROM \"wfs_exeptr\" WHERE JLID = ? ORDER BY ID")));
    if (!select) return 1;
    if (!Binder(select.get()).text(runName).ok()) return failStatement(select.get());
    ResultGuard result(select.get()->executeQueryBuffered(-1));
    if (!result) return failStatement(select.get());
    std::vector<StateExecPtrRow> found;
    result->rewind();
    for (;;) {
      const int step = result->next();
      if (step == 0) break;
      if (step != 1) return failScan(result.get());
      StateExecPtrRow row;
      row.runName = runName;
      result->getString(row.nodeName, col::kNid);
      result->getString(row.containerName, col::kPnid);
      if (readInstance(result.get(), col::kNinst, "instance", row.instance) != 0 ||
          readInstance(result.get(), col::kPninst, "container instance", row.containerInstance) != 0) {
        lastError += KobString(" in an execution pointer of node '") + row.nodeName + "'";
        return 1;
      }
      row.state = result->getInt(col::kState);
      row.moveType = result->getInt(col::kMtype);
      row.childMoveType = result->getInt(col::kCldMtype);
      row.time = result->getInt64(col::kTime);
      found.push_back(std::move(row));
    }
    rows = std::move(found);
    return 0;
  } catch (const std::bad_alloc&) {
    rows.clear();
    return failOutOfMemory();
  }
}

// ---- Events

int WorkflowState::writeEvent(const KobString& runName, const KobString& nodeName, int instance,
                              const KobString& nodeType, const KobString& name, const KobString& data,
                              int64_t eventId) {
  SqliteStatement* select = preparedStatement(kSelectEvent);
  if (!select) return 1;
  if (!Binder(select).text(runName).int64(eventId).ok()) return failStatement(select);
  {
    ResultGuard result(select->executeQueryBuffered(-1));
    if (!result) return failStatement(select);
    if (result->getRowCount() > 0) {
      lastError = message(kMsgEventExists, kLineEventExists, {name, eventId, nodeName, instance});
      return 2;
    }
  }
  SqliteStatement* insert = preparedStatement(kInsertEvent);
  if (!insert) return 1;
  if (!Binder(insert)
           .int64(nowSeconds())
           .text(runName)
           .text(nodeName)
           .integer(instance)
           .text(name)
           .text(data)
           .int64(eventId)
           .text(nodeType)
           .ok() ||
      !insert->execute()) {
    return failStatement(insert);
  }
  return 0;
}

int WorkflowState::loadEvents(const KobString& runName, std::vector<StateEventRow>& rows) {
  rows.clear();
  try {
    StatementGuard select(prepareOnce(KobString("SELECT * FROM \"wfs_event\" WHERE JLID = ? ORDER BY EVID")));
    if (!select) return 1;
    if (!Binder(select.get()).text(runName).ok()) return failStatement(select.get());
    ResultGuard result(select.get()->executeQueryBuffered(-1));
    if (!result) return failStatement(select.get());
    std::vector<StateEventRow> found;
    if (result->getRowCount() > 0) found.reserve(static_cast<size_t>(result->getRowCount()));
    result->rewind();
    for (;;) {
      const int step = result->next();
      if (step == 0) break;
      if (step != 1) return failScan(result.get());
      StateEventRow row;
      row.runName = runName;
      row.eventId = result->getInt64(col::kEvId);
      result->getString(row.nodeName, col::kNid);
      if (readInstance(result.get(), col::kNinst, "instance", row.instance) != 0) {
        lastError += kobStringFormat(" in the event %lld", static_cast<long long>(row.eventId));
        return 1;
      }
      result->getString(row.nodeType, col::kEvNodeType);
      result->getString(row.name, col::kEvName);
      result->getString(row.data, col::kEvData);
      row.time = result->getInt64(col::kTime);
      found.push_back(std::move(row));
    }
    rows = std::move(found);
    return 0;
  } catch (const std::bad_alloc&) {
    rows.clear();
    return failOutOfMemory();
  }
}

// ---- Job-level variables and job documents

int WorkflowState::findJobVarRow(const KobString& runName, const KobString& key, bool& found) {
  found = false;
  SqliteStatement* select = preparedStatement(kSelectJobVar);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(key).ok()) return failStatement(select);
  ResultGuard result(select->executeQueryBuffered(-1));
  if (!result) return failStatement(select);
  found = result->getRowCount() > 0;
  return 0;
}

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
    stored.assign(documentId);
  }

  if (!exists) {
    SqliteStatement* insert = preparedStatement(kInsertJobVar);
    if (!insert) return 1;
    if (!Binder(insert)
             .int64(nowSeconds())
             .text(runName)
             .text(jobIdOfRun)
             .text(key)
             .text(stored)
             .integer(valueType)
             .ok() ||
        !insert->execute()) {
      return failStatement(insert);
    }
  } else {
    SqliteStatement* update = preparedStatement(kUpdateJobVar);
    if (!update) return 1;
    if (!Binder(update).int64(nowSeconds()).text(stored).text(runName).text(key).ok() || !update->execute()) {
      return failStatement(update);
    }
  }
  return transaction.commit() ? 0 : failDatabase();
}

int WorkflowState::storeJobFile(const KobString& jobIdOfDocument, const KobString& text, int64_t& rowId) {
  SqliteStatement* select = preparedStatement(kSelectJobFile);
  if (!select) return 1;
  if (!Binder(select).text(jobIdOfDocument).text(text).ok()) return failStatement(select);
  {
    ResultGuard result(select->executeQuery());
    if (!result) return failStatement(select);
    result->rewind();
    const int step = result->next();
    if (step == 1) {
      rowId = result->getInt64(col::kId);
      return 0;
    }
    if (step != 0) return failScan(result.get());
  }
  SqliteStatement* insert = preparedStatement(kInsertJobFile);
  if (!insert) return 1;
  if (!Binder(insert).text(jobIdOfDocument).text(text).ok() || !insert->execute()) return failStatement(insert);
  rowId = database->getLastInsertRowId();
  return 0;
}

int WorkflowState::loadJobFile(int64_t rowId, KobString& text) {
  SqliteStatement* select = preparedStatement(kSelectJobFileById);
  if (!select) return 1;
  if (!Binder(select).int64(rowId).ok()) return failStatement(select);
  ResultGuard result(select->executeQuery());
  if (!result) return failStatement(select);
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result.get());
  result->getString(text, col::kJobText);
  return 0;
}

int WorkflowState::resolveJobDocument(const KobString& runName, const KobString& reference, KobString& document) {
  bool ok = false;
  const int64_t documentId = reference.toInt64(&ok);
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

int WorkflowState::readJobVar(const KobString& runName, const KobString& key, KobString& value, int* valueType) {
  SqliteStatement* select = preparedStatement(kSelectJobVar);
  if (!select) return 1;
  if (!Binder(select).text(runName).text(key).ok()) return failStatement(select);
  ResultGuard result(select->executeQuery());
  if (!result) return failStatement(select);
  result->rewind();
  const int step = result->next();
  if (step == 0) return -1;
  if (step != 1) return failScan(result.get());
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

int WorkflowState::readJobVars(const KobString& runName, std::vector<StateJobVarRow>& rows) {
  rows.clear();
  try {
    StatementGuard select(prepareOnce(KobString("SELECT * FROM \"wfs_jobvars\" WHERE JLID = ? ORDER BY ID")));
    if (!select) return 1;
    if (!Binder(select.get()).text(runName).ok()) return failStatement(select.get());
    ResultGuard result(select.get()->executeQueryBuffered(-1));
    if (!result) return failStatement(select.get());
    std::vector<StateJobVarRow> found;
    result->rewind();
    for (;;) {
      const int step = result->next();
      if (step == 0) break;
      if (step != 1) return failScan(result.get());
      StateJobVarRow row;
      row.runName = runName;
      result->getString(row.key, col::kJvKey);
      result->getString(row.value, col::kJvVal);
      row.valueType = result->getInt(col::kJvVtype);
      row.time = result->getInt64(col::kTime);
      if (row.key.compare(kJobDocumentKey, true) == 0) {
        KobString document;
        if (resolveJobDocument(runName, row.value, document) != 0) return 1;
        row.value = std::move(document);
      }
      found.push_back(std::move(row));
    }
    rows = std::move(found);
    return 0;
  } catch (const std::bad_alloc&) {
    rows.clear();
    return failOutOfMemory();
  }
}
