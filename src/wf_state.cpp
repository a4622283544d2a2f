// Life cycle of a state file: schema, create, open, clone, remove and listing.
#include "wf_state.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>

#include <kofiles.h>
#include <kolite.h>
#include <kotables.h>

#include "catalog.h"

namespace {

constexpr const char* kSource = "wf_state";

// open/create on an object whose database is open.
constexpr int kMsgAlreadyOpen = 1649;
constexpr int kLineOpenAlreadyOpen = 451;
constexpr int kLineCreateAlreadyOpen = 611;
// The lock could not be made ({1}: what).
constexpr int kMsgCouldNotCreate = 1585;
constexpr int kLineLockFailure = 2649;
constexpr const char* kWhatLock = "mutex";
// The wfs_priv checks of open.
constexpr int kMsgNoVersion = 1650;
constexpr int kLineNoVersion = 476;
constexpr int kMsgBadVersion = 1651;  // {1}: the version read
constexpr int kLineBadVersion = 488;
constexpr int kMsgNoMode = 1662;
constexpr int kLineNoMode = 501;
constexpr int kMsgBadMode = 1652;  // {1}: the mode read
constexpr int kLineBadMode = 513;
constexpr int kMsgNoJobId = 512;
constexpr int kLineNoJobId = 529;
constexpr int kMsgOtherJob = 1654;
constexpr int kLineOtherJob = 540;
constexpr int kMsgNoStateId = 1655;
constexpr int kLineNoStateId = 553;
constexpr int kMsgNoRepository = 506;
constexpr int kLineNoRepository = 569;
// The state folder could not be made ({1}: base/prefix, {2}: code).
constexpr int kMsgNoFolder = 1656;
constexpr int kLineNoFolder = 648;
// A statistics-only state cloned into another mode.
constexpr int kMsgStatsClone = 1657;
constexpr int kLineStatsClone = 820;
constexpr int kLineCloneNoErrorText = 803;

constexpr const char* kTextCloneNoErrorText = "caller failed to specify out_err";
constexpr const char* kTextNotLoaded = "State file not loaded";
constexpr const char* kTextModeMismatch = "State mode mismatch";
constexpr const char* kTextNotWorkTableUri = "URI in not a worktable definition";
constexpr const char* kTextRemoveNotLoaded = "WorkFlow State was not initialized";
constexpr const char* kTextIncomplete = "the state file '%s' is incomplete: its creation did not finish";

constexpr const char* kSharedOutputPath = "BASE/SHARED_OUTPUT_PATH";
constexpr const char* kStateFileExtension = ".wfs";
// A state file is made under its name with this suffix and renamed into place when whole.
constexpr const char* kBuildingSuffix = ".part";
constexpr const char* kStampKey = "_CStamp_";
constexpr const char* kJobDocumentKey = "__WFS_JOB__";
constexpr int kVarTable = 1;  // WEVariableType of a table held by the run

constexpr const char* kPrivTable = "wfs_priv";
constexpr const char* kKeyValTable = "wfs_keyval";
constexpr const char* kEventTable = "wfs_event";
constexpr const char* kExecPtrTable = "wfs_exeptr";
constexpr const char* kJobVarsTable = "wfs_jobvars";
constexpr const char* kJobFileTable = "wfs_jobfile";

struct TableSchema {
  const char* name;
  const char* columns;
};
// Creation order; every table begins with its row id.
constexpr TableSchema kTables[] = {
    {kPrivTable, "ID INTEGER PRIMARY KEY, TIME INTEGER, TYPE INTEGER, KEY VARCHAR, VAL VARCHAR"},
    {kKeyValTable,
     "ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, NID VARCHAR, NINST INTEGER, KEY VARCHAR, "
     "VAL VARCHAR, VTYPE INTEGER, UTYPE INTEGER, METRIC INTEGER"},
    {kEventTable,
     "ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, NID VARCHAR, NINST INTEGER, NAME VARCHAR, "
     "DATA VARCHAR, EVID INTEGER, NTYPE VARCHAR"},
    {kExecPtrTable,
     "ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, NID VARCHAR, NINST INTEGER, PNID VARCHAR, "
     "PNINST INTEGER, STATE INTEGER, MTYPE INTEGER, CLDMTYPE INTEGER"},
    {kJobVarsTable,
     "ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, JID VARCHAR, KEY VARCHAR, VAL VARCHAR, "
     "VTYPE INTEGER"},
    {kJobFileTable, "ID INTEGER PRIMARY KEY, JID VARCHAR, JOB VARCHAR"},
};

// Both %s are the table name.
constexpr TableSchema kIndexes[] = {
    {kJobVarsTable, "CREATE INDEX %s_JLID_KEY on %s(JLID, KEY)"},
    {kKeyValTable, "CREATE INDEX %s_JLID_NID_NINST_KEY on %s(JLID, NID, NINST, KEY)"},
    {kEventTable, "CREATE INDEX %s_JLID_EVID on %s(JLID, EVID)"},
    {kExecPtrTable, "CREATE INDEX %s_JLID_NID_NINST on %s(JLID, NID, NINST)"},
};

// The prepared statements by index; %s is the table name. String literals are single-quoted
// because the connection takes double quotes for identifiers only. A stamp is a "_CStamp_"
// row of use type 3: a node variable may bear that name too.
constexpr TableSchema kStatements[WorkflowState::kStatementCount] = {
    {kPrivTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?, ?, ?)"},
    {kJobVarsTable, "UPDATE \"%s\" SET TIME = ?, VAL = ? WHERE JLID = ? AND KEY = ?"},
    {kJobVarsTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?, ?, ?, ?, ?)"},
    {kJobVarsTable, "DELETE FROM \"%s\" WHERE JLID = ? AND KEY = ?"},
    {kJobVarsTable, "SELECT * FROM \"%s\" WHERE JLID = ? AND KEY = ?"},
    {kKeyValTable, "UPDATE \"%s\" SET TIME = ?, VAL = ?, METRIC = ? WHERE ID = ?"},
    {kKeyValTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {kKeyValTable, "DELETE FROM \"%s\" WHERE JLID = ? AND NID = ? AND NINST = ?"},
    {kKeyValTable,
     "SELECT * FROM \"%s\" WHERE JLID = ? AND NID = ? AND NINST = ? AND KEY = ? AND UTYPE = ? "
     "ORDER BY \"ID\" DESC"},
    {kKeyValTable,
     "SELECT ID, VTYPE FROM \"%s\" WHERE JLID = ? AND NID = ? AND NINST = ? AND KEY = '_CStamp_' "
     "AND UTYPE = 3 ORDER BY \"ID\" DESC"},
    {kEventTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {kEventTable, "SELECT * FROM \"%s\" WHERE JLID = ? AND EVID = ?"},
    {kExecPtrTable, "UPDATE \"%s\" SET TIME = ?, NID = ?, NINST = ? WHERE JLID = ? AND NID = ? AND NINST = ?"},
    {kExecPtrTable, "UPDATE \"%s\" SET STATE = ?, MTYPE = ?, CLDMTYPE = ?  WHERE JLID = ? AND NID = ? AND NINST = ?"},
    {kExecPtrTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {kExecPtrTable, "DELETE FROM \"%s\" WHERE JLID = ? AND NID = ? AND NINST = ?"},
    {kExecPtrTable, "SELECT * FROM \"%s\" WHERE JLID = ? AND NID = ? AND NINST = ?"},
    {kJobFileTable, "INSERT INTO \"%s\" VALUES (NULL, ?, ?)"},
    {kJobFileTable, "SELECT * FROM \"%s\" WHERE ID = ?"},
    {kJobFileTable, "SELECT * FROM \"%s\" WHERE JID = ? AND JOB = ?"},
};

// Columns of the rows a clone copies (SELECT * order).
namespace col {
constexpr int kJlid = 2;
constexpr int kNid = 3;
constexpr int kNinst = 4;
// wfs_exeptr
constexpr int kPnid = 5, kPninst = 6, kState = 7, kMtype = 8, kCldMtype = 9;
// wfs_event
constexpr int kEvName = 5, kEvData = 6, kEvId = 7, kEvNodeType = 8;
// wfs_jobvars
constexpr int kJvJid = 3, kJvKey = 4, kJvVal = 5, kJvVtype = 6;
// wfs_keyval
constexpr int kKvKey = 5, kKvVal = 6, kKvVtype = 7, kKvUtype = 8, kKvMetric = 9;
// wfs_priv
constexpr int kPrivVal = 4;
}  // namespace col

void setError(KobString* error, const KobString& text) {
  if (error) *error = text;
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// "<year><month><day>-<hour>.<minute>_" in local time.
KobString folderPrefix() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) {
    return kobStringFormat("%d%02d%02d-%02d.%02d_", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min);
  }
  const KobDate date = KobDate::now();
  return kobStringFormat("%d%02d%02d-%02d.%02d_", date.year(), date.month(), date.day(), date.hour(), date.minute());
}

bool isWorkTableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A file of the work tables keyed `key`: "<key>.<name>.kwt" and its side files.
bool isTableFileOf(std::string_view file, std::string_view key) {
  if (key.empty() || file.size() <= key.size() + 1 || file.substr(0, key.size()) != key || file[key.size()] != '.') {
    return false;
  }
  std::string_view rest = file.substr(key.size() + 1);
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 128) return false;
  for (char c : rest.substr(0, dot)) {
    if (!isWorkTableNameChar(c)) return false;
  }
  const std::string_view suffix = rest.substr(dot);
  for (std::string_view known : {".kwt", ".kwt.tmp", ".kwt-journal", ".kwt-wal", ".kwt-shm"}) {
    if (suffix == known) return true;
  }
  return false;
}

// Deletes a state file's own files that exist: the file with its SQLite side files and a
// building file left by a create that never finished. 0, or the code of the first failure.
int removeStateFiles(const KobString& filePath) {
  const KobString building = filePath + kBuildingSuffix;
  for (const KobString& base : {filePath, building}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const KobString file = base + suffix;
      NpStat status{};
      if (np_fio_stat(file, &status) != 0) continue;
      if (const int code = np_fio_unlink(file)) return code;
    }
  }
  return 0;
}

// Whether an open database is a state file whose creation was cut off before it was whole:
// no wfs_priv table, or one without rows. False when the file cannot be read at all.
bool isHalfMade(SqliteDatabase* database) {
  auto count = [&](const char* sql) {
    SqliteResultSet* result = database->queryBuffered(KobString(sql), -1);
    if (!result) return -1;
    result->rewind();
    const int64_t rows = result->next() == 1 ? result->getInt64(0) : -1;
    result->close();
    return static_cast<int>(rows);
  };
  const int tables = count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'wfs_priv'");
  if (tables != 1) return tables == 0;
  return count("SELECT count(*) FROM \"wfs_priv\"") == 0;
}

// Releases a result set on every path out of a scan.
struct ResultCloser {
  SqliteResultSet* result;
  ~ResultCloser() {
    if (result) result->close();
  }
};

struct ManagerReleaser {
  KoWorkTableManager* manager;
  ~ManagerReleaser() {
    if (manager) manager->release();
  }
};

struct UriReleaser {
  KoURI* uri;
  ~UriReleaser() {
    if (uri) uri->release();
  }
};

}  // namespace

