/*
 * Pins down how default values keep their texts in a table of rows and columns, and what happens
 * at positions outside it. Most tables are built through the value's own operations, which need
 * the type first, then columns, then rows, then cells. The results are turned into nested vectors
 * of std::string, so one comparison covers shape and content together. Refused calls are checked
 * by return value, by message number in the call context or the value, and by the table staying as
 * it was.
 */
#include "base_defval.h"

#include <kowf/we_callctx.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::string> texts(const std::vector<KobString>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(s.str());
  return out;
}

// Every cell of a table, row by row, as far as the column count reaches.
std::vector<std::vector<std::string>> cells(const DefaultValueTable& t) {
  // The column count sets the width, so a row that was filled only in part shows empty texts at
  // its end: with two columns, a row given just "a1" reads as {"a1", ""}.
  std::vector<std::vector<std::string>> out;
  for (int r = 0; r < t.getRowCount(); ++r) {
    out.emplace_back();
    for (int c = 0; c < t.getColumnCount(); ++c) out.back().push_back(t.getCell(c, r).str());
  }
  return out;
}

// upTo may exceed the column count on purpose, to show what a read past the last column returns.
// The clamp matters because a negative int cast to size_t would ask reserve for a huge size.
std::vector<std::string> names(const DefaultValueTable& t, int upTo) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(std::max(upTo, 0)));
  for (int c = 0; c < upTo; ++c) out.push_back(t.getColumnName(c).str());
  return out;
}

// A type-1 value with the given column names and rows filled through its own operations.
BaseDefaultValue makeTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  BaseDefaultValue v;
  // The type has to come first: types 0 and 4 refuse addColumn and addRow.
  v.setType(1);
  WECallCtx ctx;
  // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile in
  // a function returning BaseDefaultValue.
  for (const auto& c : columns) EXPECT_GE(v.addColumn(KobString(c), &ctx), 0);
  for (const auto& row : rows) {
    const int r = v.addRow(&ctx);
    // A row may list fewer texts than there are columns, but not more, since setValue refuses a
    // column outside the shape.
    for (size_t c = 0; c < row.size(); ++c) EXPECT_TRUE(v.setValue(r, static_cast<int>(c), &ctx, KobString(row[c])));
  }
  return v;
}

TEST(StringArrays, PositionsOutsideAreRefusedOrEmpty) {
  std::vector<KobString> v;
  // Writing position 2 of an empty array grows it to three entries, with empty texts filling
  // positions 0 and 1.
  setStringArrayAt(v, 2, "c");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"", "", "c"}));
  setStringArrayAt(v, -1, "x");
  EXPECT_EQ(v.size(), 3u);

  // Position 3 equals the size, so it is the first one past the end.
  for (int position : {-1, 3, 100}) {
    EXPECT_EQ(getStringArrayAt(v, position), "") << position;
    removeStringArrayAt(v, position);
    EXPECT_EQ(v.size(), 3u) << position;
  }
  removeStringArrayAt(v, 0);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"", "c"}));

  // The target starts with three entries against two in the source, so a leftover from the old
  // content would show.
  std::vector<KobString> copy{"old", "longer", "still"};
  copyStringArray(copy, v);
  EXPECT_EQ(texts(copy), texts(v));
}

// getCell takes (column, row), readCell (out, row, column): the fixture's cells differ
// when the two are swapped, so a mixed-up order shows.
TEST(DefaultValueTable, CellReadsTakeTheirOwnArgumentOrderAndRefuseOutside) {
  BaseDefaultValue v = makeTable({"A", "B"}, {{"r0c0", "r0c1"}, {"r1c0"}});
  const DefaultValueTable& t = v.getTable();
  struct Case {
    int row, column;
    const char* expected;
  };
  const Case cases[] = {
      {0, 1, "r0c1"}, {1, 0, "r1c0"}, {0, 0, "r0c0"}, {1, 1, ""},  // the row holds fewer cells than the count
      {-1, 0, ""},    {0, -1, ""},    {2, 0, ""},     {0, 2, ""}, {-1, -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.getCell(c.column, c.row), c.expected) << c.row << "," << c.column;
    // The preset text proves that an outside read empties the output and does not merely leave it
    // alone.
    KobString out("unchanged");
    t.readCell(out, c.row, c.column);
    EXPECT_EQ(out, c.expected) << c.row << "," << c.column;
  }
  for (int column : {-1, 2}) {
    EXPECT_EQ(t.getColumnName(column), "") << column;
    KobString out("unchanged");
    t.readColumnName(out, column);
    EXPECT_EQ(out, "") << column;
  }
}

