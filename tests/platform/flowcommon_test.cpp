/*
 * Checks three parts of the flow library: enum-to-text conversions, an in-memory table cursor and
 * an ordered set of named multi-value properties. The enum test drives one table of cases through
 * one loop. The cursor and set tests create each object with its factory, hold it in a smart
 * pointer that calls release(), and compare its whole content as flat text made by readAll or
 * describe. Reading a cursor moves it, so what readAll returns depends on the earlier next() and
 * reset() calls.
 */
#include <flowcommon.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Enum texts ----

struct EnumCase {
  const char* name;
  KobString (*toText)(int);
  int (*fromText)(const KobString&);
  // The numeric value of texts[0]. The value of texts[i] is first + i, so the texts must stand in
  // enum order without gaps.
  int first;
  std::vector<const char*> texts;
};

// Wraps a parser that returns its own enum type in a function that returns int, so that parsers of
// four different types fit the one fromText pointer.
template <typename E, E (*F)(const KobString&)>
int asInt(const KobString& text) {
  return F(text);
}

TEST(EnumTexts, EveryValueRoundTripsInAnyCase) {
  const std::vector<EnumCase> cases = {
      {"exec state",
       execStateToString,
       asInt<WEExecState, stringToExecState>,
       0,
       {"IDLE", "RUNNING", "ENDING", "COMPLETED", "FAILED", "CANCELLED"}},
      {"node state",
       execNodeStateToString,
       asInt<WEExecNodeState, stringToExecNodeState>,
       0,
       {"IDLE", "BREAKPOINT", "RUNNING", "FAILED", "COMPLETED", "SKIPPED"}},
      {"variable type",
       variableTypeToString,
       asInt<WEVariableType, stringToVariableType>,
       0,
       {"STRING", "TABLE", "RESOURCE", "TABLEREF", "STRINGNORESOLVE", "TABLENORESOLVE"}},
      {"variable scope",
       variableScopeToString,
       asInt<WEVariableScope, stringToVariableScope>,
       1,
       {"INPUT", "OUTPUT", "METRIC"}},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // For the variable scope, first is 1, so "METRIC" at i = 2 must be value 3.
      const int value = c.first + static_cast<int>(i);
      EXPECT_EQ(c.toText(value), c.texts[i]);
      EXPECT_EQ(c.fromText(c.texts[i]), value);
      std::string lower = c.texts[i];
      // This arithmetic is right only for the letters A to Z; a text with a digit or an underscore
      // would need another way to lower it.
      for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
      EXPECT_EQ(c.fromText(KobString(lower)), value) << lower;
    }
    // Outside the enum: a null text; unknown texts read back as 0.
    EXPECT_TRUE(c.toText(c.first - 1).isNull());
    // One past the last value, such as 1 + 3 = 4 for the variable scope.
    EXPECT_TRUE(c.toText(c.first + static_cast<int>(c.texts.size())).isNull());
    // " IDLE" shows that blanks are not trimmed. Where the enum starts at 0, an unknown text
    // cannot be told from the first value by the result alone.
    for (const KobString& unknown : {KobString("NOPE"), KobString(""), KobString(), KobString(" IDLE")}) {
      EXPECT_EQ(c.fromText(unknown), 0) << unknown.c_str();
    }
  }
}

// ---- ResidentCursor ----

struct CursorDeleter {
  void operator()(WECursor* c) const { c->release(); }
};
using CursorPtr = std::unique_ptr<ResidentCursor, CursorDeleter>;

CursorPtr makeCursor() {
  CursorPtr c(createResidentCursor());
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so does not compile
  // in a function that returns one.
  EXPECT_NE(c, nullptr);
  return c;
}