// ---- Construction

WorkflowState::WorkflowState() = default;

WorkflowState::~WorkflowState() {
  if (openLeft && !waitingJobVars.empty()) openNow();
  if (database && groupOpen) commitGroupLocked();
  releaseStatements();
  if (database) {
    if (mode == kModeStats) deleteWorkTables();
    database->close(false);
    database = nullptr;
  }
  if (lock) koLockDestroy(lock);
}

void deleteWorkflowState(WorkflowState* state) { delete state; }

// ---- Open

int WorkflowState::open(KobString* error, const KobString& filePath, const KobString* expectedJobId) {
  if (database || openLeft) {
    lastError = catalogMessage(kSource, kMsgAlreadyOpen, kLineOpenAlreadyOpen);
    setError(error, lastError);
    return 1;
  }
  if (!makeLock(error)) return 1;
  database = openSqliteDatabase(filePath, 0);
  if (!database) {
    lastError = getSqliteErrorMessage();
    setError(error, lastError);
    return 1;
  }
  // Every failure below closes the file again: the object stays not loaded.
  auto fail = [&](const KobString& text) {
    lastError = text;
    setError(error, text);
    releaseStatements();
    database->close(false);
    database = nullptr;
    jobId.setNull();
    stateId.setNull();
    repository.setNull();
    return 1;
  };
  // Told apart from damage: a file whose creation was cut off (left by builds that made it
  // in place) holds nothing to load; deleting it is all that is left to do.
  if (isHalfMade(database)) return fail(kobStringFormat(kTextIncomplete, filePath.c_str()));
  if (!useWriteAheadLog(filePath)) return fail(lastError);

  // One wfs_priv value: 0 with the VAL text, -1 not there, 1 a database failure (lastError).
  auto readPriv = [&](const char* condition, KobString& value) {
    SqliteResultSet* row = nullptr;
    const int rc = selectPrivRow(KobString(condition), &row);
    if (rc == 0) {
      row->getString(value, col::kPrivVal);
      row->close();
    }
    return rc;
  };

  KobString value;
  int rc = readPriv("KEY = 'version'", value);
  if (rc == 1) return fail(lastError);
  if (rc == -1) return fail(catalogMessage(kSource, kMsgNoVersion, kLineNoVersion));
  bool ok = false;
  if (value.toInt(&ok) != 1 || !ok) return fail(catalogMessage(kSource, kMsgBadVersion, kLineBadVersion, {value}));

  rc = readPriv("KEY = 'mode'", value);
  if (rc == 1) return fail(lastError);
  if (rc == -1) return fail(catalogMessage(kSource, kMsgNoMode, kLineNoMode));
  const int modeRead = value.toInt(&ok);
  if (!ok || modeRead < kModeFull || modeRead > kModeStats) {
    return fail(catalogMessage(kSource, kMsgBadMode, kLineBadMode, {value}));
  }

  if (expectedJobId) {
    rc = readPriv("KEY = 'jobID'", value);
    if (rc == 1) return fail(lastError);
    if (rc == -1) return fail(catalogMessage(kSource, kMsgNoJobId, kLineNoJobId));
    if (value.compare(*expectedJobId, true) != 0) return fail(catalogMessage(kSource, kMsgOtherJob, kLineOtherJob));
    jobId = *expectedJobId;
  }

  rc = readPriv("KEY = 'stateID'", value);
  if (rc == 1) return fail(lastError);
  if (rc == -1) return fail(catalogMessage(kSource, kMsgNoStateId, kLineNoStateId));
  stateId = value;

  rc = readPriv("KEY = 'repository'", value);
  if (rc == 1) return fail(lastError);
  if (rc == -1) return fail(catalogMessage(kSource, kMsgNoRepository, kLineNoRepository));
  repository = value;

  if (!prepareStatements()) return fail(lastError);
  mode = modeRead;
  path = filePath;
  return 0;
}

