/*
 * Exercises ImplWTCursor from two sides: against a real work-table manager writing into a
 * temporary folder, and against fakes whose column counts, row counts and failures the test picks.
 * The real tables show what a caller reads through open, next, getValue and reset. The fakes
 * record how the cursor asks for its table and report states that are awkward to produce on disk.
 * In both, next answers 1 for a row, 0 at the end and 2 for a failure, and the manager has to
 * outlive the cursors opened on it.
 */
#include "impl_wt_cursor.h"

#include <kotables.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Cursors are given back through release(), so the unique_ptr needs this deleter in place of plain
// delete.
struct CursorRelease {
  void operator()(ImplWTCursor* c) const { c->release(); }
};
using CursorPtr = std::unique_ptr<ImplWTCursor, CursorRelease>;

struct ManagerRelease {
  void operator()(KoWorkTableManager* m) const { m->release(); }
};

std::vector<std::string> rowOf(ImplWTCursor& c) {
  std::vector<std::string> row;
  row.reserve(static_cast<size_t>(c.getColumnCount()));
  for (int i = 0; i < c.getColumnCount(); ++i) row.push_back(c.getValue(i).str());
  return row;
}

// Every remaining row of the cursor.
std::vector<std::vector<std::string>> drain(ImplWTCursor& c) {
  // The loop stops at 0 and at 2 alike, so a fetch that fails midway shows up as missing rows in
  // the comparison, not as an error of its own.
  std::vector<std::vector<std::string>> rows;
  while (c.next() == 1) rows.push_back(rowOf(c));
  return rows;
}

class WorkTableCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/impl_wt_cursor_XXXXXX";
    folder = mkdtemp(pattern);
    KobString error;
    manager.reset(kowtCreateManager("test", KobString(folder), &error));
    ASSERT_TRUE(manager) << error.c_str();
    table = write({"A", "B"}, {{"a1", "b1"}, {"a2", "b2"}}, &tableId);
  }
  void TearDown() override {
    // The manager goes before the folder it works in. Cursors are locals of the test body and are
    // already released by now. The error_code overload keeps a failed removal from throwing out of
    // the teardown.
    manager.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // A published table; its name, and its recorded id in *id.
  KobString write(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows,
                  int64_t* id) {
    KobString error;
    WorkTable* t = manager->createTable(static_cast<int>(columns.size()), 0, 0, error);
    // The ASSERT macros return without a value, so helpers that return something have to use
    // EXPECT.
    EXPECT_TRUE(t) << error.c_str();
    for (size_t i = 0; i < columns.size(); ++i) t->defineColumn(static_cast<int>(i), columns[i], 4, 0);
    for (const auto& row : rows) {
      // insertRowValues takes a bare pointer with no length, so each row must supply as many cells
      // as there are columns.
      std::vector<KobDatavar> values;
      values.reserve(row.size());
      for (const auto& cell : row) values.emplace_back(KobString(cell));
      t->insertRowValues(values.data());
    }
    // Name and id are read while the table is still held; after release() the pointer must not be
    // used.
    KobString name;
    t->getName(name);
    if (id) *id = t->getId();
    EXPECT_TRUE(t->close());
    t->release();
    return name;
  }

  CursorPtr open(const KobString& reference, int64_t id) {
    CursorPtr c(new ImplWTCursor());
    EXPECT_TRUE(c->open(manager.get(), reference, id)) << c->getErrorText().c_str();
    return c;
  }

  std::string folder;
  std::unique_ptr<KoWorkTableManager, ManagerRelease> manager;
  KobString table;
  int64_t tableId = 0;
};

