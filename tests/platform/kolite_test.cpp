/*
 * Tests the SQLite wrapper of kolite.h on database files in a temporary folder made for each test.
 * A database is created or opened, runs SQL directly or through prepared statements, and hands out
 * result sets that are either streamed or buffered. next() returns 1 for a row, 0 at the end and 2
 * for a failure. The smart pointers below are declared in the order database, statement, rows, so
 * that scope exit destroys them in reverse and nothing outlives the connection it came from.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kolite.h>
#include <kolite/testing.h>

namespace fs = std::filesystem;

namespace {

// A database is given up through close() and not delete; the false keeps its file on disk.
// unique_ptr skips the deleter when the pointer is null, so a failed open needs no extra check.
struct CloseDb {
  void operator()(SqliteDatabase* db) const { db->close(false); }
};
// Statements go back through release(), while result sets are deleted in the ordinary way.
struct ReleaseStatement {
  void operator()(SqliteStatement* st) const { st->release(); }
};
using DbPtr = std::unique_ptr<SqliteDatabase, CloseDb>;
using StatementPtr = std::unique_ptr<SqliteStatement, ReleaseStatement>;
using RowsPtr = std::unique_ptr<SqliteResultSet>;

std::string errorOf(const SqliteDatabase& db) {
  KobString text;
  db.getLastError(text);
  return text.str();
}

class KoliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kolite_test_XXXXXX").string();
    // The name is completed in place, so pattern holds the real folder afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The injected failure is set outside the fixture, so it is switched off here in case a test
    // stopped before using it up.
    kolite::testing::failNextAfter(-1);
    fs::remove_all(dir_);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // A database with table t(ID, N, S) holding rows (1, 10, "a"), (2, 20, NULL), (3, 30, "").
  DbPtr makeSample() {
    DbPtr db(createSqliteDatabase(file("sample.db"), 0));
    // A helper that returns a value cannot use ASSERT macros. It records the failure and returns
    // the null pointer to the caller.
    EXPECT_TRUE(db);
    if (!db) return db;
    EXPECT_TRUE(db->execute("CREATE TABLE t (ID INTEGER PRIMARY KEY, N INTEGER, S VARCHAR)", 0));
    EXPECT_TRUE(db->execute("INSERT INTO t VALUES (1, 10, 'a'), (2, 20, NULL), (3, 30, '')", 0));
    return db;
  }

  fs::path dir_;
};

// Parameter 1 is bound once and parameter 0 anew for each run, which shows that execute() rewinds
// the statement but leaves its bindings alone.
TEST_F(KoliteTest, ReexecutionKeepsBindingsAndCountsChanges) {
  DbPtr db = makeSample();
  StatementPtr insert(db->prepare("INSERT INTO t VALUES (NULL, ?, ?)"));
  ASSERT_TRUE(insert) << errorOf(*db);
  ASSERT_TRUE(insert->bindString(1, "kept"));
  for (int n = 100; n < 103; ++n) {
    // Starts at -1, so a count that execute() failed to write cannot pass as 1.
    int changed = -1;
    ASSERT_TRUE(insert->bindInt(0, n));
    ASSERT_TRUE(insert->execute(&changed));  // never reset by the caller
    EXPECT_EQ(changed, 1);
  }
  ASSERT_TRUE(insert->bindString(1, KobString()));  // null text binds NULL
  ASSERT_TRUE(insert->execute(nullptr));

  KobString error;
  EXPECT_FALSE(insert->bindInt(2, 1));  // 0-based: two parameters are 0 and 1
  insert->getLastError(error);
  EXPECT_FALSE(error.isEmpty());

  RowsPtr rows(db->queryBuffered("SELECT N, S FROM t WHERE N >= 100 ORDER BY ID", -1));
  ASSERT_TRUE(rows);
  // Three runs of the loop and the one with a null text: N is 100, 101, 102 and 102 again, because
  // parameter 0 kept its last value.
  ASSERT_EQ(rows->getRowCount(), 4);
  rows->rewind();
  KobString s;
  for (int n = 100; n < 103; ++n) {
    ASSERT_EQ(rows->next(), 1);
    EXPECT_EQ(rows->getInt(0), n);
    ASSERT_TRUE(rows->getString(s, 1));
    EXPECT_EQ(s, "kept");
  }
  ASSERT_EQ(rows->next(), 1);
  EXPECT_EQ(rows->getInt(0), 102);
  rows->getString(s, 1);
  EXPECT_TRUE(s.isNull());
  EXPECT_EQ(rows->next(), 0);

  StatementPtr update(db->prepare("UPDATE t SET N = N + 1 WHERE N >= ?"));
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bindInt(0, 100));
  int changed = 0;
  ASSERT_TRUE(update->execute(&changed));
  // All four rows inserted above are at or above 100; the sample rows stop at 30.
  EXPECT_EQ(changed, 4);
}

// A text bound without a copy is what the row gets, byte for byte (NUL included), and a
// null one binds NULL; binding again before each run writes each run's text.
TEST_F(KoliteTest, UnownedTextsAreWrittenAsBound) {
  DbPtr db = makeSample();
  StatementPtr insert(db->prepare("INSERT INTO t VALUES (NULL, ?, ?)"));
  ASSERT_TRUE(insert) << errorOf(*db);
  // The first text is built with an explicit length of 3, since a plain literal would end at the
  // NUL. The array lives past the last execute(), as texts bound without a copy must stay alive
  // until the statement has run.
  const KobString texts[] = {KobString(std::string_view("a\0b", 3)), KobString(""), KobString()};
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(insert->bindInt(0, 200 + n));
    ASSERT_TRUE(insert->bindStringUnowned(1, texts[n]));
    ASSERT_TRUE(insert->execute(nullptr));
  }
  // The statement has two parameters, 0 and 1, so index 2 is refused here just as with the copying
  // bind.
  EXPECT_FALSE(insert->bindStringUnowned(2, texts[0]));
  RowsPtr rows(db->queryBuffered("SELECT S FROM t WHERE N >= 200 ORDER BY ID", -1));
  ASSERT_TRUE(rows);
  rows->rewind();
  for (const KobString& text : texts) {
    ASSERT_EQ(rows->next(), 1);
    KobString s;
    rows->getString(s, 0);
    // Nullness is compared on its own, because the null and the empty text must come back as
    // different values.
    EXPECT_EQ(s.isNull(), text.isNull());
    EXPECT_EQ(s.str(), text.str());
  }
}

TEST_F(KoliteTest, NullAndEmptyTextsStayApartInEveryKindOfResult) {
  DbPtr db = makeSample();
  StatementPtr select(db->prepare("SELECT S FROM t ORDER BY ID"));
  ASSERT_TRUE(select);
  // The same query as a streamed result, a buffered one and one from a prepared statement.
  RowsPtr kinds[] = {RowsPtr(db->query("SELECT S FROM t ORDER BY ID")),
                     RowsPtr(db->queryBuffered("SELECT S FROM t ORDER BY ID", -1)), RowsPtr(select->executeQuery())};
  for (RowsPtr& rows : kinds) {
    ASSERT_TRUE(rows);
    rows->rewind();
    // One string takes the values of all rows, so a NULL has to replace the "a" of the row before
    // and the empty text has to undo the null.
    KobString s;
    ASSERT_EQ(rows->next(), 1);
    rows->getString(s, 0);
    EXPECT_EQ(s, "a");
    ASSERT_EQ(rows->next(), 1);
    rows->getString(s, 0);
    EXPECT_TRUE(s.isNull());
    ASSERT_EQ(rows->next(), 1);
    rows->getString(s, 0);
    EXPECT_FALSE(s.isNull());
    EXPECT_TRUE(s.isEmpty());
    EXPECT_FALSE(rows->getString(s, 1));  // no such column
    EXPECT_EQ(rows->next(), 0);
  }
}

TEST_F(KoliteTest, Int64AboveInt32RoundTrips) {
  // The value is 8589934599. Cut to 32 bits it would be 7, so a narrow step on the way in or out
  // would show.
  const int64_t big = (int64_t{1} << 33) + 7;
  DbPtr db(createSqliteDatabase(file("big.db"), 0));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE e (ID INTEGER PRIMARY KEY, EVID INTEGER)", 0));
  StatementPtr insert(db->prepare("INSERT INTO e VALUES (?, ?)"));
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bindInt64(0, big + 1));
  ASSERT_TRUE(insert->bindInt64(1, big));
  ASSERT_TRUE(insert->execute(nullptr));
  // ID is the INTEGER PRIMARY KEY and thus the row id, so the last inserted id is the bound
  // 8589934600.
  EXPECT_EQ(db->getLastInsertRowId(), big + 1);

  // Both limits are bound to the same value, so the row is found only if both parameters arrive
  // whole.
  StatementPtr select(db->prepare("SELECT EVID FROM e WHERE EVID >= ? AND EVID <= ?"));
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bindInt64(0, big));
  ASSERT_TRUE(select->bindInt64(1, big));
  RowsPtr kinds[] = {RowsPtr(select->executeQueryBuffered(-1)), RowsPtr(db->query("SELECT EVID FROM e"))};
  for (RowsPtr& rows : kinds) {
    ASSERT_TRUE(rows);
    rows->rewind();
    ASSERT_EQ(rows->next(), 1);
    EXPECT_EQ(rows->getInt64(0), big);
    KobString text;
    rows->getString(text, 0);
    EXPECT_EQ(text.str(), std::to_string(big));
  }
}

// SQLite can be lenient and read an unknown name in double quotes as a string. Here that leniency
// is off: "version" is taken as a column that does not exist, and prepare, query and execute all
// fail.
TEST_F(KoliteTest, DoubleQuotedLiteralIsRefusedAtPrepare) {
  DbPtr db(createSqliteDatabase(file("priv.db"), 0));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE \"wfs_priv\" (ID INTEGER PRIMARY KEY, KEY VARCHAR, VAL VARCHAR)", 0));
  // The number 1 is stored as text in a VARCHAR column; getInt() at the end turns it back into 1.
  ASSERT_TRUE(db->execute("INSERT INTO \"wfs_priv\" VALUES (NULL, 'version', 1)", 0));

  EXPECT_EQ(db->prepare("SELECT VAL FROM \"wfs_priv\" WHERE KEY = \"version\""), nullptr);
  EXPECT_NE(errorOf(*db).find("version"), std::string::npos) << errorOf(*db);
  EXPECT_EQ(db->query("SELECT VAL FROM wfs_priv WHERE KEY = \"version\""), nullptr);
  EXPECT_FALSE(db->execute("INSERT INTO wfs_priv VALUES (NULL, \"mode\", 0)", 0));

  RowsPtr rows(db->queryBuffered("SELECT VAL FROM \"wfs_priv\" WHERE KEY = 'version'", -1));
  ASSERT_TRUE(rows) << errorOf(*db);
  ASSERT_EQ(rows->getRowCount(), 1);
  ASSERT_EQ(rows->next(), 1);
  EXPECT_EQ(rows->getInt(0), 1);
}

TEST_F(KoliteTest, PrepareTakesExactlyOneStatement) {
  DbPtr db = makeSample();
  // An empty text, blanks only, a second statement after the first and a syntax error. Each must
  // also leave an error text, including those that SQLite itself would not report as errors.
  for (const char* sql : {"", "   ", "SELECT 1; DELETE FROM t", "SELEKT 1"}) {
    EXPECT_EQ(db->prepare(sql), nullptr) << sql;
    EXPECT_FALSE(errorOf(*db).empty()) << sql;
  }
  // A closing semicolon and white space do not count as a second statement.
  StatementPtr ok(db->prepare("SELECT 1;\n"));
  EXPECT_TRUE(ok);
  RowsPtr rows(db->queryBuffered("SELECT count(*) FROM t", -1));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->next(), 1);
  EXPECT_EQ(rows->getInt(0), 3);  // the DELETE above never ran
}

TEST_F(KoliteTest, OpeningAMissingFileFailsAndCreatesNothing) {
  EXPECT_EQ(openSqliteDatabase(file("missing.wfs"), 0), nullptr);
  KobString message = getSqliteErrorMessage();
  EXPECT_FALSE(message.isEmpty());
  EXPECT_NE(message.find("missing.wfs"), -1) << message.str();
  // SQLite can create a missing file when opening it, so the folder is checked for leftovers as
  // well as the return value.
  EXPECT_TRUE(fs::is_empty(dir_));

  EXPECT_EQ(createSqliteDatabase(file("no/such/folder.db"), 0), nullptr);
  EXPECT_TRUE(fs::is_empty(dir_));

  // The message belongs to the thread whose open failed.
  KobString before = getSqliteErrorMessage();
  std::thread([&] {
    // The new thread starts with no message although the main thread has one, and its own failed
    // open must not change the text compared after the join.
    EXPECT_TRUE(getSqliteErrorMessage().isEmpty());
    EXPECT_EQ(openSqliteDatabase(file("other.wfs"), 0), nullptr);
  }).join();
  EXPECT_EQ(getSqliteErrorMessage(), before);
}

TEST_F(KoliteTest, CreateAcceptsAZeroByteFileAndRefusesAForeignOne) {
  std::string spill = file("spill.tmp");
  std::ofstream(spill).close();
  ASSERT_EQ(fs::file_size(spill), 0u);
  {
    // The inner scope closes the connection, so the open below reads what really reached the file.
    DbPtr db(createSqliteDatabase(spill, 0));
    ASSERT_TRUE(db) << getSqliteErrorMessage().str();
    ASSERT_TRUE(db->setJournalMode(SqliteJournal::Off)) << errorOf(*db);
    ASSERT_TRUE(db->execute("CREATE TABLE x (A INTEGER)", 0)) << errorOf(*db);
  }
  DbPtr again(openSqliteDatabase(spill, 0));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->execute("INSERT INTO x VALUES (1)", 0));

  std::string foreign = file("notes.txt");
  std::ofstream(foreign) << "this is no database, but it is long enough to have a header of sorts..........";
  // The refusal has to come from createSqliteDatabase itself, with a message and without touching
  // the existing file.
  EXPECT_EQ(createSqliteDatabase(foreign, 0), nullptr);
  EXPECT_FALSE(getSqliteErrorMessage().isEmpty());
  EXPECT_TRUE(fs::exists(foreign));  // not ours to delete

  DbPtr fresh(createSqliteDatabase(file("fresh.db"), 0));
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(stat(file("fresh.db").c_str(), &st), 0);
  // A new database can be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KoliteTest, CloseWithDiscardRemovesTheFileAndItsSideFiles) {
  std::string path = file("state.wfs");
  // Raw pointers here, because the test chooses the argument of close() itself and a DbPtr would
  // close a second time.
  SqliteDatabase* db = createSqliteDatabase(path, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->setJournalMode(SqliteJournal::Wal)) << errorOf(*db);
  ASSERT_TRUE(db->execute("CREATE TABLE k (V INTEGER)", 0));
  ASSERT_TRUE(db->execute("INSERT INTO k VALUES (1)", 0));
  EXPECT_TRUE(fs::exists(path + "-wal"));
  EXPECT_TRUE(fs::exists(path + "-shm"));
  std::ofstream(path + "-journal").close();  // left over from an earlier crash

  // A second connection keeps the WAL files in place while the first is discarded.
  SqliteDatabase* reader = openSqliteDatabase(path, 0);
  ASSERT_NE(reader, nullptr);
  db->close(true);
  // The empty suffix stands for the database file itself.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  // On Linux an open file stays usable after its name is gone, so the second connection can still
  // be closed in the ordinary way.
  reader->close(false);

  SqliteDatabase* kept = createSqliteDatabase(path, 0);
  ASSERT_NE(kept, nullptr);
  // Creating table k again succeeds only because the discarded database is really gone from this
  // path.
  ASSERT_TRUE(kept->execute("CREATE TABLE k (V INTEGER)", 0));
  kept->close(false);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(KoliteTest, TransactionGuardsNestAndRollBackOnScopeExit) {
  DbPtr db = makeSample();
  auto count = [&] {
    RowsPtr rows(db->queryBuffered("SELECT count(*) FROM t", -1));
    // A failed query yields -1, which no row count can equal.
    return rows && rows->next() == 1 ? rows->getInt(0) : -1;
  };
  {
    // The guard rolls back in its destructor unless commit() was called. The sample's 3 rows
    // become 5 inside the scope and are 3 again after it.
    SqliteTransaction outer(*db);
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (NULL, 1, 'outer')", 0));
    {
      SqliteTransaction inner(*db);  // joins the outer transaction
      ASSERT_TRUE(inner.ok());
      ASSERT_TRUE(db->execute("INSERT INTO t VALUES (NULL, 2, 'inner')", 0));
      EXPECT_TRUE(inner.commit());  // leaves the decision to the outer guard
    }
    EXPECT_EQ(count(), 5);
  }  // no commit: both rows go
  EXPECT_EQ(count(), 3);

  {
    SqliteTransaction step(*db);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (NULL, 3, 'kept')", 0));
    EXPECT_TRUE(step.commit());
  }
  EXPECT_EQ(count(), 4);

  // The write lock is taken at BEGIN: a second writer fails there, not mid-way.
  ASSERT_TRUE(db->beginTransaction());
  EXPECT_FALSE(db->beginTransaction());
  // The refused second begin leaves the first transaction open, so there is still something to
  // roll back.
  EXPECT_TRUE(db->rollback());
}

TEST_F(KoliteTest, WithoutAJournalAnAbandonedTransactionKeepsItsRowsIntact) {
  DbPtr db(createSqliteDatabase(file("spill.db"), 0));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->setJournalMode(SqliteJournal::Off));
  ASSERT_TRUE(db->execute("CREATE TABLE b (V INTEGER)", 0));
  {
    // With the journal off there is no saved state to return to, so the guard cannot undo its
    // work. Rows 1 and 2 stay in the table, and an error text reports that.
    SqliteTransaction block(*db);
    ASSERT_TRUE(block.ok());
    ASSERT_TRUE(db->execute("INSERT INTO b VALUES (1), (2)", 0));
  }  // ROLLBACK would be undefined here
  EXPECT_FALSE(errorOf(*db).empty());
  ASSERT_TRUE(db->execute("INSERT INTO b VALUES (3)", 0)) << errorOf(*db);
  RowsPtr rows(db->queryBuffered("SELECT V FROM b", -1));
  ASSERT_TRUE(rows);
  // Two rows from the abandoned block and the one inserted after it.
  EXPECT_EQ(rows->getRowCount(), 3);
  RowsPtr check(db->queryBuffered("PRAGMA integrity_check", -1));
  ASSERT_TRUE(check);
  ASSERT_EQ(check->next(), 1);
  KobString verdict;
  check->getString(verdict, 0);
  EXPECT_EQ(verdict.str(), "ok");
}

TEST_F(KoliteTest, BufferedResultsKnowTheirRowsAndStreamingRewinds) {
  DbPtr db = makeSample();
  RowsPtr streaming(db->query("SELECT N FROM t ORDER BY N"));
  ASSERT_TRUE(streaming);
  // A streamed result fetches rows as it goes and cannot know their number in advance, so it
  // reports -1.
  EXPECT_EQ(streaming->getRowCount(), -1);
  // The second pass proves that rewind() runs the query again from its first row: 10 + 20 + 30
  // gives 60 both times.
  for (int pass = 0; pass < 2; ++pass) {
    streaming->rewind();
    int sum = 0;
    while (streaming->next() == 1) sum += streaming->getInt(0);
    EXPECT_EQ(sum, 60) << pass;
    EXPECT_EQ(streaming->next(), 0);  // stays at the end until rewound
  }
  // SQLite refuses to drop a table while a statement is still reading, so the streamed result has
  // to go before the DROP below.
  streaming.reset();

  StatementPtr select(db->prepare("SELECT N FROM t WHERE N >= ? ORDER BY N"));
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bindInt(0, 20));
  RowsPtr fromStatement(select->executeQuery());
  ASSERT_TRUE(fromStatement);
  // executeQuery() knows its count, 2 for the rows 20 and 30, which means that the rows were
  // already copied.
  EXPECT_EQ(fromStatement->getRowCount(), 2);
  RowsPtr buffered(db->queryBuffered("SELECT N FROM t", -1));
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->getRowCount(), 3);

  // The statement was reset as soon as its rows were copied: nothing is running, so the
  // table can even be dropped while the result lives, and the result keeps its rows.
  ASSERT_TRUE(db->execute("DROP TABLE t", 0)) << errorOf(*db);
  fromStatement->rewind();
  ASSERT_EQ(fromStatement->next(), 1);
  EXPECT_EQ(fromStatement->getInt(0), 20);
  ASSERT_EQ(fromStatement->next(), 1);
  EXPECT_EQ(fromStatement->getInt(0), 30);
  EXPECT_EQ(fromStatement->next(), 0);
}

TEST_F(KoliteTest, FailNextAfterBreaksOnlyTheNextResultSet) {
  DbPtr db = makeSample();
  StatementPtr select(db->prepare("SELECT N FROM t ORDER BY N"));
  ASSERT_TRUE(select);
  using Make = SqliteResultSet* (*)(SqliteDatabase&, SqliteStatement&);
  // One maker for each way to get rows. The lambdas capture nothing, so they convert to plain
  // function pointers, and the unused parameter keeps the signatures equal.
  const Make makers[] = {
      [](SqliteDatabase& d, SqliteStatement&) { return d.query("SELECT N FROM t ORDER BY N"); },
      [](SqliteDatabase& d, SqliteStatement&) { return d.queryBuffered("SELECT N FROM t ORDER BY N", -1); },
      [](SqliteDatabase&, SqliteStatement& s) { return s.executeQueryBuffered(-1); },
  };
  for (Make make : makers) {
    // Lets two rows through and makes the following next() fail with 2, although the table has a
    // third row.
    kolite::testing::failNextAfter(2);
    RowsPtr broken(make(*db, *select));
    ASSERT_TRUE(broken);
    broken->rewind();
    EXPECT_EQ(broken->next(), 1);
    EXPECT_EQ(broken->next(), 1);
    EXPECT_EQ(broken->next(), 2);
    KobString error("stale");
    broken->getLastError(error);
    EXPECT_TRUE(error.isEmpty());  // a scan failure without a text of its own

    // Made the same way, but the armed failure was used up by the first result set, so all three
    // rows arrive.
    RowsPtr healthy(make(*db, *select));
    ASSERT_TRUE(healthy);
    healthy->rewind();
    int rows = 0;
    while (healthy->next() == 1) ++rows;
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(healthy->next(), 0);
  }
}

// Memory statistics take a process-wide mutex on every allocation of every connection; the
// library turns them off before its first connection, and a connection's work counts nothing.
TEST_F(KoliteTest, MemoryStatisticsAreOffBeforeTheFirstConnection) {
  DbPtr db = makeSample();
  ASSERT_TRUE(db);
  RowsPtr rows(db->queryBuffered("SELECT N FROM t", -1));
  ASSERT_TRUE(rows);
  // The connection and its rows are still alive at this point, so a zero means that their memory
  // was not counted, not that it was freed.
  EXPECT_EQ(kolite::testing::sqliteMemoryUsed(), 0);
}

}  // namespace
