/*
 * Drives work tables through a full life: a manager creates a table, columns are defined in order,
 * rows are inserted, and close publishes the result for reading by name or by a "kowt:" reference.
 * writeTable and readTable turn a Contents value into a stored table and back, so comparing two
 * Contents checks both directions at once. The fixture gives each test its own temporary folder
 * and a manager with the key "job1", which is why tests can compare the folder's whole listing.
 * Helpers record failures without stopping, while the tests use ASSERT where the next step needs
 * the result.
 */
#include <kotables.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// The picture of a table that writeTable takes and readTable returns. A row must not have more
// cells than there are columns, because writeTable copies its cells into a buffer with one element
// per column. A cell without a value stands for NULL.
struct Contents {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Owns one uniquely named folder and deletes it with its contents when the object goes, so
// whatever uses the folder should be declared after it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the unique suffix over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kotables_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the test program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // File names without the folder, sorted because directory iteration has no fixed order. This
  // lets a test compare the result with a literal list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// Managers and tables are handed back with release(), not delete, so the smart pointers need their
// own deleters. unique_ptr skips the deleter for a null pointer, so a failed creation needs no
// check here.
struct ManagerDeleter {
  void operator()(KoWorkTableManager* m) const { m->release(); }
};
struct TableDeleter {
  void operator()(WorkTable* t) const { t->release(); }
};
using ManagerPtr = std::unique_ptr<KoWorkTableManager, ManagerDeleter>;
using TablePtr = std::unique_ptr<WorkTable, TableDeleter>;

// A failure is recorded with the error text and the null pointer is still returned. ASSERT cannot
// be used here, because it returns from the function without a value.
ManagerPtr makeManager(const std::string& key, const std::string& folder) {
  KobString error;
  ManagerPtr m(kowtCreateManager(KobString(key), KobString(folder), &error));
  EXPECT_TRUE(m) << error.c_str();
  return m;
}

// Used on tables still being written as well as on closed ones; a table keeps the name it got at
// creation.
std::string nameOf(const WorkTable& t) {
  KobString name;
  t.getName(name);
  return name.str();
}

std::string lastError(const WorkTable& t) {
  KobString text;
  t.getLastError(text);
  return text.str();
}

// A published table holding `contents`; its name.
std::string writeTable(KoWorkTableManager& m, const Contents& contents) {
  KobString error;
  TablePtr t(m.createTable(static_cast<int>(contents.columns.size()), 0, 0, error));
  EXPECT_TRUE(t) << error.c_str();
  // The lines below use the table, so a failed creation ends here with an empty name after the
  // failure has been recorded.
  if (!t) return {};
  for (size_t i = 0; i < contents.columns.size(); ++i)
    EXPECT_TRUE(t->defineColumn(static_cast<int>(i), KobString(contents.columns[i]), 4, 0)) << lastError(*t);
  // One buffer serves all rows. Each cell is therefore either given a text or set to null on every
  // pass; without the null branch, a NULL would repeat the text of the row before.
  std::vector<KobDatavar> values(contents.columns.size());
  for (const Row& row : contents.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i])
        values[i].value = KobString(*row[i]);
      else
        values[i].value.setNull();
    }
    EXPECT_TRUE(t->insertRowValues(values.data())) << lastError(*t);
  }
  // The name is handed out after close because readers cannot open the table until then.
  EXPECT_TRUE(t->close()) << lastError(*t);
  return nameOf(*t);
}