// ---- Create

int WorkflowState::create(const KobString& newJobId, const KobString& description, const KobString& baseFolder,
                          const KobString& name, int newMode, const KobString& newRepository, bool keepSharedOutputPath,
                          KobString* error, bool syncLater) {
  auto refuse = [&](const KobString& text) {
    lastError = text;
    setError(error, text);
    return 1;
  };
  if (database || openLeft) return refuse(catalogMessage(kSource, kMsgAlreadyOpen, kLineCreateAlreadyOpen));
  // Both become path components: nothing may lead out of the base folder.
  if (!isSafePathComponent(newJobId)) {
    return refuse(KobString("invalid job id '") + newJobId + "' for a state file");
  }
  if (!name.isEmpty() && !isSafePathComponent(name)) {
    return refuse(KobString("invalid state folder name '") + name + "'");
  }
  if (newMode < kModeFull || newMode > kModeStats) {
    return refuse(kobStringFormat("invalid state mode %d", newMode));
  }
  if (!makeLock(error)) return 1;

  const KobString prefix = folderPrefix() + name + "_";
  KobString folder;
  const int code = np_dir_tmpdir(baseFolder, prefix, 8, folder, nullptr);
  if (code != 0) return refuse(catalogMessage(kSource, kMsgNoFolder, kLineNoFolder, {baseFolder + "/" + prefix, code}));

  // The file is made whole under a building name and only then renamed into place: a crash
  // while it is made leaves no "<jobId>.wfs" that could never be loaded, only the building
  // file, which the listing passes over and deleting the state file removes.
  const KobString filePath = kobConcatPath(folder, newJobId) + kStateFileExtension;
  const KobString buildPath = filePath + kBuildingSuffix;
  auto fail = [&](const KobString& text) {
    abandonCreate(folder, filePath);
    return refuse(text);
  };
  database = createSqliteDatabase(buildPath, 0);
  if (!database) return fail(getSqliteErrorMessage());
  stateId = kobGetUUID();
  if (stateId.isNull()) return fail(catalogMessage(kSource, kMsgCouldNotCreate, kLineLockFailure, {"state id"}));
  // Built without a journal and without syncs: nothing is made beside the file (each file
  // made costs the file system a new inode), and a failure abandons the file whole. Then
  // marked as write-ahead logged, which writes two header bytes and no log yet: the file
  // is put in place in the mode it is used in, so opening it after the rename switches no
  // journal, and its log is first made there. The file itself is synced once: before the
  // rename, so that the renamed file is whole even after a power cut, or with syncLater
  // before the first rows of the run are committed. The guard ends before a failure
  // abandons the database.
  if (!database->setJournalMode(SqliteJournal::Off)) {
    failDatabase();
    return fail(lastError);
  }
  const bool built = [&] {
    SqliteTransaction transaction(*database);
    if (!transaction.ok()) {
      failDatabase();
      return false;
    }
    if (!createTables()) return false;
    SqliteStatement* insert = preparedStatement(0);
    if (!insert) return false;
    auto row = [&](const char* key, const KobString* text, int number) {
      return insert->bindInt64(0, nowSeconds()) && insert->bindNull(1) && insert->bindString(2, KobString(key)) &&
             (text ? insert->bindString(3, *text) : insert->bindInt(3, number)) && insert->execute();
    };
    jobId = newJobId;
    bool written = row("version", nullptr, 1) && row("jobID", &jobId, 0);
    written = written && row("stateID", &stateId, 0);
    mode = newMode;
    written = written && row("mode", nullptr, mode) && row("description", &description, 0);
    repository = newRepository;
    written = written && row("repository", &repository, 0);
    if (!written) {
      failStatement(insert);
      return false;
    }
    if (transaction.commit()) return true;
    failDatabase();
    return false;
  }();
  if (!built) return fail(lastError);
  releaseStatements();
  if (!useWriteAheadLog(buildPath)) return fail(lastError);
  if (!syncLater && !database->syncFile()) {
    failDatabase();
    return fail(KobString("the state file '") + buildPath + "' cannot be written whole: " + lastError);
  }
  database->close(false);
  database = nullptr;
  std::error_code renamed;
  std::filesystem::rename(buildPath.str(), filePath.str(), renamed);
  if (renamed) {
    return fail(KobString("the state file '") + filePath + "' cannot be put in place: " + KobString(renamed.message()));
  }

  path = filePath;
  if (syncLater) {
    // Opening it makes its log and the log's index, two more files, and reads its schema:
    // left to its first use.
    openLeft = true;
    fileUnsynced = true;
  } else if (!openNow()) {
    return fail(lastError);
  }
  // The statements of a file made here are prepared on their first use: a run uses few of
  // them, and each costs a parse.

  if (!keepSharedOutputPath) kobGetConfigOptions("")->set(kSharedOutputPath, folder);
  return 0;
}