// Reads from the current position, not from the first row, and leaves the cursor at its end. A
// failed read (2) stops the loop just as the end (0) does, so it would show only as missing rows.
std::vector<std::string> readAll(WECursor* c) {
  std::vector<std::string> rows;
  while (c->next() == 1) {
    std::string row;
    for (int col = 0; col < c->getColumnCount(); ++col) {
      const KobString v = c->getValue(col);
      // A null cell and an empty one must look different here, since the tests depend on that
      // difference.
      row += v.isNull() ? "<null>" : v.c_str();
      row += '|';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ResidentCursor, LateColumnCellsAreNullAndResetRereads) {
  CursorPtr c = makeCursor();
  c->addColumn("KEY");
  EXPECT_EQ(c->addRow(), 0);
  EXPECT_EQ(c->addRow(), 1);
  // The column comes first, then the row: this call and the next fill column 0 of rows 0 and 1.
  c->setCell(0, 0, "a");
  c->setCell(0, 1, "b");
  c->addColumn("VALUE");  // after the rows exist
  c->setCell(1, 1, "");

  EXPECT_EQ(c->getColumnCount(), 2);
  EXPECT_EQ(c->getColumnName(1), "VALUE");
  EXPECT_TRUE(c->getColumnName(2).isNull());
  EXPECT_TRUE(c->getColumnName(-1).isNull());
  int rows = -1;
  ASSERT_TRUE(c->getRowCount(&rows));
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(c->isValid());

  // Before the first row nothing is current.
  EXPECT_TRUE(c->getValue(0).isNull());
  // Row 0 never got a VALUE and reads as null; row 1 was given an empty text, which stays distinct
  // from null.
  EXPECT_EQ(readAll(c.get()), (std::vector<std::string>{"a|<null>|", "b||"}));

  ASSERT_TRUE(c->reset());
  ASSERT_EQ(c->next(), 1);
  EXPECT_EQ(c->getValue(0), "a");
  EXPECT_TRUE(c->getValue(2).isNull());
  EXPECT_TRUE(c->getValue(-1).isNull());
  // Row 0 was already consumed by the next() above, so only row 1 is left to read.
  EXPECT_EQ(readAll(c.get()), (std::vector<std::string>{"b||"}));
}

TEST(ResidentCursor, NextStaysAtEndUntilReset) {
  CursorPtr c = makeCursor();
  EXPECT_EQ(c->next(), 0);  // no columns, no rows
  // The next() above has put the cursor at its end, where it would stay despite the new row.
  c->reset();
  c->addColumn("C");
  c->setCell(0, c->addRow(), "x");
  ASSERT_EQ(c->next(), 1);
  EXPECT_EQ(c->next(), 0);
  EXPECT_EQ(c->next(), 0);
  EXPECT_TRUE(c->getValue(0).isNull());
  // A row added after the end is not reached until the cursor is rewound.
  c->setCell(0, c->addRow(), "y");
  EXPECT_EQ(c->next(), 0);
  c->reset();
  EXPECT_EQ(readAll(c.get()), (std::vector<std::string>{"x|", "y|"}));
}

TEST(ResidentCursor, CellOutsideTheTableFailsTheRead) {
  // With one column and one row, only (0, 0) exists. Each pair steps outside in one direction,
  // once past the end and once below zero.
  for (auto [col, row] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}, std::pair{0, -1}}) {
    CursorPtr c = makeCursor();
    c->addColumn("C");
    c->addRow();
    c->setCell(col, row, "lost");
    // The bad write is not reported at setCell; it surfaces at the next read as 2, although row 0
    // exists and would otherwise give 1.
    EXPECT_EQ(c->next(), 2) << col << "," << row;
    EXPECT_FALSE(c->getErrorText().isEmpty());
  }
}

// ---- PropertySet ----

struct SetDeleter {
  void operator()(PropertySet* s) const { s->release(); }
};
using SetPtr = std::unique_ptr<PropertySet, SetDeleter>;

// Adds the properties in the given order, repeated names included. A nullptr among the values
// becomes a null value, and an empty list leaves a property without values.
SetPtr makeSet(std::initializer_list<std::pair<const char*, std::vector<const char*>>> props) {
  SetPtr s(createPropertySet());
  EXPECT_NE(s, nullptr);
  for (const auto& [name, values] : props) {
    Property* p = s->add(name);
    for (size_t i = 0; i < values.size(); ++i) p->setValue(values[i], static_cast<int>(i));
  }
  return s;
}

// "name=v1,v2;" per property; null values show as "~".
std::string describe(PropertySet* s) {
  std::string out;
  for (int i = 0; i < s->getCount(); ++i) {
    Property* p = s->getAt(i);
    out += p->getName().c_str();
    out += '=';
    for (int v = 0; v < p->getValueCount(); ++v) {
      if (v) out += ',';
      const KobString value = p->getValue(v);
      out += value.isNull() ? "~" : value.c_str();
    }
    out += ';';
  }
  return out;
}

