/*
 * Tests the functions that copy cursors, default values and mapping columns into work tables or
 * load a table back, and the creation of the table manager. One group runs against a real manager
 * over a temporary folder: a function publishes a table, and the fixture reads it back as plain
 * values to compare. The other group uses a fake manager whose tables fail at one chosen step and
 * note in a shared log what was published, released and dropped. A scripted cursor supplies the
 * rows in both groups.
 */
#include "impl_shared.h"

#include <flowcommon.h>
#include <kocore/kob_config.h>
#include <kowf/we_callctx.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// A table as plain values. An empty optional is a null cell and differs from an empty string, so
// {"1", null} and {"1", ""} compare unequal. The order of columns and rows counts.
struct Contents {
  std::vector<std::string> columns;
  Rows rows;
  bool operator==(const Contents&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to print both sides of
// a failed comparison, with null cells told apart from empty ones.
void PrintTo(const Contents& c, std::ostream* os) {
  for (const auto& col : c.columns) *os << col << " | ";
  for (const auto& row : c.rows) {
    *os << "\n";
    for (const auto& cell : row) *os << (cell ? *cell : "<null>") << " | ";
  }
}

// Owns a fresh directory and removes it with its contents on destruction.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/impl_shared_wt_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    // With an error code remove_all reports failures there instead of throwing a filesystem error
    // out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Every file of the folder: published tables, unfinished writes, journals.
  size_t fileCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  std::string path_;
};

// A manager is ended by its own release(), not by delete, so unique_ptr needs this deleter.
struct ManagerRelease {
  void operator()(KoWorkTableManager* m) const { m->release(); }
};
using ManagerPtr = std::unique_ptr<KoWorkTableManager, ManagerRelease>;

// A manager over a fresh folder of its own.
class WorkTables : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.reset(createWorkTableManager("test", KobString(folder.path())));
    // A fatal failure in SetUp keeps the test body from running with a null manager.
    ASSERT_TRUE(manager);
  }

  // A published table's columns and rows (a null cell stays null).
  Contents read(const KobString& name) {
    KobString error;
    WorkTable* t = manager->openTable(name, 0, error);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the null table is handled below.
    EXPECT_TRUE(t) << error.c_str();
    Contents c;
    if (!t) return c;
    const int n = t->getColumnCount();
    for (int i = 0; i < n; ++i) {
      KobString col;
      int a, b, s;
      EXPECT_TRUE(t->describeColumn(i, col, &a, &b, &s));
      c.columns.push_back(col.str());
    }
    std::vector<KobDatavar> values(static_cast<size_t>(n));
    bool atEnd = false;
    // fetchRow gives false at the end and on failure alike. Only the flag tells them apart, which
    // is why it is checked after the loop; without that a broken read would pass for a shorter
    // table.
    while (t->fetchRow(values.data(), &atEnd)) {
      c.rows.emplace_back();
      for (const auto& v : values) c.rows.back().push_back(v.isNull() ? Cell() : Cell(v.asString().str()));
    }
    EXPECT_TRUE(atEnd);
    t->close();
    t->release();
    return c;
  }

  // A published table holding contents; its name.
  KobString write(const Contents& contents) {
    KobString error;
    WorkTable* t = manager->createTable(static_cast<int>(contents.columns.size()), 0, 0, error);
    EXPECT_TRUE(t) << error.c_str();
    for (size_t i = 0; i < contents.columns.size(); ++i)
      t->defineColumn(static_cast<int>(i), contents.columns[i], 4, 0);
    for (const auto& row : contents.rows) {
      std::vector<KobDatavar> values;
      values.reserve(row.size());
      // A default KobString carries the null cell, while one made from "" is empty text.
      for (const auto& cell : row) values.emplace_back(cell ? KobString(*cell) : KobString());
      EXPECT_TRUE(t->insertRowValues(values.data()));
    }
    KobString name;
    // The name is taken while the table is still held; after release() the pointer must not be
    // used.
    t->getName(name);
    EXPECT_TRUE(t->close());
    t->release();
    return name;
  }

  // Declared before the manager and therefore destroyed after it, so the manager is released while
  // its folder still exists.
  TempFolder folder;
  ManagerPtr manager;
};