bool WorkflowState::openNow() {
  openLeft = false;
  const bool group = groupWanted;
  groupWanted = false;
  std::vector<WaitingJobVar> waited;
  waited.swap(waitingJobVars);
  database = openSqliteDatabase(path, 0);
  if (!database) {
    lastError = getSqliteErrorMessage();
    return false;
  }
  if (!useWriteAheadLog(path)) {
    database->close(false);
    database = nullptr;
    return false;
  }
  if (group) beginGroup();
  for (const WaitingJobVar& row : waited) {
    if (writeJobVar(row.runName, row.jobIdOfRun, row.key, row.value, row.valueType) == 0) continue;
    if (groupOpen) {
      waitingLost = true;
      waitingLostText = lastError;
    }
    return false;
  }
  return true;
}

bool WorkflowState::useWriteAheadLog(const KobString& file) {
  if (database->setJournalMode(SqliteJournal::Wal)) return true;
  failDatabase();
  lastError = KobString("cannot use write-ahead logging for the state file '") + file + "': " + lastError;
  return false;
}

void WorkflowState::abandonCreate(const KobString& folder, const KobString& filePath) {
  releaseStatements();
  if (database) {
    database->close(true);
    database = nullptr;
  }
  removeStateFiles(filePath);
  np_dir_unlink(folder);
  mode = -1;
  path.setNull();
  stateId.setNull();
  jobId.setNull();
  repository.setNull();
}