TEST(DefaultValueTable, WriteCellGrowsTheRowAndIgnoresMissingRows) {
  BaseDefaultValue v = makeTable({"A", "B", "C"}, {{"a"}});
  DefaultValueTable& t = v.getTable();
  // Only column 0 of the row was given a text, so writing column 2 must also leave an empty cell
  // at column 1.
  t.writeCell(0, 2, "c");
  EXPECT_EQ(cells(t), (std::vector<std::vector<std::string>>{{"a", "", "c"}}));

  t.writeCell(1, 0, "no row");
  t.writeCell(-1, 0, "no row");
  t.writeCell(0, -1, "no column");
  EXPECT_EQ(t.getRowCount(), 1);
  EXPECT_EQ(cells(t), (std::vector<std::vector<std::string>>{{"a", "", "c"}}));
}

TEST(DefaultValueTable, RemoveColumnMovesLaterColumnsForward) {
  BaseDefaultValue v = makeTable({"A", "B", "C"}, {{"a0", "b0", "c0"}, {"a1"}});
  DefaultValueTable& t = v.getTable();
  // The second row was given no text for column 1, so removal must also cope with a row that may
  // end before the removed column.
  t.removeColumn(1);
  EXPECT_EQ(t.getColumnCount(), 2);
  // Asking for three names when two columns remain checks that "C" moved forward and left no copy
  // at its old place.
  EXPECT_EQ(names(t, 3), (std::vector<std::string>{"A", "C", ""}));
  EXPECT_EQ(cells(t), (std::vector<std::vector<std::string>>{{"a0", "c0"}, {"a1", ""}}));

  for (int column : {-1, 2}) {
    t.removeColumn(column);
    EXPECT_EQ(t.getColumnCount(), 2) << column;
    EXPECT_EQ(names(t, 2), (std::vector<std::string>{"A", "C"})) << column;
  }
}

TEST(DefaultValueTable, EraseRowOutsideChangesNothing) {
  BaseDefaultValue v = makeTable({"A"}, {{"0"}, {"1"}, {"2"}});
  DefaultValueTable& t = v.getTable();
  // Row 3 equals the row count, the first index past the end.
  for (int row : {-1, 3}) t.eraseRow(row);
  EXPECT_EQ(t.getRowCount(), 3);
  t.eraseRow(1);
  EXPECT_EQ(cells(t), (std::vector<std::vector<std::string>>{{"0"}, {"2"}}));
}

TEST(DefaultValueTable, CopyToReplacesEverythingTheTargetHeld) {
  BaseDefaultValue source = makeTable({"A", "B"}, {{"1", "2"}});
  // The target is larger than the source in both directions, so any surplus column, name or row
  // that survived the copy would be seen.
  BaseDefaultValue target = makeTable({"X", "Y", "Z"}, {{"x"}, {"y"}, {"z"}});
  source.getTable().copyTo(target.getTable());
  EXPECT_EQ(target.getTable().getColumnCount(), 2);
  EXPECT_EQ(names(target.getTable(), 3), (std::vector<std::string>{"A", "B", ""}));
  EXPECT_EQ(cells(target.getTable()), cells(source.getTable()));

  // The copy is deep.
  source.getTable().writeCell(0, 0, "changed");
  EXPECT_EQ(target.getTable().getCell(0, 0), "1");
}

TEST(DefaultValueTable, ColumnAddedAfterClearReplacesOnlyTheFirstName) {
  BaseDefaultValue v = makeTable({"A", "B", "C"}, {{"a", "b", "c"}});
  // Clearing sets the counts to 0 but keeps the stored names. The next column is number 0 and
  // overwrites "A" alone, while "B" and "C" stay readable beyond the new count of 1.
  v.getTable().clear();
  EXPECT_EQ(v.getTable().getColumnCount(), 0);
  EXPECT_EQ(v.getTable().getRowCount(), 0);
  WECallCtx ctx;
  EXPECT_EQ(v.addColumn("N", &ctx), 0);
  EXPECT_EQ(names(v.getTable(), 3), (std::vector<std::string>{"N", "B", "C"}));
}

TEST(BaseDefaultValue, SingleTextTypesRefuseShapeChanges) {
  for (int type : {0, 4}) {
    BaseDefaultValue v;
    v.setType(type);
    WECallCtx ctx;
    EXPECT_EQ(v.addColumn("A", &ctx), -1) << type;
    EXPECT_EQ(messageNumber(ctx.getErrorText()), 1637) << type;
    EXPECT_EQ(messageNumber(v.getErrorText()), 1637) << type;
    EXPECT_EQ(ctx.errorFlag, 1);

    // A fresh context for each call keeps the message of an earlier refusal from satisfying the
    // next check.
    WECallCtx rowCtx;
    EXPECT_EQ(v.addRow(&rowCtx), -1) << type;
    EXPECT_EQ(messageNumber(rowCtx.getErrorText()), 1637) << type;

    WECallCtx removeCtx;
    EXPECT_FALSE(v.removeRow(0, &removeCtx)) << type;
    EXPECT_EQ(messageNumber(removeCtx.getErrorText()), 1638) << type;

    EXPECT_EQ(v.getTable().getColumnCount(), 0) << type;
    EXPECT_EQ(v.getTable().getRowCount(), 0) << type;
  }
}