// A cursor that gives its rows, then a chosen answer from next().
class ScriptedCursor final : public WECursor {
 public:
  // endAnswer is what next() gives once the rows are used up: 0 for a regular end, other values to
  // play a failure.
  ScriptedCursor(std::vector<std::string> columns, Rows rows, int endAnswer, std::string error)
      : columns_(std::move(columns)), rows_(std::move(rows)), endAnswer_(endAnswer), error_(std::move(error)) {}
  KobString getErrorText() override { return KobString(error_); }
  // Nothing to free: the cursors are local variables of the tests.
  void release() override {}
  // The position starts at -1, before the first row. With two rows the answers are 1, 1 and then
  // endAnswer, which repeats on further calls because the position stays behind the last row.
  int next() override {
    ++nextCalls;
    if (row_ + 1 < static_cast<int>(rows_.size())) {
      ++row_;
      return 1;
    }
    row_ = static_cast<int>(rows_.size());
    return endAnswer_;
  }
  int getColumnCount() override { return static_cast<int>(columns_.size()); }
  KobString getColumnName(int c) override { return KobString(columns_.at(static_cast<size_t>(c))); }
  // Needs a current row: before the first next() or after the end, at() throws.
  KobString getValue(int c) override {
    const auto& cell = rows_.at(static_cast<size_t>(row_)).at(static_cast<size_t>(c));
    return cell ? KobString(*cell) : KobString();
  }
  bool getRowCount(int* count) override {
    *count = static_cast<int>(rows_.size());
    return true;
  }
  bool isValid() override { return true; }
  bool reset() override {
    row_ = -1;
    return true;
  }
  int nextCalls = 0;

 private:
  std::vector<std::string> columns_;
  Rows rows_;
  int row_ = -1;
  int endAnswer_;
  std::string error_;
};

// Builds a table value, which is type 1. A row may be shorter than the column list; its last cells
// are then left unset.
BaseDefaultValue tableValue(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& rows) {
  BaseDefaultValue v;
  v.setType(1);
  WECallCtx ctx;
  for (const auto& c : columns) v.addColumn(KobString(c), &ctx);
  for (const auto& row : rows) {
    const int r = v.addRow(&ctx);
    for (size_t c = 0; c < row.size(); ++c) v.setValue(r, static_cast<int>(c), &ctx, KobString(row[c]));
  }
  EXPECT_EQ(ctx.errorFlag, 0);
  return v;
}

TEST_F(WorkTables, CursorCopyKeepsColumnsRowsAndNullCells) {
  // Holds a null cell, an empty text and a text with a tab, which a copy could easily mix up or
  // split.
  const Contents expected{{"A", "B"}, {{"1", Cell()}, {"", "x\ty"}, {"3", "4"}}};
  ScriptedCursor cursor(expected.columns, expected.rows, 0, "");
  WECallCtx ctx;
  KobString name;
  ASSERT_TRUE(copyCursorToWorkTable(&ctx, manager.get(), &cursor, name)) << ctx.getErrorText().c_str();
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_EQ(read(name), expected);
}

TEST_F(WorkTables, CursorWithoutColumnsGivesAnEmptyTableWithoutReadingRows) {
  // Two rows without cells are on offer, so a copy that did read rows would show in nextCalls.
  ScriptedCursor cursor({}, {{}, {}}, 0, "");
  WECallCtx ctx;
  KobString name;
  ASSERT_TRUE(copyCursorToWorkTable(&ctx, manager.get(), &cursor, name)) << ctx.getErrorText().c_str();
  EXPECT_EQ(cursor.nextCalls, 0);
  EXPECT_EQ(read(name), Contents{});
}

// A cursor that fails part-way must not pass for a shorter whole table.
TEST_F(WorkTables, CursorFailingPartWayFailsTheCopyAndLeavesNoTable) {
  struct Case {
    int answer;
    std::string error;
  };
  // The second case gives no text, so the copy has to supply one itself. The third shows that an
  // answer other than 1, 0 or 2 is a failure too.
  for (const Case& c : {Case{2, "the source went away"}, Case{2, ""}, Case{-1, "odd answer"}}) {
    // Both rows are delivered before the failing answer, so the copy already has data when it must
    // give up.
    ScriptedCursor cursor({"A"}, {{"1"}, {"2"}}, c.answer, c.error);
    WECallCtx ctx;
    KobString name("untouched");
    EXPECT_FALSE(copyCursorToWorkTable(&ctx, manager.get(), &cursor, name)) << c.answer;
    EXPECT_EQ(ctx.errorFlag, 1);
    if (!c.error.empty()) {
      EXPECT_EQ(ctx.getErrorText(), c.error.c_str());
    } else {
      EXPECT_FALSE(ctx.getErrorText().isEmpty());
    }
    EXPECT_EQ(name, "untouched");
    // Counts files of any kind, so an unfinished write left behind would fail this as well as a
    // published table.
    EXPECT_EQ(folder.fileCount(), 0u) << c.answer;
  }
}