// ---- Clone

WorkflowState* WorkflowState::cloneState(const KobString& baseFolder, const KobString& name,
                                         const KobString& description, int newMode, const KobString& newRepository,
                                         KobString* error) {
  if (!error) {
    kobAssertFailure(kTextCloneNoErrorText, kSource, kLineCloneNoErrorText);
    return nullptr;
  }
  {
    KoLockGuard guard(lock);
    if (openLeft) openNow();  // else the copy would miss what waits for the file
  }
  if (path.isNull() || !database) {
    *error = KobString(kTextNotLoaded);
    return nullptr;
  }
  if (newMode < kModeFull || newMode > kModeStats) {
    *error = KobString(kTextModeMismatch);
    return nullptr;
  }
  // A statistics-only state lost the tables its values name when earlier objects died.
  if (mode == kModeStats && newMode != kModeStats) {
    *error = catalogMessage(kSource, kMsgStatsClone, kLineStatsClone);
    return nullptr;
  }
  ManagerReleaser source{kowtCreateManager(stateId, kobParsePath(path), error)};
  if (!source.manager) return nullptr;

  WorkflowState* clone = new (std::nothrow) WorkflowState();
  if (!clone) {
    *error = catalogMessage(kSource, kMsgCouldNotCreate, kLineLockFailure, {"state file"});
    return nullptr;
  }
  if (clone->create(jobId, description, baseFolder, name, newMode, newRepository, true, error) != 0) {
    delete clone;
    return nullptr;
  }
  ManagerReleaser destination{kowtCreateManager(clone->stateId, kobParsePath(clone->path), error)};
  if (!destination.manager || !copyRowsInto(clone, source.manager, destination.manager, *error)) {
    clone->remove(nullptr);
    delete clone;
    return nullptr;
  }
  return clone;
}

bool WorkflowState::copyRowsInto(WorkflowState* clone, KoWorkTableManager* source, KoWorkTableManager* destination,
                                 KobString& error) {
  SqliteTransaction transaction(*clone->database);
  if (!transaction.ok()) {
    clone->failDatabase();
    error = clone->lastError;
    return false;
  }
  // Scans one table in row order, handing each row to `copy`, which gives false with
  // `error` set on failure.
  auto copyTable = [&](const char* table, auto&& copy) {
    ResultCloser rows{database->query(kobStringFormat("SELECT * FROM \"%s\" ORDER BY ID", table))};
    if (!rows.result) {
      failDatabase();
      error = lastError;
      return false;
    }
    rows.result->rewind();
    for (;;) {
      const int step = rows.result->next();
      if (step == 0) return true;
      if (step != 1) {
        failResult(rows.result);
        error = lastError.isEmpty() ? KobString("reading the state file '") + path + "' failed" : lastError;
        return false;
      }
      if (!copy(rows.result)) return false;
    }
  };
  auto text = [](SqliteResultSet* row, int column) {
    KobString value;
    row->getString(value, column);
    return value;
  };
  auto written = [&](int rc) {
    if (rc == 0) return true;
    error = clone->lastError;
    return false;
  };
  // A table value names a table of this run: the copy gets a table of its own.
  auto tableValue = [&](const KobString& value, KobString& out) {
    if (value.isEmpty()) {  // a table variable that holds no table yet
      out = value;
      return true;
    }
    return copyWorkTableValue(source, value, destination, out, &error);
  };

  const bool copied =
      copyTable(kExecPtrTable,
                [&](SqliteResultSet* row) {
                  return written(clone->writeExecPtr(text(row, col::kJlid), text(row, col::kNid),
                                                     row->getInt(col::kNinst), text(row, col::kPnid),
                                                     row->getInt(col::kPninst), row->getInt(col::kState),
                                                     row->getInt(col::kMtype), row->getInt(col::kCldMtype)));
                }) &&
      copyTable(
          kEventTable,
          [&](SqliteResultSet* row) {
            return written(clone->writeEvent(text(row, col::kJlid), text(row, col::kNid), row->getInt(col::kNinst),
                                             text(row, col::kEvNodeType), text(row, col::kEvName),
                                             text(row, col::kEvData), row->getInt64(col::kEvId)));
          }) &&
      copyTable(
          kJobVarsTable,
          [&](SqliteResultSet* row) {
            const KobString key = text(row, col::kJvKey);
            const int valueType = row->getInt(col::kJvVtype);
            KobString value = text(row, col::kJvVal);
            if (key.compare(kJobDocumentKey, true) == 0) {
              KobString document;
              const int rc = loadJobFile(value.asInt64(), document);
              if (rc != 0) {
                error = rc == 1 ? lastError : KobString("the job document ") + value + " of the state file is missing";
                return false;
              }
              value = document;
            } else if (valueType == kVarTable) {
              KobString copy;
              if (!tableValue(value, copy)) return false;
              value = copy;
            }
            return written(clone->writeJobVar(text(row, col::kJlid), text(row, col::kJvJid), key, value, valueType));
          }) &&
      copyTable(kKeyValTable, [&](SqliteResultSet* row) {
        const KobString runName = text(row, col::kJlid);
        const KobString nodeName = text(row, col::kNid);
        const int instance = row->getInt(col::kNinst);
        const KobString key = text(row, col::kKvKey);
        const int valueType = row->getInt(col::kKvVtype);
        const int useType = row->getInt(col::kKvUtype);
        // A stamp is counted again in the new file, so that a LAST clone, which keeps only
        // the latest run, numbers its stamps from 1 as its own runs would.
        if (useType == 3 && key.compare(kStampKey, true) == 0) {
          return written(clone->writeCompletionStamp(runName, nodeName, instance, valueType != 0));
        }
        KobString value = text(row, col::kKvVal);
        if (valueType == kVarTable && (useType == 0 || useType == 1)) {
          KobString copy;
          if (!tableValue(value, copy)) return false;
          value = copy;
        }
        return written(
            clone->writeKey(runName, nodeName, instance, key, value, valueType, useType, row->getInt(col::kKvMetric)));
      });
  if (!copied) return false;
  if (!transaction.commit()) {
    clone->failDatabase();
    error = clone->lastError;
    return false;
  }
  return true;
}