TEST_F(WorkTableCursor, RowsThenEndThenResetToTheFirstRow) {
  CursorPtr c = open(table, 0);
  ASSERT_EQ(c->getColumnCount(), 2);
  EXPECT_EQ(c->getColumnName(0), "A");
  EXPECT_EQ(c->getColumnName(1), "B");
  int count = -1;
  EXPECT_TRUE(c->getRowCount(&count));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(c->isValid());

  EXPECT_EQ(c->getValue(0), "");  // before the first row
  EXPECT_EQ(c->next(), 1);
  EXPECT_EQ(rowOf(*c), (std::vector<std::string>{"a1", "b1"}));
  // One below the range, the first index past two columns, and the largest int: each gives an
  // empty value, even while the cursor stands on a row.
  for (int column : {-1, 2, INT_MAX}) EXPECT_EQ(c->getValue(column), "") << column;
  EXPECT_EQ(c->next(), 1);
  EXPECT_EQ(rowOf(*c), (std::vector<std::string>{"a2", "b2"}));
  EXPECT_EQ(c->next(), 0);
  EXPECT_EQ(c->getValue(0), "");  // past the last row
  // Asking again at the end keeps answering 0; it neither wraps around nor turns into a failure.
  EXPECT_EQ(c->next(), 0);

  ASSERT_TRUE(c->reset());
  EXPECT_EQ(c->next(), 1);
  EXPECT_EQ(rowOf(*c), (std::vector<std::string>{"a1", "b1"}));
}

// With an id, a plain name only labels the table: the id picks it, on open and on reset.
TEST_F(WorkTableCursor, IdWithAPlainNameOpensTheRecordedTableAlsoOnReset) {
  CursorPtr c = open("not-the-name", tableId);
  const std::vector<std::vector<std::string>> all{{"a1", "b1"}, {"a2", "b2"}};
  EXPECT_EQ(drain(*c), all);
  ASSERT_TRUE(c->reset()) << c->getErrorText().c_str();
  EXPECT_EQ(drain(*c), all);
}

// The reference's mapping and row range travel to the URI built for the id.
TEST_F(WorkTableCursor, IdWithAUriKeepsItsParametersAlsoOnReset) {
  // The mapping puts the new name on the left, so column B is read as NEW and the unmapped A
  // disappears. Row numbers start at 0: the range 1,1 leaves only the second row, b2.
  CursorPtr c = open(KobString("tbl:") + table + "?NEW=B&$rows=1,1", tableId);
  ASSERT_EQ(c->getColumnCount(), 1);
  EXPECT_EQ(c->getColumnName(0), "NEW");
  EXPECT_EQ(drain(*c), (std::vector<std::vector<std::string>>{{"b2"}}));
  ASSERT_TRUE(c->reset()) << c->getErrorText().c_str();
  EXPECT_EQ(c->getColumnName(0), "NEW");
  EXPECT_EQ(drain(*c), (std::vector<std::vector<std::string>>{{"b2"}}));
}

TEST_F(WorkTableCursor, BadReferencesFailOpen) {
  struct Case {
    std::string reference;
    int64_t id;
    int message;  // 0: the manager's own text
  };
  // An id is refused together with a kowt: reference, whatever the case of the scheme. Mapping X
  // twice gives a different message from a reference that cannot be turned into a work-table URI.
  // The last two rows name a table and an id that do not exist, and there only some non-empty text
  // is required.
  const Case cases[] = {
      {"kowt:" + table.str(), tableId, 1598},
      {"KOWT:" + table.str(), tableId, 1598},
      {"tbl:?A=B", tableId, 1598},  // no path to build a work-table URI from
      {"tbl:" + table.str() + "?X=A&X=B", tableId, 1599},
      {"WT0000000000000001", 0, 0},
      {"anything", 12345, 0},
  };
  for (const auto& c : cases) {
    CursorPtr cursor(new ImplWTCursor());
    EXPECT_FALSE(cursor->open(manager.get(), KobString(c.reference), c.id)) << c.reference;
    EXPECT_FALSE(cursor->getErrorText().isEmpty()) << c.reference;
    if (c.message) {
      EXPECT_EQ(messageNumber(cursor->getErrorText()), c.message) << c.reference;
    }
  }
}