// Cell (0, 0) holds the text of every type but the inline table; any other cell of such a
// value lies outside.
TEST(BaseDefaultValue, SingleTextGoesToTheFirstCell) {
  for (int type : {0, 2, 3, 4}) {
    BaseDefaultValue v;
    v.setType(type);
    WECallCtx ctx;
    // No column or row was added before, so this first write has to create both. The second write
    // must reuse them and not add another row.
    EXPECT_TRUE(v.setValue(0, 0, &ctx, "text")) << type;
    EXPECT_EQ(v.getTable().getColumnCount(), 1) << type;
    EXPECT_EQ(v.getTable().getRowCount(), 1) << type;
    EXPECT_EQ(v.getTable().getCell(0, 0), "text") << type;
    EXPECT_TRUE(v.setValue(0, 0, &ctx, "again")) << type;
    EXPECT_EQ(v.getTable().getRowCount(), 1) << type;
    // This has to be checked before the refused write below, which reports into the same context.
    EXPECT_EQ(ctx.errorFlag, 0) << type;

    EXPECT_FALSE(v.setValue(0, 1, &ctx, "x")) << type;
    EXPECT_EQ(messageNumber(ctx.getErrorText()), 1639) << type;
    EXPECT_EQ(messageNumber(v.getErrorText()), 1639) << type;
    EXPECT_EQ(v.getTable().getColumnCount(), 1) << type;
  }
}

TEST(BaseDefaultValue, InlineTableWritesOnlyInsideItsShape) {
  BaseDefaultValue v;
  v.setType(1);
  WECallCtx ctx;
  // An inline table does not create its first cell on demand as the other types do; the write is
  // refused until a column and a row exist.
  EXPECT_FALSE(v.setValue(0, 0, &ctx, "x"));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1639);
  EXPECT_EQ(v.getTable().getColumnCount(), 0);
  EXPECT_EQ(v.getTable().getRowCount(), 0);

  EXPECT_EQ(v.addColumn("A", &ctx), 0);
  EXPECT_EQ(v.addRow(&ctx), 0);
  EXPECT_TRUE(v.setValue(0, 0, &ctx, "x"));
  EXPECT_EQ(v.getTable().getCell(0, 0), "x");
  // The arguments are column 1, row 0, a cell outside the 1 by 1 table.
  EXPECT_EQ(v.getTable().getCell(1, 0), "");

  struct Case {
    int row, column;
  };
  // The table has one row and one column, so these four positions each step just outside it on one
  // side.
  for (const Case c : {Case{-1, 0}, Case{0, -1}, Case{1, 0}, Case{0, 1}}) {
    WECallCtx outside;
    EXPECT_FALSE(v.setValue(c.row, c.column, &outside, "y")) << c.row << "," << c.column;
    EXPECT_EQ(messageNumber(outside.getErrorText()), 1639) << c.row << "," << c.column;
  }
  EXPECT_EQ(cells(v.getTable()), (std::vector<std::vector<std::string>>{{"x"}}));
}

TEST(BaseDefaultValue, RemoveRowOutsideReportsOnlyInTheContext) {
  BaseDefaultValue v = makeTable({"A"}, {{"0"}, {"1"}});
  // Leaves a known error in the value first. If removeRow overwrote it, the comparison in the loop
  // would fail.
  WECallCtx earlier;
  EXPECT_FALSE(v.setValue(5, 5, &earlier, "x"));
  const KobString lastError = v.getErrorText();

  for (int row : {-1, 2}) {
    WECallCtx ctx;
    EXPECT_FALSE(v.removeRow(row, &ctx)) << row;
    // A row that does not exist gives 1420, while a type that refuses removal altogether gives
    // 1638.
    EXPECT_EQ(messageNumber(ctx.getErrorText()), 1420) << row;
    EXPECT_EQ(ctx.errorFlag, 1) << row;
    EXPECT_EQ(v.getErrorText(), lastError) << row;
    EXPECT_EQ(v.getTable().getRowCount(), 2) << row;
  }
  WECallCtx ctx;
  EXPECT_TRUE(v.removeRow(0, &ctx));
  EXPECT_EQ(cells(v.getTable()), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