// Everything the reference gives, or the error text.
std::optional<Contents> readTable(KoWorkTableManager& m, const std::string& ref, std::string* error = nullptr) {
  KobString text;
  TablePtr t(m.openTable(KobString(ref), 0, text));
  // The error text is passed on only here, so a caller's string stays as it was when the table
  // opens.
  if (!t) {
    if (error) *error = text.str();
    return std::nullopt;
  }
  Contents c;
  for (int i = 0; i < t->getColumnCount(); ++i) {
    KobString name;
    // The values start at -1, which is none of the expected results, so an output that
    // describeColumn leaves unset is noticed. The expected 4, 0 and 0 hold because writeTable
    // defines its columns that way.
    int type = -1, size = -1, scale = -1;
    EXPECT_TRUE(t->describeColumn(i, name, &type, &size, &scale));
    EXPECT_EQ(type, 4);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(scale, 0);
    c.columns.push_back(name.str());
  }
  std::vector<KobDatavar> values(c.columns.size());
  // fetchRow returns false both at the end and on an error. The flag tells the two apart, so a
  // read that breaks off halfway fails the check after the loop.
  bool atEnd = false;
  while (t->fetchRow(values.data(), &atEnd)) {
    Row row;
    for (const KobDatavar& v : values) row.push_back(v.isNull() ? Cell() : Cell(v.value.str()));
    c.rows.push_back(std::move(row));
  }
  EXPECT_TRUE(atEnd) << lastError(*t);
  // The row count must be that of the reference, not of the stored table: "$rows=8,5" on ten rows
  // has to report 2.
  EXPECT_EQ(t->getRowCount(), static_cast<int64_t>(c.rows.size()));
  return c;
}

// Columns A, B, C; row r (1-based) holds "a<r>", "b<r>", "c<r>".
Contents numbered(int rows) {
  Contents c{{"A", "B", "C"}, {}};
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    c.rows.push_back({"a" + n, "b" + n, "c" + n});
  }
  return c;
}

class KotablesTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // This member must follow folder_. Members are built in order, so the path exists when the
  // manager is made, and they are destroyed in reverse, so the manager is released before its
  // folder is removed.
  ManagerPtr m_ = makeManager("job1", folder_.path());
};

TEST_F(KotablesTest, RoundTripKeepsTabsNewlinesNullsAndEmptyTexts) {
  // Tabs and line ends appear in column names as well as in cells, to show that they are not
  // mistaken for separators in storage. The second row mixes NULL cells with texts, including one
  // with bytes outside ASCII.
  Contents c{{"plain", "with\ttab", "line\nbreak", ""},
             {{"x", "a\tb", "one\ntwo\r\n", ""}, {Cell(), "", Cell(), "\xc3\xa9t\xc3\xa9"}, {"$1", "'q'", "\"", "%"}}};
  const std::string name = writeTable(*m_, c);
  // A name is "WT" and sixteen lower-case hexadecimal digits, so 2 + 16 = 18 characters.
  ASSERT_EQ(name.size(), 18u);
  EXPECT_EQ(name.substr(0, 2), "WT");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  auto back = readTable(*m_, name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->columns, c.columns);
  EXPECT_EQ(back->rows, c.rows);

  KobString error;
  TablePtr t(m_->openTable(KobString(name), 0, error));
  ASSERT_TRUE(t);
  // The id is the hexadecimal part of the name. It is parsed as unsigned and then cast, because
  // sixteen digits can exceed the signed range: ffffffffffffffff would become -1.
  EXPECT_EQ(t->getId(), static_cast<int64_t>(std::stoull(name.substr(2), nullptr, 16)));
  KobString uri;
  t->getUri(uri, 0);
  EXPECT_EQ(uri.str(), "kowt:" + name);
}

TEST_F(KotablesTest, RoundTripWithoutColumnsAndThroughPointerRows) {
  KobString error;
  TablePtr empty(m_->createTable(0, 0, 0, error));
  ASSERT_TRUE(empty);
  // A table without columns has no cells to point at, so null is passed for the row. The rows
  // still count, and three must come back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(empty->insertRow(nullptr));
  ASSERT_TRUE(empty->close());
  auto back = readTable(*m_, nameOf(*empty));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->columns.empty());
  EXPECT_EQ(back->rows.size(), 3u);

  TablePtr t(m_->createTable(2, 0, 0, error));
  ASSERT_TRUE(t->defineColumn(0, "k", 4, 0));
  ASSERT_TRUE(t->defineColumn(1, "v", 4, 0));
  KobDatavar k, v;
  k.value = KobString("key");
  KobDatavar* row[] = {&k, nullptr};  // a missing pointer is a NULL cell
  ASSERT_TRUE(t->insertRow(row));
  v.value = KobString("value");
  // Only the second pointer changes. The first still refers to k, so the second row becomes "key",
  // "value".
  row[1] = &v;
  ASSERT_TRUE(t->insertRow(row));
  EXPECT_EQ(t->getRowCount(), 2);
  ASSERT_TRUE(t->close());
  back = readTable(*m_, nameOf(*t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows, (std::vector<Row>{{"key", Cell()}, {"key", "value"}}));
}

