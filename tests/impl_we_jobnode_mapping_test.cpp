/*
 * Checks the default values and mappings that a job node carries: which shapes each value type
 * allows, how tables and column pairs change, and how a mapping's source names its node. The
 * fixture creates one node, and the tests add values and mappings to it through the interface.
 * Changes need the job's edit token, while reads and the null macro flag do not. Refusals are told
 * apart by message number, so a call expected to fail gets a fresh context.
 */
#include "impl_we_jobnode_mapping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_fixture.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

// Skips the five characters of the prefix and lets atoi stop at the first character that is no
// digit. Text without the prefix, including no text, gives 0, which the tests use for "no numbered
// error".
int messageNumber(const WECallCtx& ctx) {
  const std::string s = ctx.getErrorText().str();
  if (s.rfind("KOWF-", 0) != 0) return 0;
  return std::atoi(s.c_str() + 5);
}

class NodeValueTest : public JobGraphTest {
 protected:
  void SetUp() override {
    JobGraphTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before the job is used.
    if (HasFatalFailure()) return;
    node = job->createNode(&ctx, KobString("X"), KobString("N"));
    ASSERT_NE(node, nullptr);
  }

  WEJobNodeDefaultValue* value(int type) {
    // The type is part of the name because adding a value under a name already taken replaces the
    // old one; V0 to V5 can live side by side.
    WEJobNodeDefaultValue* v = node->addDefaultValue(&ctx, KobString("V" + std::to_string(type)));
    EXPECT_NE(v, nullptr);
    EXPECT_TRUE(v->setType(&ctx, type));
    return v;
  }

  WECallCtx ctx;
  WEJobNodeImpl* node = nullptr;
};

// ---- Default values

TEST_F(NodeValueTest, ShapeRulesOfEachType) {
  // Text types (0, 4) hold one cell; the others take columns and rows, and only a table
  // held inline (1) refuses its cell (0, 0) before it has one.
  for (int type = 0; type <= 5; ++type) {
    SCOPED_TRACE(type);
    WEJobNodeDefaultValue* v = value(type);
    const bool text = type == 0 || type == 4;
    WECallCtx column;
    // The result is the position of the new column, so the first one gives 0 and a refusal gives
    // -1.
    EXPECT_EQ(v->addColumn(&column, KobString("A")), text ? -1 : 0);
    EXPECT_EQ(messageNumber(column), text ? 1637 : 0);
    WECallCtx row;
    EXPECT_EQ(v->addRow(&row), text ? -1 : 0);
    EXPECT_EQ(messageNumber(row), text ? 1637 : 0);
    if (text) {
      // The value keeps the message of its latest refusal as well, here the one from addRow.
      EXPECT_EQ(v->getErrorText().str(), row.getErrorText().str());
      WECallCtx remove;
      EXPECT_FALSE(v->deleteRow(&remove, 0));
      EXPECT_EQ(messageNumber(remove), 1638);
      WECallCtx outside;
      EXPECT_FALSE(v->setValue(&outside, KobString("x"), 1, 0));
      EXPECT_EQ(messageNumber(outside), 1639);
    }
    // Cell (0, 0) now exists for each of the types: text has it from the start, the others through
    // the column and row just added.
    EXPECT_TRUE(v->setValue(&ctx, KobString("cell"), 0, 0));
    EXPECT_EQ(v->getValue(0, 0).str(), "cell");
    EXPECT_EQ(v->getColumnCount(), 1);
    EXPECT_EQ(v->getRowCount(), 1);
    EXPECT_EQ(v->getColumnName(0).str(), text ? "" : "A");
  }

  // Asking for V1 again replaces the table filled in the loop, so this one starts without columns
  // and rows.
  WEJobNodeDefaultValue* table = value(1);
  WECallCtx empty;
  EXPECT_FALSE(table->setValue(&empty, KobString("x"), 0, 0));
  EXPECT_EQ(messageNumber(empty), 1639);
  EXPECT_EQ(table->getRowCount(), 0);
  WECallCtx range;
  EXPECT_FALSE(table->deleteRow(&range, 0));
  EXPECT_EQ(messageNumber(range), 1420);
}