bool copyWorkTableValue(KoWorkTableManager* source, const KobString& value, KoWorkTableManager* destination,
                        KobString& newValue, KobString* error) {
  UriReleaser uri{getURIFromURIString(value)};
  KobString tableName = value;
  if (uri.uri) {
    KobString scheme;
    uri.uri->getScheme(scheme);
    if (scheme.compare("kowt", false) != 0) {
      setError(error, KobString(kTextNotWorkTableUri));
      return false;
    }
    uri.uri->getPath(tableName);
  }
  KobString text;
  WorkTable* table = destination->copyTableFrom(0, 0, source, tableName, text);
  if (!table) {
    setError(error, text);
    return false;
  }
  KobString copyName;
  table->getName(copyName);
  table->close();
  table->release();
  if (uri.uri) {
    uri.uri->setPath(copyName);
    uri.uri->toString(newValue);
  } else {
    newValue = copyName;
  }
  return true;
}

// ---- Remove

int WorkflowState::remove(KobString* error) {
  if (path.isNull() || (!database && !openLeft)) {
    lastError = KobString(kTextRemoveNotLoaded);
    setError(error, lastError);
    return 1;
  }
  deleteWorkTables();
  releaseStatements();
  const KobString folder = kobParsePath(path);
  const KobString key = stateId;
  if (database) database->close(true);  // the file with its -journal, -wal and -shm
  database = nullptr;
  openLeft = false;
  groupWanted = false;
  waitingJobVars.clear();
  waiting.clear();  // rows of a file that is gone
  waitingLost = false;
  forgetRowIds();
  keyRows = KeyRows::kUnknown;  // whatever file comes next is asked again
  mode = -1;
  lastError.setNull();
  stateId.setNull();
  jobId.setNull();
  repository.setNull();
  suspendCount = 0;

  auto failCode = [&](int code) {
    lastError = np_dir_errdesc(code);
    setError(error, lastError);
    return 1;
  };
  // Only this run's files go: its state file and the tables of its manager. Anything else
  // in the folder (another run's, another kind's) stays, and so does the folder then.
  if (const int code = removeStateFiles(path)) return failCode(code);
  NpDir* listing = nullptr;
  if (const int code = np_dir_open(folder, kNpDirFiles, &listing)) return failCode(code);
  KobString file;
  while (np_dir_next(listing, file) == 0) {
    KobString parent, name;
    if (np_fio_pparse(file, parent, name) != 0 || !isTableFileOf(name.view(), key.view())) continue;
    if (const int code = np_fio_unlink(file)) {
      np_dir_close(listing);
      return failCode(code);
    }
  }
  np_dir_close(listing);

  path.setNull();
  const int code = np_dir_unlink(folder);
  if (code == kNpErrnoBase + ENOTEMPTY || code == kNpErrnoBase + EEXIST) return 0;
  if (code != 0) return failCode(code);
  return 0;
}

// ---- Getters and recording