TEST_F(KotablesTest, ReferencesProjectAndSelectRows) {
  const std::string name = writeTable(*m_, numbered(10));
  // The rows list is compared only for queries with $rows. The two that merely rename or reorder
  // columns leave it empty and are checked by row count instead, one of them also by a sample row.
  struct Case {
    std::string query;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  };
  // In a query, the new column name stands left of the equals sign and the source column right of
  // it. $rows takes a zero-based start and a count: 2,3 skips two rows and gives a3 to a5, 8,5
  // stops at the tenth row with two rows, and a start of 20 gives no rows but no error either.
  const std::vector<Case> cases = {
      {"?X=C&Y=A", {"X", "Y"}, {}},
      {"?$rows=2,3", {"A", "B", "C"}, {{"a3", "b3", "c3"}, {"a4", "b4", "c4"}, {"a5", "b5", "c5"}}},
      {"?$rows=8,5", {"A", "B", "C"}, {{"a9", "b9", "c9"}, {"a10", "b10", "c10"}}},
      {"?$rows=0,0", {"A", "B", "C"}, {}},
      {"?$rows=20,5", {"A", "B", "C"}, {}},
      {"?Z=B&$rows=1,1", {"Z"}, {{"b2"}}},
      {"?B%20x=B", {"B x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = readTable(*m_, "kowt:" + name + c.query);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->columns, c.columns);
    if (c.query == "?X=C&Y=A") {
      ASSERT_EQ(got->rows.size(), 10u);
      // Index 6 is the seventh row, and the query puts C before A, hence c7 and then a7.
      EXPECT_EQ(got->rows[6], (Row{"c7", "a7"}));
    } else if (c.query == "?B%20x=B") {
      EXPECT_EQ(got->rows.size(), 10u);
    } else {
      EXPECT_EQ(got->rows, c.rows);
    }
    // The table's URI reopens the same view.
    KobString error, uri;
    TablePtr t(m_->openTable(KobString("kowt:" + name + c.query), 0, error));
    ASSERT_TRUE(t);
    t->getUri(uri, 0);
    // The URI has to match character for character, so the parameter order and the encoded space
    // must survive.
    EXPECT_EQ(uri.str(), "kowt:" + name + c.query);
  }
}

TEST_F(KotablesTest, ReferencesById) {
  const std::string name = writeTable(*m_, numbered(2));
  KobString error;
  TablePtr t(m_->openTable(KobString(name), 0, error));
  ASSERT_TRUE(t);
  const int64_t id = t->getId();

  // With $id, the part before the question mark is only a label; the table is found by the decimal
  // id. The projection still applies, so each row has the single cell from B.
  auto byUri = readTable(*m_, "kowt:some%20label?X=B&$id=" + std::to_string(id));
  ASSERT_TRUE(byUri);
  EXPECT_EQ(byUri->rows, (std::vector<Row>{{"b1"}, {"b2"}}));

  TablePtr byId(m_->openTableById(KobString("label"), -1, 0, KoWorkTableId{id, -1}, error));
  ASSERT_TRUE(byId) << error.c_str();
  EXPECT_EQ(nameOf(*byId), name);
  EXPECT_EQ(byId->getRowCount(), 2);

  // Flipping the lowest bit gives an id that differs from the real one in a single place, so a
  // match on part of the id would be caught. The error must carry the caller's label.
  TablePtr none(m_->openTableById(KobString("label"), -1, 0, KoWorkTableId{id ^ 1, -1}, error));
  EXPECT_FALSE(none);
  EXPECT_NE(error.str().find("label"), std::string::npos) << error.c_str();
}

TEST_F(KotablesTest, BadReferencesFailWithAText) {
  const std::string name = writeTable(*m_, numbered(2));
  // Each reference is paired with a piece of text its error must contain: the unknown column, the
  // table name for a bad option or a foreign scheme, and "not found" for a well-formed name
  // without a table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kowt:" + name + "?X=Nope", "Nope"}, {"kowt:" + name + "?$foo=1", name},  {"kowt:" + name + "?$rows=x,1", name},
      {"file:/tmp/" + name, name},          {"WT0000000000000001", "not found"},
  };
  for (const auto& [ref, mention] : cases) {
    SCOPED_TRACE(ref);
    std::string error;
    EXPECT_FALSE(readTable(*m_, ref, &error));
    EXPECT_NE(error.find(mention), std::string::npos) << error;
  }
}

TEST_F(KotablesTest, BadNamesCreateNothing) {
  // The list has path characters, a dot, a name of 129 characters, which is one over the limit,
  // and a reference whose slash is percent-encoded.
  const std::vector<std::string> bad = {"../x", "a/b", "a.b", "", std::string(129, 'n'), "kowt:..%2Fx"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    KobString error;
    EXPECT_FALSE(m_->openTable(KobString(text), 0, error));
    // References are decoded before the name is checked, so "..%2Fx" is reported as '../x'. Plain
    // names appear in the message exactly as passed.
    if (text.rfind("kowt:", 0) != 0)
      EXPECT_EQ(error.str(), "invalid work-table name '" + text + "'");
    else
      EXPECT_EQ(error.str(), "invalid work-table name '../x'");
    EXPECT_FALSE(m_->dropTable(KobString(text), error));
    EXPECT_FALSE(m_->appendTable(KobString(text), KobString(text), error));
    EXPECT_FALSE(m_->copyTable(0, 0, KobString("job1"), KobString(text), error));
    // Keys obey the same rule as table names and fail with the same message, both as the source
    // key of a copy and as the key of a new manager.
    if (text.rfind("kowt:", 0) != 0) {
      EXPECT_FALSE(m_->copyTable(0, 0, KobString(text), KobString("WT0000000000000001"), error));
      EXPECT_EQ(error.str(), "invalid work-table name '" + text + "'");
      KobString managerError;
      EXPECT_EQ(kowtCreateManager(KobString(text), KobString(folder_.path()), &managerError), nullptr);
      EXPECT_EQ(managerError.str(), "invalid work-table name '" + text + "'");
    }
  }
  // Names are refused before a file is made: after all these failed calls the folder holds
  // nothing. The last line then shows that 128 characters are still accepted.
  EXPECT_TRUE(folder_.entries().empty());
  EXPECT_TRUE(makeManager(std::string(128, 'k'), folder_.path()));
}

TEST_F(KotablesTest, NothingIsVisibleBeforeClose) {
  KobString error;
  TablePtr t(m_->createTable(1, 0, 0, error));
  ASSERT_TRUE(t);
  const std::string name = nameOf(*t);
  EXPECT_NE(t->getId(), 0);
  ASSERT_TRUE(t->defineColumn(0, "v", 4, 0));
  KobDatavar v;
  v.value = KobString("1");
  ASSERT_TRUE(t->insertRowValues(&v));
  // While it is written, the table exists only under its final file name with ".tmp" added. close
  // leaves just the final name, so a reader finds either no finished file or a whole one.
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"job1." + name + ".kwt.tmp"});
  std::string text;
  EXPECT_FALSE(readTable(*m_, name, &text));
  // A table that is being written gets its own message, so a caller can tell it from a name that
  // does not exist.
  EXPECT_NE(text.find("still being written"), std::string::npos) << text;
  ASSERT_TRUE(t->close());
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"job1." + name + ".kwt"});
  EXPECT_EQ(readTable(*m_, name)->rows.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((folder_.path() + "/job1." + name + ".kwt").c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the owner read and write the table.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KotablesTest, UnfinishedWritesLeaveNoTable) {
  KobString error;
  TablePtr abandoned(m_->createTable(1, 0, 0, error));
  ASSERT_TRUE(abandoned->defineColumn(0, "v", 4, 0));
  abandoned.reset();  // released without close

  TablePtr partial(m_->createTable(2, 0, 0, error));
  ASSERT_TRUE(partial->defineColumn(0, "v", 4, 0));
  // Index 1 is next in line, and 2 also lies past the end of a two-column table. The refused call
  // does not count as a definition, which is why the error below says "1 of 2".
  EXPECT_FALSE(partial->defineColumn(2, "w", 4, 0));  // out of order
  KobDatavar values[2];
  EXPECT_FALSE(partial->insertRowValues(values));  // columns still missing
  EXPECT_FALSE(partial->close());
  EXPECT_NE(lastError(*partial).find("1 of 2"), std::string::npos) << lastError(*partial);
  std::string text;
  // The failed close already removed the temporary file, although the table object is still held:
  // the text is "not found" and no longer "still being written".
  EXPECT_FALSE(readTable(*m_, nameOf(*partial), &text));
  EXPECT_NE(text.find("not found"), std::string::npos);
  EXPECT_TRUE(folder_.entries().empty());
}

TEST_F(KotablesTest, AppendCommitsUnderAnOpenCursorThatKeepsItsSnapshot) {
  const std::string dest = writeTable(*m_, numbered(600));  // several read batches
  const std::string source = writeTable(*m_, numbered(5));
  KobString error;
  TablePtr reader(m_->openTable(KobString(dest), 0, error));
  ASSERT_TRUE(reader);
  std::vector<KobDatavar> values(3);
  bool atEnd = false;
  ASSERT_TRUE(reader->fetchRow(values.data(), &atEnd));

  // Another thread appends while the cursor is mid-table.
  bool appended = false;
  // The source has five rows and the reference starts at index 3, so only two of the ten requested
  // are left. It also swaps A and C, so the first appended row is c4, b4, a4, and the total
  // becomes 602.
  std::thread writer([&] {
    KobString text;
    appended = m_->appendTable(KobString(dest), KobString("kowt:" + source + "?A=C&B=B&C=A&$rows=3,10"), text);
    EXPECT_TRUE(appended) << text.c_str();
  });
  // Joining here completes the append while the cursor is still open, and makes it valid to read
  // the plain bool that the other thread wrote.
  writer.join();
  ASSERT_TRUE(appended);

  // Starts at 1 for the row fetched before the append.
  int64_t rows = 1;
  while (reader->fetchRow(values.data(), &atEnd)) ++rows;
  EXPECT_TRUE(atEnd);
  EXPECT_EQ(rows, 600);
  // The fetch that reports the end leaves the buffer alone, so it still holds the last row.
  EXPECT_EQ(values[0].value.str(), "a600");

  auto after = readTable(*m_, dest);
  ASSERT_EQ(after->rows.size(), 602u);
  EXPECT_EQ(after->rows[600], (Row{"c4", "b4", "a4"}));
  EXPECT_EQ(after->rows[601], (Row{"c5", "b5", "a5"}));
}

TEST_F(KotablesTest, AppendChecksShapesAndMayReadItself) {
  const std::string dest = writeTable(*m_, numbered(3));
  const std::string narrow = writeTable(*m_, Contents{{"only"}, {{"x"}}});
  KobString error;
  EXPECT_FALSE(m_->appendTable(KobString(dest), KobString(narrow), error));
  EXPECT_NE(error.str().find("columns"), std::string::npos) << error.c_str();
  // A destination must be a whole table; a reference that selects rows is refused even though the
  // table exists.
  EXPECT_FALSE(m_->appendTable(KobString("kowt:" + dest + "?$rows=0,1"), KobString(dest), error));
  EXPECT_FALSE(m_->appendTable(KobString(dest), KobString("kowt:" + narrow + "?A=nope"), error));
  EXPECT_EQ(readTable(*m_, dest)->rows.size(), 3u);  // nothing of the failures landed

  // The source is fixed at the rows it had before the append, so three rows become six and the
  // copying does not chase its own output. Index 3 is the first copied row.
  ASSERT_TRUE(m_->appendTable(KobString(dest), KobString(dest), error)) << error.c_str();
  auto doubled = readTable(*m_, dest);
  ASSERT_EQ(doubled->rows.size(), 6u);
  EXPECT_EQ(doubled->rows[3], (Row{"a1", "b1", "c1"}));

  // Only the number of columns has to agree, not their names: "z" goes into "only". Index 4 of the
  // doubled table is the second row of its second half, so b2 is added.
  ASSERT_TRUE(m_->appendTable(KobString(narrow), KobString("kowt:" + dest + "?z=B&$rows=4,1"), error));
  EXPECT_EQ(readTable(*m_, narrow)->rows, (std::vector<Row>{{"x"}, {"b2"}}));
}

TEST_F(KotablesTest, ManagersWithOneKeyShareTablesThatOutliveThem) {
  // The same folder in another spelling. Sharing must not depend on the two paths being equal as
  // text.
  ManagerPtr other = makeManager("job1", folder_.path() + "/.");
  ManagerPtr stranger = makeManager("job2", folder_.path());
  const std::string name = writeTable(*m_, numbered(3));
  EXPECT_EQ(readTable(*other, name)->rows.size(), 3u);
  std::string text;
  EXPECT_FALSE(readTable(*stranger, name, &text));

  KobString error;
  // One table is open for reading and one is unfinished when the manager is released, so both
  // kinds are shown to work without it.
  TablePtr open(m_->openTable(KobString(name), 0, error));
  TablePtr writing(m_->createTable(1, 0, 0, error));
  m_.reset();  // released: its tables stay and its open tables keep working
  ASSERT_TRUE(writing->defineColumn(0, "v", 4, 0));
  ASSERT_TRUE(writing->close());
  std::vector<KobDatavar> values(3);
  bool atEnd = false;
  EXPECT_TRUE(open->fetchRow(values.data(), &atEnd));
  EXPECT_TRUE(readTable(*other, nameOf(*writing)));
  EXPECT_EQ(readTable(*other, name)->rows.size(), 3u);
}

TEST_F(KotablesTest, CopiesAcrossKeysAndFolders) {
  const std::string name = writeTable(*m_, numbered(4));
  TempFolder elsewhere;
  ManagerPtr clone = makeManager("state2", elsewhere.path());
  KobString error;
  // The projection and the row range are applied while copying. The new table stores one column X
  // with b2 and b3, under a new name and the receiving manager's key.
  TablePtr copy(clone->copyTableFrom(0, 0, m_.get(), KobString("kowt:" + name + "?X=B&$rows=1,2"), error));
  ASSERT_TRUE(copy) << error.c_str();
  EXPECT_NE(nameOf(*copy), name);
  EXPECT_EQ(copy->getRowCount(), 2);
  // The copy comes back already published: the listing has its final file name and no ".tmp" file.
  EXPECT_EQ(elsewhere.entries(), std::vector<std::string>{"state2." + nameOf(*copy) + ".kwt"});
  auto got = readTable(*clone, nameOf(*copy));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->columns, std::vector<std::string>{"X"});
  EXPECT_EQ(got->rows, (std::vector<Row>{{"b2"}, {"b3"}}));

  // copyTable reads another key in this manager's folder.
  ManagerPtr sub = makeManager("sub", folder_.path());
  TablePtr mine(sub->copyTable(0, 0, KobString("job1"), KobString(name), error));
  ASSERT_TRUE(mine) << error.c_str();
  EXPECT_EQ(readTable(*sub, nameOf(*mine))->rows, numbered(4).rows);
  EXPECT_FALSE(sub->copyTable(0, 0, KobString("nobody"), KobString(name), error));
  EXPECT_NE(error.str().find("not found"), std::string::npos);
}