TEST_F(NodeValueTest, TableEditsAndClear) {
  WEJobNodeDefaultValue* t = value(1);
  t->addColumn(&ctx, KobString("A"));
  t->addColumn(&ctx, KobString("B"));
  t->addColumn(&ctx, KobString("C"));
  t->addRow(&ctx);
  // The column comes before the row: this fills column C in row 0.
  ASSERT_TRUE(t->setValue(&ctx, KobString("c"), 2, 0));
  EXPECT_EQ(t->getValue(1, 0).str(), "");
  // Removing B moves C from position 1 + 1 = 2 down to 1, and its name and cell move with it.
  EXPECT_TRUE(t->deleteColumn(&ctx, 1));
  EXPECT_EQ(t->getColumnCount(), 2);
  EXPECT_EQ(t->getColumnName(1).str(), "C");
  EXPECT_EQ(t->getValue(1, 0).str(), "c");
  // A column out of range is ignored and the call still succeeds, whereas deleteRow refuses with
  // 1420.
  EXPECT_TRUE(t->deleteColumn(&ctx, 9));

  EXPECT_TRUE(t->clear(&ctx));
  EXPECT_EQ(t->getColumnCount(), 0);
  EXPECT_EQ(t->getRowCount(), 0);
  EXPECT_EQ(t->getColumnName(1).str(), "C");  // names stay until a column takes the place
  // The new column takes position 0 and overwrites the name A that clear left there.
  EXPECT_EQ(t->addColumn(&ctx, KobString("Z")), 0);
  EXPECT_EQ(t->getColumnName(0).str(), "Z");

  // Any type is stored and leaves the table alone.
  EXPECT_TRUE(t->setType(&ctx, 99));
  EXPECT_EQ(t->getType(), 99);
  EXPECT_EQ(t->getColumnCount(), 1);
  t->setNullMacro(true);
  EXPECT_TRUE(t->getNullMacro());
}

TEST_F(NodeValueTest, ChangesNeedTheTokenReadsAndNullMacroDoNot) {
  WEJobNodeDefaultValue* v = value(1);
  v->addColumn(&ctx, KobString("A"));
  v->addRow(&ctx);
  WEJobNodeMapping* m = node->addMapping(&ctx, KobString("IN"));
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(job->beginEdit(&ctx));

  // One context per call, so a change that slips through shows up as 0 in its own place instead of
  // being hidden by the refusal of another.
  WECallCtx c[12];
  EXPECT_EQ(v->addColumn(&c[0], KobString("B")), -1);
  EXPECT_EQ(v->addRow(&c[1]), -1);
  EXPECT_FALSE(v->setType(&c[2], 0));
  EXPECT_FALSE(v->deleteColumn(&c[3], 0));
  EXPECT_FALSE(v->deleteRow(&c[4], 0));
  EXPECT_FALSE(v->clear(&c[5]));
  EXPECT_FALSE(v->setValue(&c[6], KobString("x"), 0, 0));
  EXPECT_FALSE(m->setSource(&c[7], KobString("A.B")));
  EXPECT_FALSE(m->setType(&c[8], 1));
  EXPECT_FALSE(m->addColumnMapping(&c[9], KobString("a"), KobString("b")));
  EXPECT_FALSE(m->deleteColumnMapping(&c[10], 0));
  EXPECT_FALSE(m->clearColumnMappings(&c[11]));
  for (const WECallCtx& each : c) EXPECT_EQ(messageNumber(each), 1624);
  EXPECT_EQ(v->getColumnCount(), 1);
  EXPECT_EQ(v->getRowCount(), 1);
  EXPECT_EQ(m->getType(), 0);
  EXPECT_TRUE(m->getSource().isEmpty());

  // Takes no call context and goes through while the token is held.
  v->setNullMacro(true);
  EXPECT_TRUE(v->getNullMacro());
  EXPECT_EQ(v->getColumnName(0).str(), "A");
  job->endEdit();
}

// ---- Mappings