TEST_F(WorkTables, DefaultValueCopiesGiveTheWholeTable) {
  using Copy = bool (*)(const BaseDefaultValue&, WECallCtx*, KoWorkTableManager*, KobString&);
  // Both functions have the same signature and must give the same result for a table value, so
  // they share the cases.
  for (Copy copy : {Copy(&copyTableToWorkTable), Copy(&copyDefaultValueToWorkTable)}) {
    // Without rows: the columns alone.
    {
      WECallCtx ctx;
      KobString name;
      ASSERT_TRUE(copy(tableValue({"A", "B", "C"}, {}), &ctx, manager.get(), name)) << ctx.getErrorText().c_str();
      EXPECT_EQ(read(name), (Contents{{"A", "B", "C"}, {}}));
    }
    // A short row's missing cells are empty.
    {
      WECallCtx ctx;
      KobString name;
      ASSERT_TRUE(copy(tableValue({"A", "B"}, {{"1", "2"}, {"3"}}), &ctx, manager.get(), name));
      EXPECT_EQ(read(name), (Contents{{"A", "B"}, {{"1", "2"}, {"3", ""}}}));
    }
  }
}

TEST_F(WorkTables, LoadTurnsATextValueIntoTheTable) {
  const KobString name = write({{"A", "B"}, {{"1", "2"}, {"3", Cell()}, {"5", "6"}}});
  BaseDefaultValue v;
  WECallCtx ctx;
  // Makes the value a text first, so that the load has to change its type from 0 to 1.
  ASSERT_TRUE(v.setValue(0, 0, &ctx, "old text"));
  ASSERT_TRUE(loadDefaultValueFromWorkTable(v, manager.get(), &ctx, name)) << ctx.getErrorText().c_str();
  EXPECT_EQ(v.getType(), 1);
  const DefaultValueTable& t = v.getTable();
  ASSERT_EQ(t.getColumnCount(), 2);
  EXPECT_EQ(t.getColumnName(0), "A");
  EXPECT_EQ(t.getColumnName(1), "B");
  ASSERT_EQ(t.getRowCount(), 3);
  // getCell takes the column first and then the row, the reverse of setValue: (1, 0) is "2" and
  // (0, 1) is "3".
  EXPECT_EQ(t.getCell(0, 0), "1");
  EXPECT_EQ(t.getCell(1, 0), "2");
  EXPECT_EQ(t.getCell(0, 1), "3");
  // The null cell compares equal to empty text here; that it is still null shows only in the copy
  // made below.
  EXPECT_EQ(t.getCell(1, 1), "");
  EXPECT_EQ(t.getCell(0, 2), "5");

  // And back out again, the null cell still null.
  KobString copied;
  ASSERT_TRUE(copyDefaultValueToWorkTable(v, &ctx, manager.get(), copied));
  EXPECT_EQ(read(copied), (Contents{{"A", "B"}, {{"1", "2"}, {"3", Cell()}, {"5", "6"}}}));
}

TEST_F(WorkTables, LoadOfAMissingTableLeavesTheTargetAlone) {
  BaseDefaultValue v;
  WECallCtx ctx;
  ASSERT_TRUE(v.setValue(0, 0, &ctx, "kept"));
  // Nothing was written to this test's fresh folder, so the open fails. The value must keep both
  // its type and its text.
  EXPECT_FALSE(loadDefaultValueFromWorkTable(v, manager.get(), &ctx, "WT0000000000000001"));
  EXPECT_EQ(ctx.errorFlag, 1);
  EXPECT_FALSE(ctx.getErrorText().isEmpty());
  EXPECT_EQ(v.getType(), 0);
  EXPECT_EQ(v.getTable().getCell(0, 0), "kept");
}

TEST_F(WorkTables, ColumnsOfAMappingNameTheTargetColumns) {
  // A mapping's pair table: SRC, TARGET; one row per pair.
  BaseDefaultValue pairs = tableValue({"SRC", "TARGET"}, {{"a", "X"}, {"b", "Y"}});
  WECallCtx ctx;
  KobString name;
  // The cells of TARGET become the column names in row order, X and then Y. The pairs themselves
  // are not copied, so the table has no rows.
  ASSERT_TRUE(createWorkTableFromColumns(pairs.getTable(), &ctx, manager.get(), name)) << ctx.getErrorText().c_str();
  EXPECT_EQ(read(name), (Contents{{"X", "Y"}, {}}));

  KobString none;
  // No pairs is not an error: the result is a table without columns.
  ASSERT_TRUE(createWorkTableFromColumns(DefaultValueTable(), &ctx, manager.get(), none));
  EXPECT_EQ(read(none), Contents{});
}