TEST_F(KotablesTest, DropRemovesTheTableOnce) {
  const std::string name = writeTable(*m_, numbered(1));
  ManagerPtr stranger = makeManager("job2", folder_.path());
  KobString error;
  EXPECT_FALSE(stranger->dropTable(KobString(name), error));  // not its table
  // The query part does not limit a drop. The reference shows one column, but the whole table
  // goes.
  ASSERT_TRUE(m_->dropTable(KobString("kowt:" + name + "?X=A"), error)) << error.c_str();
  EXPECT_TRUE(folder_.entries().empty());
  EXPECT_FALSE(m_->dropTable(KobString(name), error));
  EXPECT_NE(error.str().find("not found"), std::string::npos);
}

TEST_F(KotablesTest, ReservationsBelongToTheReservingThread) {
  KobString error;
  // The reserving thread has ended when the checks below run, so a reservation must outlive its
  // thread and still block others.
  std::thread([&] { EXPECT_TRUE(m_->reserveName(KobString("Var"), error)); }).join();
  EXPECT_FALSE(m_->reserveName(KobString("VAR"), error));  // at once, case-insensitive
  EXPECT_NE(error.str().find("VAR"), std::string::npos);
  m_->releaseName(KobString("var"));  // not ours: stays reserved
  EXPECT_FALSE(m_->reserveName(KobString("var"), error));

  ManagerPtr other = makeManager("job1", folder_.path());  // reservations are per object
  EXPECT_TRUE(other->reserveName(KobString("var"), error));

  ASSERT_TRUE(m_->reserveName(KobString("mine"), error));
  // A second reservation fails even for the thread that holds the first, so reservations do not
  // nest. One release, in any letter case, frees the name.
  EXPECT_FALSE(m_->reserveName(KobString("mine"), error));
  m_->releaseName(KobString("MINE"));
  EXPECT_TRUE(m_->reserveName(KobString("mine"), error));
}