TEST(PropertySet, AttachReplacesSameNamesInPlaceAndAppendsTheRest) {
  SetPtr mine = makeSet({{"a", {"1"}}, {"b", {"2", "3"}}});
  SetPtr other = makeSet({{"c", {"4"}}, {"b", {"5"}}, {"d", {}}, {"c", {"6"}}});
  Property* b = mine->find("b");

  ASSERT_TRUE(mine->attach(other.get()));
  // b loses both old values and keeps its place. The other set's two c entries end as one, holding
  // the later value 6, and d arrives without values.
  EXPECT_EQ(describe(mine.get()), "a=1;b=5;c=6;d=;");
  EXPECT_EQ(mine->find("b"), b);  // the same object, so handles on it stay good
  // Copies, not shares.
  other->getAt(0)->setValue("changed", 0);
  EXPECT_EQ(mine->find("c")->getValue(0), "6");
  // Attaching a set to itself succeeds and changes nothing.
  EXPECT_TRUE(mine->attach(mine.get()));
  EXPECT_EQ(describe(mine.get()), "a=1;b=5;c=6;d=;");
}

TEST(PropertySet, CopyFromIsDeepAndReplaces) {
  SetPtr mine = makeSet({{"old", {"x"}}});
  SetPtr other = makeSet({{"p", {"1", nullptr, "3"}}, {"p", {"2"}}});
  ASSERT_TRUE(mine->copyFrom(other.get()));
  // Unlike attach, copyFrom drops the old content and keeps both properties named p.
  EXPECT_EQ(describe(mine.get()), "p=1,~,3;p=2;");

  other->getAt(0)->setValue("changed", 0);
  // query() empties the set, which shows that the copy does not depend on its source.
  other->query();
  EXPECT_EQ(other->getCount(), 0);
  EXPECT_EQ(describe(mine.get()), "p=1,~,3;p=2;");

  // Property::copyFrom takes the values and keeps the name.
  Property* q = mine->add("q");
  ASSERT_TRUE(q->copyFrom(mine->getAt(0)));
  EXPECT_EQ(q->getName(), "q");
  EXPECT_EQ(q->getValueCount(), 3);
  // A null source is refused and the three properties stay as they were.
  EXPECT_FALSE(mine->copyFrom(nullptr));
  EXPECT_EQ(mine->getCount(), 3);
}

TEST(PropertySet, SetValueCountRemovesExactlyOneValue) {
  SetPtr s = makeSet({{"p", {"a", "b", "c"}}});
  Property* p = s->getAt(0);
  // The argument acts as the index of the value to remove: 1 takes "b" out of a, b, c.
  EXPECT_TRUE(p->setValueCount(1));
  EXPECT_EQ(describe(s.get()), "p=a,c;");
  // Two values are left, so index 2 is out of range and nothing changes.
  EXPECT_FALSE(p->setValueCount(2));
  EXPECT_FALSE(p->setValueCount(-1));
  EXPECT_EQ(describe(s.get()), "p=a,c;");
  EXPECT_TRUE(p->setValueCount(0));
  EXPECT_EQ(describe(s.get()), "p=c;");
}

TEST(PropertySet, ValuesGrowWithNulls) {
  SetPtr s = makeSet({{"p", {}}});
  Property* p = s->getAt(0);
  // Writing at index 2 of an empty property fills indexes 0 and 1 with nulls.
  EXPECT_TRUE(p->setValue("z", 2));
  EXPECT_FALSE(p->setValue("n", -1));
  EXPECT_EQ(describe(s.get()), "p=~,~,z;");
  EXPECT_TRUE(p->getValue(3).isNull());
  EXPECT_TRUE(p->getValue(-1).isNull());
  p->clear();
  EXPECT_EQ(describe(s.get()), "p=;");
}

TEST(PropertySet, NamesAreCaseSensitiveAndRemoveTakesEveryOneOfAName) {
  SetPtr s = makeSet({{"a", {"1"}}, {"A", {"2"}}, {"a", {"3"}}, {"b", {}}});
  // Of several properties with the same name, find returns the first.
  EXPECT_EQ(s->find("a")->getValue(0), "1");
  EXPECT_EQ(s->find("A")->getValue(0), "2");
  EXPECT_EQ(s->find("c"), nullptr);
  EXPECT_EQ(s->getAt(4), nullptr);
  EXPECT_EQ(s->getAt(-1), nullptr);

  // Takes out both "a" entries, at indexes 0 and 2, which is why the second call finds nothing.
  EXPECT_TRUE(s->remove("a"));
  EXPECT_FALSE(s->remove("a"));
  EXPECT_EQ(describe(s.get()), "A=2;b=;");
  EXPECT_FALSE(s->removeAt(2));
  EXPECT_TRUE(s->removeAt(0));
  EXPECT_EQ(describe(s.get()), "b=;");
  s->query();
  EXPECT_EQ(s->getCount(), 0);
}

}  // namespace