TEST(CreateWorkTableManager, NullFolderMeansTheConfiguredTempFolder) {
  TempFolder configured, given;
  KobConfigOptions* options = kobGetConfigOptions("");
  ASSERT_TRUE(options->set("BASE/TEMP", KobString(configured.path())));
  // Sets the option back to null even when an ASSERT leaves the test early. It is declared after
  // the folders, so it runs before the configured one is deleted.
  struct Restore {
    KobConfigOptions* options;
    ~Restore() { options->set("BASE/TEMP", KobString()); }
  } restore{options};

  struct Case {
    KobString folder;
    const TempFolder* expected;
  };
  for (const Case& c : {Case{KobString(), &configured}, Case{KobString(given.path()), &given}}) {
    ManagerPtr m(createWorkTableManager("k", c.folder));
    ASSERT_TRUE(m);
    KobString dirs;
    m->getDirectories(dirs);
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(fs::canonical(dirs.str()), fs::canonical(c.expected->path()));
  }
  EXPECT_EQ(createWorkTableManager("k", "/nonexistent/impl_shared_wt"), nullptr);
  // The folder was accepted above with the key "k", so it is the key with a path in it that is
  // refused.
  EXPECT_EQ(createWorkTableManager("../k", KobString(given.path())), nullptr);
}

// --- Failures the work-table library reports, through a stand-in manager. ---

enum class FailAt { kNothing, kCreate, kDefine, kInsert, kClose, kDescribe, kFetch };

// Lives in the manager and not in the table, because a table deletes itself on release and the
// tests look at the results afterwards.
struct FakeLog {
  int released = 0;
  bool published = false;
  std::vector<std::string> dropped;
};

class FakeTable final : public WorkTable {
 public:
  FakeTable(FailAt failAt, FakeLog& log) : failAt_(failAt), log_(log) {}
  bool defineColumn(int, const KobString&, int, int) override { return failAt_ != FailAt::kDefine; }
  // With kInsert the first row is accepted and the second refused, so the failure comes when the
  // table already holds data.
  bool insertRow(KobDatavar* const*) override { return failAt_ != FailAt::kInsert || ++inserts_ < 2; }
  bool insertRowValues(const KobDatavar*) override { return true; }
  int getColumnCount() const override { return 2; }
  bool describeColumn(int, KobString& name, int*, int*, int*) override {
    name = "C";
    return failAt_ != FailAt::kDescribe;
  }
  int64_t getRowCount() const override { return 3; }
  // With kFetch one row is given, then false without the end flag. Otherwise the counter runs
  // through 0, 1 and 2 for three rows, matching getRowCount, and the fourth call reports the end.
  // Callers must stop there, since the counter then moves past 3.
  bool fetchRow(KobDatavar* values, bool* atEnd) override {
    *atEnd = false;
    if (fetches_ == 1 && failAt_ == FailAt::kFetch) return false;
    if (fetches_++ == 3) {
      *atEnd = true;
      return false;
    }
    values[0].assign("v");
    values[1].assign("w");
    return true;
  }
  void getName(KobString& out) const override { out = "WTFAKE"; }
  int64_t getId() const override { return 1; }
  void getUri(KobString& out, int) const override { out = "kowt:WTFAKE"; }
  void getLastError(KobString& out) const override { out = "the table's own reason"; }
  // A refused close leaves published false, so the log tells a finished table from an abandoned
  // one.
  bool close() override {
    if (failAt_ == FailAt::kClose) return false;
    log_.published = true;
    return true;
  }
  // Tables are made with new by the manager. The count is raised first, because the reference to
  // the log is a member and is gone after the delete.
  void release() override {
    ++log_.released;
    delete this;
  }

 private:
  FailAt failAt_;
  FakeLog& log_;
  int inserts_ = 0;
  int fetches_ = 0;
};

class FakeManager final : public KoWorkTableManager {
 public:
  explicit FakeManager(FailAt failAt) : failAt_(failAt) {}
  // A failed create hands out no table and gives its reason through error; other failures are
  // passed on to the table to play.
  WorkTable* createTable(int, int, int, KobString& error) override {
    if (failAt_ == FailAt::kCreate) {
      error = "the manager's own reason";
      return nullptr;
    }
    return new FakeTable(failAt_, log);
  }
  // Opening succeeds for any name, so a load meets its failure in the table itself.
  WorkTable* openTable(const KobString&, int, KobString&) override { return new FakeTable(failAt_, log); }
  WorkTable* openTableById(const KobString&, int, int, KoWorkTableId, KobString&) override { return nullptr; }
  WorkTable* copyTable(int, int, const KobString&, const KobString&, KobString&) override { return nullptr; }
  WorkTable* copyTableFrom(int, int, KoWorkTableManager*, const KobString&, KobString&) override { return nullptr; }
  bool appendTable(const KobString&, const KobString&, KobString&) override { return false; }
  bool dropTable(const KobString& reference, KobString&) override {
    log.dropped.push_back(reference.str());
    return true;
  }
  bool reserveName(const KobString&, KobString&) override { return true; }
  void releaseName(const KobString&) override {}
  void getKey(KobString& out) const override { out = "fake"; }
  void getDirectories(KobString& out) const override { out = "/fake"; }
  // Does nothing, as the tests keep the manager as a local variable.
  void release() override {}