// After a reset that cannot reopen, the cursor is an empty one.
TEST_F(WorkTableCursor, FailedResetLeavesAnEmptyCursor) {
  CursorPtr c = open(table, 0);
  ASSERT_EQ(c->next(), 1);
  KobString error;
  // The drop succeeds while the cursor still stands on its first row, so the reset below has
  // nothing to reopen.
  ASSERT_TRUE(manager->dropTable(table, error)) << error.c_str();
  EXPECT_FALSE(c->reset());
  EXPECT_FALSE(c->getErrorText().isEmpty());
  EXPECT_EQ(c->next(), 0);
  EXPECT_EQ(c->getColumnCount(), 0);
  EXPECT_EQ(c->getColumnName(0), "");
  EXPECT_EQ(c->getValue(0), "");
  int count = -1;
  // An empty cursor has a valid count of 0; getRowCount returns false only when it cannot deliver
  // a count.
  EXPECT_TRUE(c->getRowCount(&count));
  EXPECT_EQ(count, 0);
}

// --- What a stand-in table reports. ---

struct FakeShape {
  // Tests fill this positionally, as in FakeShape{3, 1} for three columns and one row, so the
  // field order matters.
  int columns = 1;
  int64_t rowCount = 1;
  bool describeFails = false;
  bool fetchFails = false;
};

class FakeTable final : public WorkTable {
 public:
  explicit FakeTable(FakeShape shape) : shape_(shape) {}
  bool defineColumn(int, const KobString&, int, int) override { return false; }
  bool insertRow(KobDatavar* const*) override { return false; }
  bool insertRowValues(const KobDatavar*) override { return false; }
  int getColumnCount() const override { return shape_.columns; }
  bool describeColumn(int index, KobString& name, int*, int*, int*) override {
    // The name is filled in even when the call reports failure, which lets a test see that the
    // cursor discards it.
    name = kobStringFormat("C%d", index);
    return !shape_.describeFails;
  }
  int64_t getRowCount() const override { return shape_.rowCount; }
  bool fetchRow(KobDatavar* values, bool* atEnd) override {
    *atEnd = false;
    // Failure and end of table both return false; only atEnd tells them apart. With rowCount 1,
    // the first call delivers a row and the second sets atEnd.
    if (shape_.fetchFails) return false;
    if (fetched_ == shape_.rowCount) {
      *atEnd = true;
      return false;
    }
    ++fetched_;
    // Writes as many values as the shape has columns, without knowing how large the caller's array
    // is.
    for (int i = 0; i < shape_.columns; ++i) values[i].assign(kobStringFormat("v%d", i));
    return true;
  }
  void getName(KobString& out) const override { out = "WTFAKE"; }
  int64_t getId() const override { return 7; }
  void getUri(KobString& out, int) const override { out = "kowt:WTFAKE"; }
  void getLastError(KobString& out) const override { out = "the table's own reason"; }
  bool close() override { return true; }
  void release() override { delete this; }

 private:
  FakeShape shape_;
  int64_t fetched_ = 0;
};

// Records how each table was asked for; the shapes of successive opens are the test's.
class FakeManager final : public KoWorkTableManager {
 public:
  WorkTable* openTable(const KobString& reference, int, KobString& error) override {
    opens.push_back("open " + reference.str());
    return next(error);
  }
  WorkTable* openTableById(const KobString& name, int, int, KoWorkTableId id, KobString& error) override {
    opens.push_back("id " + name.str() + " " + std::to_string(id.id));
    return next(error);
  }
  WorkTable* createTable(int, int, int, KobString&) override { return nullptr; }
  WorkTable* copyTable(int, int, const KobString&, const KobString&, KobString&) override { return nullptr; }
  WorkTable* copyTableFrom(int, int, KoWorkTableManager*, const KobString&, KobString&) override { return nullptr; }
  bool appendTable(const KobString&, const KobString&, KobString&) override { return false; }
  bool dropTable(const KobString&, KobString&) override { return false; }
  bool reserveName(const KobString&, KobString&) override { return false; }
  void releaseName(const KobString&) override {}
  void getKey(KobString& out) const override { out = "fake"; }
  void getDirectories(KobString& out) const override { out = "/fake"; }
  // The fake manager lives on the test's stack, so there is nothing to free here.
  void release() override {}

  std::vector<FakeShape> shapes;  // one per open, in order; past the end the last one
  std::vector<std::string> opens;