KobString WorkflowState::getStateId() const { return stateId; }
KobString WorkflowState::getRepository() const { return repository; }
KobString WorkflowState::getPath() const { return path; }
KobString WorkflowState::getJobId() const { return jobId; }
int WorkflowState::getMode() const { return mode; }
KobString WorkflowState::getErrorText() const {
  KoLockGuard guard(lock);
  return lastError;
}

void WorkflowState::suspendRecording() {
  KoLockGuard guard(lock);
  ++suspendCount;
}

void WorkflowState::resumeRecording() {
  KoLockGuard guard(lock);
  if (suspendCount > 0) --suspendCount;
}

bool WorkflowState::isRecordingSuspended() const {
  KoLockGuard guard(lock);
  return suspendCount > 0;
}

// ---- Batch

WorkflowState::Batch::Batch(WorkflowState* state) : state_(state) {
  if (!state_) return;
  if (state_->lock) koLockGet(state_->lock, 1, 1);
  if (state_->batchDepth++ == 0 && state_->database) {
    if (state_->groupOpen) return;  // its rows go with the group's next commit
    began_ = state_->database->beginTransaction();
    if (!began_) state_->failDatabase();  // the rows then commit one by one
  }
}

WorkflowState::Batch::~Batch() {
  if (!state_) return;
  if (--state_->batchDepth == 0 && state_->database && began_) state_->commitOrRollback();
  if (state_->lock) koLockRelease(state_->lock);
}

// ---- Group commit

void WorkflowState::openGroup() {
  KoLockGuard guard(lock);
  if (openLeft) {
    groupWanted = true;  // begun when the file is opened
    return;
  }
  if (!database || groupOpen || batchDepth > 0) return;
  beginGroup();
}

void WorkflowState::beginGroup() {
  // Deferred: a pass that records nothing takes no write lock.
  groupOpen = database->execute(KobString("BEGIN DEFERRED"), 0);
  if (!groupOpen) failDatabase();  // the rows then commit one by one
}

bool WorkflowState::flushGroup(bool reopen, KobString* error) {
  bool ok = true;
  {
    KoLockGuard guard(lock);
    if (openLeft) ok = openNow();
    if (ok && groupOpen && batchDepth == 0) ok = commitGroupLocked();
    if (!ok && error) *error = lastError;
  }
  if (reopen) openGroup();
  return ok;
}

bool WorkflowState::commitGroupLocked() {
  groupOpen = false;
  bool written = writeWaiting() == 0;  // else lastError tells why
  if (written && waitingLost) {
    lastError = waitingLostText;
    written = false;
  }
  waitingLost = false;
  waitingLostText.setNull();
  if (written && fileUnsynced) {
    // The file's own pages reach storage before the first rows that rely on them.
    written = database->syncFile();
    if (written) {
      fileUnsynced = false;
    } else {
      KobString why;
      database->getLastError(why);
      lastError = KobString("the state file '") + path + "' cannot be written whole: " + why;
    }
  }
  if (!written) {
    // Rows of the group are missing, or the file under them: none of it is committed.
    database->rollback();
    clearKeptRows();
    return false;
  }
  return commitOrRollback();
}

bool WorkflowState::commitDatabase(SqliteDatabase* database, KobString* error) {
  if (database->commit()) return true;
  database->getLastError(*error);
  return false;
}

bool WorkflowState::commitOrRollback() {
  // A COMMIT that fails may have met a passing lock or I/O hiccup: it is tried once more
  // before the rows are given up. The first failure's text is the one that tells why.
  KobString first;
  if (commitTransaction(database, &first)) return true;
  KobString again;
  if (commitTransaction(database, &again)) return true;
  lastError = first.isEmpty() ? again : first;
  database->rollback();
  forgetRowIds();  // the rolled-back rows are gone again
  return false;
}

// ---- Schema

bool WorkflowState::createTables() {
  for (const TableSchema& table : kTables) {
    if (!database->execute(kobStringFormat("CREATE TABLE \"%s\" (%s)", table.name, table.columns), 0)) {
      failDatabase();
      return false;
    }
  }
  for (const TableSchema& index : kIndexes) {
    if (!database->execute(kobStringFormat(index.columns, index.name, index.name), 0)) {
      failDatabase();
      return false;
    }
  }
  return true;
}

bool WorkflowState::prepareStatement(int index) {
  statements[index] = database->prepare(kobStringFormat(kStatements[index].columns, kStatements[index].name));
  return statements[index] != nullptr;
}

bool WorkflowState::prepareStatements() {
  releaseStatements();
  for (int i = 0; i < kStatementCount; ++i) {
    if (!prepareStatement(i)) {
      failDatabase();
      return false;
    }
  }
  return true;
}

void WorkflowState::releaseStatements() {
  for (SqliteStatement*& statement : statements) {
    if (statement) statement->release();
    statement = nullptr;
  }
  for (SqliteStatement*& statement : ownStatements) {
    if (statement) statement->release();
    statement = nullptr;
  }
}