  FakeLog log;

 private:
  FailAt failAt_;
};

TEST(WorkTableCopyFailures, AFailedWriteIsReportedAndDropped) {
  struct Case {
    FailAt failAt;
    const char* reason;
  };
  const Case cases[] = {
      {FailAt::kCreate, "the manager's own reason"},
      {FailAt::kDefine, "the table's own reason"},
      {FailAt::kInsert, "the table's own reason"},
      {FailAt::kClose, "the table's own reason"},
  };
  for (const auto& c : cases) {
    FakeManager manager(c.failAt);
    // Three rows, so that the insert refused at the second one falls in the middle of the copy.
    ScriptedCursor cursor({"A", "B"}, {{"1", "2"}, {"3", "4"}, {"5", "6"}}, 0, "");
    WECallCtx ctx;
    KobString name("untouched");
    EXPECT_FALSE(copyCursorToWorkTable(&ctx, &manager, &cursor, name)) << static_cast<int>(c.failAt);
    EXPECT_EQ(ctx.getErrorText(), c.reason) << static_cast<int>(c.failAt);
    EXPECT_EQ(name, "untouched");
    EXPECT_FALSE(manager.log.published) << static_cast<int>(c.failAt);
    // When creation fails there is no table to release or drop. In the other cases, a failed close
    // included, the table is released once and dropped by its name once.
    if (c.failAt != FailAt::kCreate) {
      EXPECT_EQ(manager.log.released, 1) << static_cast<int>(c.failAt);
      EXPECT_EQ(manager.log.dropped, std::vector<std::string>{"WTFAKE"}) << static_cast<int>(c.failAt);
    }
  }
}

TEST(WorkTableCopyFailures, EveryCopyReportsAMissingManager) {
  ScriptedCursor cursor({"A"}, {}, 0, "");
  BaseDefaultValue value;
  KobString name;
  // One context for each call, so that an error text left by one cannot stand in for another.
  WECallCtx a, b, c, d, e;
  EXPECT_FALSE(copyCursorToWorkTable(&a, nullptr, &cursor, name));
  EXPECT_FALSE(copyTableToWorkTable(value, &b, nullptr, name));
  EXPECT_FALSE(copyDefaultValueToWorkTable(value, &c, nullptr, name));
  EXPECT_FALSE(loadDefaultValueFromWorkTable(value, nullptr, &d, "T"));
  EXPECT_FALSE(createWorkTableFromColumns(DefaultValueTable(), &e, nullptr, name));
  for (WECallCtx* ctx : {&a, &b, &c, &d, &e}) EXPECT_FALSE(ctx->getErrorText().isEmpty());
}

TEST(WorkTableLoadFailures, TheTablesReasonIsReportedAndTheTableReleased) {
  for (FailAt failAt : {FailAt::kDescribe, FailAt::kFetch}) {
    FakeManager manager(failAt);
    BaseDefaultValue v;
    WECallCtx ctx;
    EXPECT_FALSE(loadDefaultValueFromWorkTable(v, &manager, &ctx, "WTFAKE")) << static_cast<int>(failAt);
    EXPECT_EQ(ctx.getErrorText(), "the table's own reason");
    EXPECT_EQ(manager.log.released, 1);
    // A load only reads the table, so a failure must not drop it, unlike a failed write.
    EXPECT_TRUE(manager.log.dropped.empty());
  }
  // What was read before the failure stays.
  FakeManager manager(FailAt::kFetch);
  BaseDefaultValue v;
  WECallCtx ctx;
  EXPECT_FALSE(loadDefaultValueFromWorkTable(v, &manager, &ctx, "WTFAKE"));
  // The one row fetched before the failure is kept, with "w" in its second column. A table that
  // cannot be opened leaves the target unchanged instead.
  EXPECT_EQ(v.getTable().getRowCount(), 1);
  EXPECT_EQ(v.getTable().getCell(1, 0), "w");
}

}  // namespace