 private:
  WorkTable* next(KobString&) {
    // The caller has already logged this open, so opens.size() - 1 is its index. With two shapes,
    // opens one, two and three get shapes 0, 1 and 1. shapes must be filled first: at() throws on
    // an empty list.
    const size_t i = std::min(opens.size() - 1, shapes.size() - 1);
    return new FakeTable(shapes.at(i));
  }
};

// reset reaches the very table open resolved, however it was named.
TEST(WorkTableCursorReferences, ResetReopensWhatOpenResolved) {
  struct Case {
    std::string reference;
    int64_t id;
    std::string expected;
  };
  // A plain name with an id goes to openTableById. A tbl: URI with an id is rewritten to kowt:,
  // keeps its parameters and gains $id=42, so it goes through openTable.
  const Case cases[] = {
      {"T1", 0, "open T1"},
      {"kowt:T1?X=A&$rows=0,1", 0, "open kowt:T1?X=A&$rows=0,1"},
      {"T1", 42, "id T1 42"},
      {"tbl:T1?X=A&$rows=0,1", 42, "open kowt:T1?X=A&$rows=0,1&$id=42"},
  };
  for (const auto& c : cases) {
    FakeManager manager;
    manager.shapes = {FakeShape{}};
    CursorPtr cursor(new ImplWTCursor());
    ASSERT_TRUE(cursor->open(&manager, KobString(c.reference), c.id)) << c.reference;
    ASSERT_TRUE(cursor->reset()) << c.reference;
    // Exactly two entries, one from open and one from reset, so an additional lookup would fail
    // the comparison too.
    EXPECT_EQ(manager.opens, (std::vector<std::string>{c.expected, c.expected})) << c.reference;
  }
}

// A table reopened with more columns gets a row to match (ASan sees an overrun otherwise).
TEST(WorkTableCursorReferences, ResetSizesTheRowToTheReopenedTable) {
  FakeManager manager;
  manager.shapes = {FakeShape{1, 1}, FakeShape{3, 1}};
  CursorPtr c(new ImplWTCursor());
  ASSERT_TRUE(c->open(&manager, "T1", 0));
  ASSERT_TRUE(c->reset());
  ASSERT_EQ(c->next(), 1);
  EXPECT_EQ(rowOf(*c), (std::vector<std::string>{"v0", "v1", "v2"}));
}

TEST(WorkTableCursorReports, RowCountMustFitAnInt) {
  struct Case {
    int64_t rows;
    bool fits;
  };
  // The values sit around the int limit. Cutting 1 << 40 down to 32 bits would give 0, a plausible
  // count, so the cursor has to compare before it narrows. No rows are fetched, so the huge counts
  // cost nothing.
  for (const Case& k :
       {Case{0, true}, Case{INT_MAX, true}, Case{int64_t(INT_MAX) + 1, false}, Case{int64_t(1) << 40, false}}) {
    FakeManager manager;
    manager.shapes = {FakeShape{1, k.rows}};
    CursorPtr c(new ImplWTCursor());
    ASSERT_TRUE(c->open(&manager, "T1", 0));
    int count = -1;
    EXPECT_EQ(c->getRowCount(&count), k.fits) << k.rows;
    if (k.fits) {
      EXPECT_EQ(count, k.rows);
    }
  }
}

TEST(WorkTableCursorReports, TableFailuresLeaveTheTablesReason) {
  FakeManager manager;
  FakeShape shape;
  shape.describeFails = true;
  shape.fetchFails = true;
  manager.shapes = {shape};
  CursorPtr c(new ImplWTCursor());
  // Opening succeeds although describeColumn fails; the failure surfaces only when a column name
  // is asked for.
  ASSERT_TRUE(c->open(&manager, "T1", 0));
  EXPECT_EQ(c->getColumnName(0), "");
  EXPECT_EQ(c->getErrorText(), "the table's own reason");

  // A second cursor makes sure the text checked after next comes from the failed fetch and is not
  // left over from getColumnName.
  CursorPtr d(new ImplWTCursor());
  ASSERT_TRUE(d->open(&manager, "T1", 0));
  EXPECT_EQ(d->next(), 2);
  EXPECT_EQ(d->getErrorText(), "the table's own reason");
  EXPECT_EQ(d->getValue(0), "");
}

}  // namespace