TEST_F(KotablesTest, ThreadsShareOneManager) {
  constexpr int kThreads = 6;
  std::atomic<int> reserved{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      KobString error;
      // No thread releases the name, so exactly one of the six can get it, whichever comes first.
      if (m_->reserveName(KobString("shared"), error)) ++reserved;
      // The sizes run from 300 to 305 rows, so a mix-up between the threads' tables would show in
      // the doubled count.
      Contents c = numbered(300 + i);
      const std::string name = writeTable(*m_, c);
      EXPECT_TRUE(m_->appendTable(KobString(name), KobString(name), error)) << error.c_str();
      auto got = readTable(*m_, name);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->rows.size(), 2u * c.rows.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reserved.load(), 1);
}

TEST_F(KotablesTest, FolderHoldsOnlyPlainFiles) {
  const std::string a = writeTable(*m_, numbered(3));
  KobString error;
  ASSERT_TRUE(m_->appendTable(KobString(a), KobString(a), error));
  TablePtr writing(m_->createTable(1, 0, 0, error));
  TablePtr copy(m_->copyTable(0, 0, KobString("job1"), KobString(a), error));
  ASSERT_TRUE(copy);
  for (const auto& e : fs::directory_iterator(folder_.path())) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(e.path().filename().string().rfind("job1.WT", 0), 0u) << e.path();
  }
  // The three files are the appended table, the unfinished one and the copy. The append must leave
  // no helper file behind.
  EXPECT_EQ(folder_.entries().size(), 3u);
}

TEST(KotablesManagerTest, FolderMustExistAndIsStoredAbsolute) {
  KobString error;
  EXPECT_EQ(kowtCreateManager(KobString("k"), KobString("/nonexistent/kotables"), &error), nullptr);
  EXPECT_NE(error.str().find("/nonexistent/kotables"), std::string::npos);
  // The error argument may be null; the failure is then told by the null result alone.
  EXPECT_EQ(kowtCreateManager(KobString("k"), KobString("/nonexistent"), nullptr), nullptr);

  ManagerPtr temp = makeManager("k", "");
  KobString dirs, key;
  temp->getDirectories(dirs);
  temp->getKey(key);
  EXPECT_EQ(fs::path(dirs.str()), fs::temp_directory_path().lexically_normal());
  EXPECT_EQ(key.str(), "k");

  ManagerPtr relative = makeManager("k", ".");
  relative->getDirectories(dirs);
  EXPECT_TRUE(fs::path(dirs.str()).is_absolute());
  // Paths are compared part by part, so a stored path still ending in "." would not be equal to
  // the current folder.
  EXPECT_EQ(fs::path(dirs.str()), fs::current_path());
}

}  // namespace