int WorkflowState::selectPrivRow(const KobString& condition, SqliteResultSet** row) {
  *row = nullptr;
  SqliteResultSet* result =
      database->queryBuffered(kobStringFormat("SELECT * FROM \"%s\" WHERE %s", kPrivTable, condition.c_str()), -1);
  if (!result) return failDatabase();
  result->rewind();
  const int step = result->next();
  if (step == 1) {
    *row = result;
    return 0;
  }
  if (step == 0) {
    result->close();
    return -1;
  }
  failResult(result);
  result->close();
  return 1;
}

void WorkflowState::deleteWorkTables() {
  if (!database || path.isNull()) return;
  ManagerReleaser manager{nullptr};
  // Use type 3 tells a success stamp (VTYPE 1) from a table variable of that name.
  const char* const queries[] = {
      "SELECT KEY, VAL, 0 FROM \"%s\" WHERE VTYPE = %d",
      "SELECT KEY, VAL, UTYPE FROM \"%s\" WHERE VTYPE = %d",
  };
  const char* const tables[] = {kJobVarsTable, kKeyValTable};
  for (int t = 0; t < 2; ++t) {
    ResultCloser rows{database->queryBuffered(kobStringFormat(queries[t], tables[t], kVarTable), -1)};
    if (!rows.result || rows.result->getRowCount() <= 0) continue;
    // The run's own manager: a value naming a table of another key or folder resolves to
    // nothing here, so only tables this run owns are dropped.
    if (!manager.manager) manager.manager = kowtCreateManager(stateId, kobParsePath(path), nullptr);
    if (!manager.manager) continue;
    rows.result->rewind();
    while (rows.result->next() == 1) {
      KobString key, value, ignored;
      rows.result->getString(key, 0);
      rows.result->getString(value, 1);
      if ((key.compare(kStampKey, false) == 0 && rows.result->getInt(2) == 3) || value.isEmpty()) continue;
      manager.manager->dropTable(value, ignored);
    }
  }
}

bool WorkflowState::makeLock(KobString* error) {
  if (lock) return true;
  lock = koLockCreate(0, 0);
  if (lock) return true;
  lastError = catalogMessage(kSource, kMsgCouldNotCreate, kLineLockFailure, {kWhatLock});
  setError(error, lastError);
  return false;
}

int WorkflowState::failStatement(SqliteStatement* statement) {
  statement->getLastError(lastError);
  return 1;
}

int WorkflowState::failResult(SqliteResultSet* result) {
  result->getLastError(lastError);
  return 1;
}

int WorkflowState::failDatabase() {
  database->getLastError(lastError);
  return 1;
}

// ---- Deleting a state file by its path

int removeStateFileOf(const KobString& jobId, const KobString& filePath, KobString* error) {
  WorkflowState state;
  if (state.open(error, filePath, &jobId) == 0) return state.remove(error);
  // A leftover of a creation cut off by a crash: only a file named for this job goes, and
  // only when it never became whole (a damaged or foreign state file stays).
  KobString folder, name;
  if (np_fio_pparse(filePath, folder, name) != 0 || name.compare(jobId + kStateFileExtension, false) != 0) {
    return 1;
  }
  NpStat status{};
  bool leftover = np_fio_stat(filePath + kBuildingSuffix, &status) == 0;
  if (np_fio_stat(filePath, &status) == 0) {
    SqliteDatabase* database = openSqliteDatabase(filePath, 0);
    leftover = database && isHalfMade(database);
    if (database) database->close(false);
  }
  if (!leftover) return 1;
  if (const int code = removeStateFiles(filePath)) {
    setError(error, np_dir_errdesc(code));
    return 1;
  }
  const int code = np_dir_unlink(folder);
  if (code != 0 && code != kNpErrnoBase + ENOTEMPTY && code != kNpErrnoBase + EEXIST) {
    setError(error, np_dir_errdesc(code));
    return 1;
  }
  if (error) error->setNull();
  return 0;
}

// ---- Listing

int findStateFiles(const KobString& baseFolder, const KobString& jobId, std::vector<KobString>& paths,
                   std::vector<int64_t>& times, KobString* error) {
  const KobString wanted = jobId + kStateFileExtension;
  NpDir* folders = nullptr;
  if (const int code = np_dir_open(baseFolder, kNpDirFolders, &folders)) {
    setError(error, np_dir_errdesc(code));
    return 1;
  }
  KobString folder;
  while (np_dir_next(folders, folder) == 0) {
    NpDir* files = nullptr;
    if (const int code = np_dir_open(folder, kNpDirFiles, &files)) {
      np_dir_close(folders);
      setError(error, np_dir_errdesc(code));
      return 1;
    }
    KobString file;
    while (np_dir_next(files, file) == 0) {
      KobString parent, name;
      if (np_fio_pparse(file, parent, name) != 0) break;
      if (name.compare(wanted, false) != 0) continue;
      NpStat status{};
      paths.push_back(file);
      times.push_back(np_fio_stat(file, &status) == 0 ? status.mtime : 0);
    }
    np_dir_close(files);
  }
  np_dir_close(folders);
  return 0;
}

bool isSafePathComponent(const KobString& text) {
  if (text.isEmpty() || text == "." || text == "..") return false;
  for (const char c : text.view()) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}