TEST_F(NodeValueTest, MappingTypesShapeThePairTable) {
  WEJobNodeMapping* m = node->addMapping(&ctx, KobString("IN"));
  ASSERT_NE(m, nullptr);
  // The pair table is not reachable through the interface, so the tests look at it in the
  // implementation class.
  auto* impl = static_cast<ImplWEJobNodeMapping*>(m);
  EXPECT_TRUE(m->getErrorText().isNull());

  // A pair row is kept whatever the type.
  EXPECT_TRUE(m->addColumnMapping(&ctx, KobString("s0"), KobString("t0")));
  EXPECT_EQ(m->getColumnMappingCount(), 1);

  ASSERT_TRUE(m->setType(&ctx, 1));
  // A change of type rebuilds the pair table, so the row s0/t0 is lost and the two named columns
  // are set up.
  EXPECT_EQ(m->getColumnMappingCount(), 0);
  EXPECT_EQ(impl->columns.getColumnCount(), 2);
  EXPECT_EQ(impl->columns.getColumnName(0).str(), "SRC");
  EXPECT_EQ(impl->columns.getColumnName(1).str(), "TARGET");
  ASSERT_TRUE(m->addColumnMapping(&ctx, KobString("src"), KobString("tgt")));
  KobString s, t;
  m->getColumnMapping(0, s, t);
  EXPECT_EQ(s.str(), "src");
  EXPECT_EQ(t.str(), "tgt");
  // s and t still hold "src" and "tgt" from the call before, so empty strings prove that a
  // position out of range clears both outputs.
  m->getColumnMapping(5, s, t);
  EXPECT_TRUE(s.isEmpty() && t.isEmpty());

  ASSERT_TRUE(m->setType(&ctx, 1));  // unchanged type: the pairs stay
  EXPECT_EQ(m->getColumnMappingCount(), 1);
  // Position 3 does not exist; the call succeeds and removes nothing.
  EXPECT_TRUE(m->deleteColumnMapping(&ctx, 3));
  EXPECT_EQ(m->getColumnMappingCount(), 1);

  ASSERT_TRUE(m->setType(&ctx, 4));
  EXPECT_EQ(m->getColumnMappingCount(), 0);
  EXPECT_EQ(impl->columns.getColumnCount(), 0);

  WECallCtx refused;
  EXPECT_FALSE(m->setType(&refused, 2));
  EXPECT_EQ(messageNumber(refused), 1640);
  EXPECT_EQ(m->getType(), 2);  // stored all the same
  WECallCtx again;
  EXPECT_TRUE(m->setType(&again, 2));  // and now unchanged

  ASSERT_TRUE(m->setType(&ctx, 1));
  m->addColumnMapping(&ctx, KobString("a"), KobString("b"));
  // Only the rows go and the two columns stay, while a change to type 4 above removes the columns
  // too.
  EXPECT_TRUE(m->clearColumnMappings(&ctx));
  EXPECT_EQ(m->getColumnMappingCount(), 0);
  EXPECT_EQ(impl->columns.getColumnCount(), 2);
}

TEST_F(NodeValueTest, SourceNodeNames) {
  WEJobNodeMapping* m = node->addMapping(&ctx, KobString("IN"));
  ASSERT_TRUE(m->setSource(&ctx, KobString("N1.OUT.PART")));
  EXPECT_EQ(getSourceNodeName(m).str(), "N1");
  // Only the part before the first dot is replaced: N1.OUT.PART becomes N2.OUT.PART.
  setSourceNodeName(m, KobString("N2"));
  EXPECT_EQ(m->getSource().str(), "N2.OUT.PART");
  // An empty name is ignored, as the source would otherwise lose its node part.
  setSourceNodeName(m, KobString(""));
  EXPECT_EQ(m->getSource().str(), "N2.OUT.PART");

  ASSERT_TRUE(m->setSource(&ctx, KobString("NODOT")));
  // Without a dot there is no node part to read, and so none to rename.
  EXPECT_EQ(getSourceNodeName(m).str(), "");
  setSourceNodeName(m, KobString("N3"));
  EXPECT_EQ(m->getSource().str(), "NODOT");

  // While the token is held elsewhere the rename is dropped without a word.
  ASSERT_TRUE(m->setSource(&ctx, KobString("N1.OUT")));
  ASSERT_TRUE(job->beginEdit(&ctx));
  setSourceNodeName(m, KobString("N4"));
  job->endEdit();
  EXPECT_EQ(m->getSource().str(), "N1.OUT");
}

}  // namespace
