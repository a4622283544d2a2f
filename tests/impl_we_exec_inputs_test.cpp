// Input resolution of an instance, the reference resolver, macro expansion and the
// execution's work-table slots, on jobs wired by hand (the run loop is not involved).
#include "impl_we_exec.h"

#include <gtest/gtest.h>
#include <kowf/we_resource.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "impl_we_jobnode_mapping.h"
#include "test_support.h"

namespace {

// Each test wires nodes, mappings, default values and job variables, calls resolve() for one
// instance and then looks at what it left there: resolvedInputs for the values a node would work
// with, inputSources for what they were made from.
class InputsTest : public ExecGraphTest {
 protected:
  WEJobNodeImpl* addNode(const char* name, const char* type = "TEST", int instances = 1) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    if (node) {
      // Instances are made at once, under the job lock, because no run will create them and the
      // tests index execNodes straight away.
      KoLockGuard lock(job->jobLock);
      EXPECT_TRUE(node->ensureExecNodes(exec, &ctx, instances)) << ctx.getErrorText().str();
    }
    return node;
  }
  // The source is a job variable when it is a bare name such as "V", and a node's variable when it
  // has a dot, as in "WIDE.X". An ASSERT failing in here leaves only this helper; the test itself
  // goes on.
  static void map(WEJobNodeImpl* node, const char* target, const char* source, int type,
                  const std::vector<std::pair<const char*, const char*>>& pairs = {}) {
    WECallCtx ctx;
    WEJobNodeMapping* mapping = node->addMapping(&ctx, KobString(target));
    ASSERT_NE(mapping, nullptr) << ctx.getErrorText().str();
    ASSERT_TRUE(mapping->setSource(&ctx, KobString(source)));
    ASSERT_TRUE(mapping->setType(&ctx, type)) << ctx.getErrorText().str();
    // Each pair is given as source column, then target column.
    for (const auto& [from, to] : pairs) ASSERT_TRUE(mapping->addColumnMapping(&ctx, KobString(from), KobString(to)));
  }
  // A text default value (cell (0, 0)) of the given type.
  static WEJobNodeDefaultValue* defaultText(WEJobNodeImpl* node, const char* name, int type, const char* text,
                                            bool nullMacro = false) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(name));
    EXPECT_NE(value, nullptr);
    EXPECT_TRUE(value->setType(&ctx, type));
    EXPECT_TRUE(value->setValue(&ctx, KobString(text), 0, 0)) << ctx.getErrorText().str();
    // With the null-macro flag set, an unknown macro expands to nothing; without it, an unknown
    // macro fails the resolution.
    value->setNullMacro(nullMacro);
    return value;
  }
  // An inline table default value: one column, one row.
  static void defaultTable(WEJobNodeImpl* node, const char* name, const char* column, const char* cell,
                           bool nullMacro = false) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(name));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->setType(&ctx, WE_VAR_TABLE));
    // The column and the row have to exist before cell (0, 0) can be set.
    ASSERT_EQ(value->addColumn(&ctx, KobString(column)), 0);
    ASSERT_EQ(value->addRow(&ctx), 0);
    ASSERT_TRUE(value->setValue(&ctx, KobString(cell), 0, 0)) << ctx.getErrorText().str();
    value->setNullMacro(nullMacro);
  }
  void setJobVar(const char* name, const char* value, int type) {
    WECallCtx ctx;
    ASSERT_TRUE(exec->setJobVariable(&ctx, KobString(name), KobString(value), type)) << ctx.getErrorText().str();
  }
  // The job lock covers the call only. The checks afterwards read the instance without it, which
  // works because no run loop is changing it.
  bool resolve(WEJobNodeImpl* node, int instance, WECallCtx& ctx) {
    KoLockGuard lock(job->jobLock);
    return exec->resolveInputs(&ctx, node->execNodes[static_cast<size_t>(instance)]);
  }
  // Null when the input was not resolved. The pointer leads into the instance's own map, so it
  // should not be used after another resolve().
  static const ExecNodeInput* resolved(WEJobNodeImpl* node, int instance, const char* name) {
    return node->execNodes[static_cast<size_t>(instance)]->resolvedInputs.find(KobString(name));
  }
  // Same lookup in the map that keeps each input as it was before macros were expanded.
  static const ExecNodeInput* sourceOf(WEJobNodeImpl* node, int instance, const char* name) {
    return node->execNodes[static_cast<size_t>(instance)]->inputSources.find(KobString(name));
  }
  // Column 0's name and the cells of column 0 of a work table, or "<fail>" when it cannot be opened.
  std::vector<std::string> readTable(const KobString& table) {
    WECallCtx ctx;
    // A null cursor is how a table that is gone shows itself, and the tests compare against
    // "<fail>" to prove it was dropped. A table with column COL and one cell gives {"COL",
    // "cell"}.
    WECursor* cursor = exec->openWorkTableCursor(&ctx, table, 0);
    if (!cursor) return {"<fail>"};
    std::vector<std::string> out{cursor->getColumnName(0).str()};
    while (cursor->next() == 1) out.push_back(cursor->getValue(0).str());
    cursor->release();
    return out;
  }
  bool expand(const char* text, bool nullMacro, KobString& out, WECallCtx& ctx) {
    return exec->expandMacros(&ctx, KobString(text), nullMacro, out);
  }
};

TEST_F(InputsTest, MappingsReadJobVariablesAndTheMatchingInstanceOfAnotherNode) {
  WEJobNodeImpl* wide = addNode("WIDE", "TEST", 4);
  WEJobNodeImpl* narrow = addNode("NARROW", "TEST", 1);
  WEJobNodeImpl* reader = addNode("READER", "TEST", 4);
  // Instance 0 of WIDE is a decoy: reader instance 3 must get "three" from instance 3. NARROW has
  // only instance 0, so the same reader falls back to that one and gets "only".
  wide->execNodes[0]->setVariable(KobString("X"), KobString("zero"), 0, true, false);
  wide->execNodes[3]->setVariable(KobString("X"), KobString("three"), 0, true, false);
  narrow->execNodes[0]->setVariable(KobString("X"), KobString("only"), 0, true, false);
  setJobVar("V", "from job", 0);
  map(reader, "fromJob", "V", 0);
  map(reader, "fromWide", "WIDE.X", 0);
  map(reader, "fromNarrow", "NARROW.X", 0);

  WECallCtx ctx;
  ASSERT_TRUE(resolve(reader, 3, ctx)) << ctx.getErrorText().str();
  struct Row {
    const char* name;
    const char* value;
    int source;
  };
  // The last number tells where the value came from: 2 for a job variable, 3 for a variable of
  // another node. A default value gives 1, as the next test shows.
  for (const Row& row : {Row{"fromJob", "from job", 2}, Row{"fromWide", "three", 3}, Row{"fromNarrow", "only", 3}}) {
    const ExecNodeInput* input = resolved(reader, 3, row.name);
    ASSERT_NE(input, nullptr) << row.name;
    EXPECT_EQ(input->value.str(), row.value) << row.name;
    EXPECT_EQ(input->source, row.source) << row.name;
    ASSERT_NE(sourceOf(reader, 3, row.name), nullptr) << row.name;
  }
}

TEST_F(InputsTest, AFailingMappingFailsUnderBehaviourOneAndIsPassedOverOtherwise) {
  WEJobNodeImpl* reader = addNode("READER");
  // RAW exists, but its type differs from the type 0 of the mapping, so its case fails on the type
  // and not on the lookup.
  setJobVar("RAW", "text", WE_VAR_STRINGNORESOLVE);
  struct Case {
    const char* source;
    int type;
    int message;  // 0: the text below
    const char* text;
  };
  // In order: a node that does not exist, an existing node without that variable, a missing job
  // variable, and a job variable of another type.
  const Case cases[] = {
      {"MISSING.X", 0, 1606, nullptr},
      {"READER.NOPE", 0, 1609, nullptr},
      {"NOVAR", 0, 0, "Job level variable NOVAR was not found"},
      {"RAW", 0, 0, "Mapping types are different for in"},
  };
  for (const Case& c : cases) {
    WECallCtx ctx;
    // The same node serves all the cases, so the mapping and the default of the previous round
    // must go first. In the first round there is nothing to delete, and the results are not
    // checked.
    reader->deleteMapping(&ctx, KobString("in"));
    reader->deleteDefaultValue(&ctx, KobString("in"));
    map(reader, "in", c.source, c.type);
    // With 0 on both the node and the job, neither asks for failures to be passed over, so the
    // mapping's failure ends the resolution.
    reader->mapFailBehavior = 0;
    job->mapFailBehavior = 0;
    WECallCtx fail;
    EXPECT_FALSE(resolve(reader, 0, fail)) << c.source;
    if (c.message) {
      EXPECT_EQ(messageNumber(fail.getErrorText()), c.message) << c.source;
    } else {
      EXPECT_EQ(fail.getErrorText().str(), c.text);
    }

    // The job's behaviour applies when the node's is unset; the default fills the input.
    job->mapFailBehavior = 2;
    defaultText(reader, "in", 0, "fallback");
    WECallCtx pass;
    ASSERT_TRUE(resolve(reader, 0, pass)) << c.source << ": " << pass.getErrorText().str();
    EXPECT_EQ(pass.errorFlag, 0);
    const ExecNodeInput* input = resolved(reader, 0, "in");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->value.str(), "fallback");
    EXPECT_EQ(input->source, 1);
  }
}

TEST_F(InputsTest, AReferenceIntoALoopIsRefusedByTheNestingRule) {
  WEJobNodeImpl* loop = addNode("LOOP", "FORKLOOP");
  WEJobNodeImpl* inner = addNode("INNER");
  contain(loop, inner);
  // The variable is really there, so the refusal can come only from INNER lying inside a loop that
  // READER is not in.
  inner->execNodes[0]->setVariable(KobString("X"), KobString("v"), 0, true, false);
  WEJobNodeImpl* reader = addNode("READER");
  map(reader, "in", "INNER.X", 0);
  WECallCtx ctx;
  EXPECT_FALSE(resolve(reader, 0, ctx));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1630);
}

TEST_F(InputsTest, TableMappingsGainOneParameterPerColumnPairUnlessAlreadyAUri) {
  WEJobNodeImpl* reader = addNode("READER");
  setJobVar("PLAIN", "tbl", WE_VAR_TABLE);
  setJobVar("URI", "kowt:other", WE_VAR_TABLE);
  // Each pair is written target first: {"SRC1", "TGT1"} becomes TGT1=SRC1. The first follows "?",
  // later ones "&", and the plain name "tbl" gains the "kowt:" prefix.
  map(reader, "a", "PLAIN", WE_VAR_TABLE, {{"SRC1", "TGT1"}, {"SRC2", "TGT2"}});
  // The value already begins with "kowt:", so it is passed on unchanged and its column pair is not
  // added.
  map(reader, "b", "URI", WE_VAR_TABLE, {{"S", "T"}});
  map(reader, "c", "PLAIN", WE_VAR_TABLE);
  WECallCtx ctx;
  ASSERT_TRUE(resolve(reader, 0, ctx)) << ctx.getErrorText().str();
  EXPECT_EQ(resolved(reader, 0, "a")->value.str(), "kowt:tbl?TGT1=SRC1&TGT2=SRC2");
  EXPECT_EQ(resolved(reader, 0, "b")->value.str(), "kowt:other");
  EXPECT_EQ(resolved(reader, 0, "c")->value.str(), "tbl");

  // Slot 33 adds the same parameters for the node's mapping of that source.
  KobString value;
  int type = -1;
  // PLAIN is mapped twice, by "a" with pairs and by "c" without; the parameters come from "a".
  ASSERT_TRUE(exec->resolveReference(&ctx, KobString("PLAIN"), value, &type, reader, true, 0));
  EXPECT_EQ(value.str(), "kowt:tbl?TGT1=SRC1&TGT2=SRC2");
  EXPECT_EQ(type, WE_VAR_TABLE);
  // With the flag off, the reader's mappings are left out and the bare table name comes back.
  ASSERT_TRUE(exec->resolveReference(&ctx, KobString("PLAIN"), value, &type, reader, false, 0));
  EXPECT_EQ(value.str(), "tbl");
  WECallCtx missing;
  // `value` still holds "tbl" from the call before, so the null check below proves that a failed
  // lookup resets it.
  EXPECT_FALSE(exec->resolveReference(&missing, KobString("GONE"), value, &type, nullptr, false, 0));
  EXPECT_TRUE(value.isNull());
  EXPECT_EQ(missing.getErrorText().str(), "Job level variable GONE was not found");
}

TEST_F(InputsTest, DefaultValuesByTypeAndAMappedInputIsNotReplaced) {
  // The same name is set as an option and as a built-in value. The expected text contains
  // "shadowed", so built-in values are looked up before options.
  ScopedOptions options({{"KOWF_TEST_OPT", "opt"}});
  job->builtInValues.set(KobString("WHO"), KobString("built-in"));
  job->builtInValues.set(KobString("KOWF_TEST_OPT"), KobString("shadowed"));
  WECallCtx ctx;
  // Both resources hold the same macro but differ in type: the DATAFLOW content is delivered as
  // written with type 4, the FILE content is expanded and delivered with type 0.
  WEResource* flow = job->addResource(&ctx, KobString("DATAFLOW"), KobString("R1"));
  ASSERT_NE(flow, nullptr);
  ASSERT_TRUE(flow->setContent(&ctx, KobString("%%WHO%%")));
  WEResource* plain = job->addResource(&ctx, KobString("FILE"), KobString("R2"));
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->setContent(&ctx, KobString("<%%WHO%%>")));
  setJobVar("MAPPED", "from mapping", 0);

  WEJobNodeImpl* node = addNode("N");
  map(node, "mapped", "MAPPED", 0);
  // This input has both a mapping and a default. The mapping succeeds, so the default must not
  // replace its value.
  defaultText(node, "mapped", 0, "default");
  // The last macro is unknown, and the null-macro flag turns it into nothing, which is why the
  // expected value ends in a slash.
  defaultText(node, "text", 0, "%%WHO%%/%%KOWF_TEST_OPT%%/%%KOWF_TEST_UNSET%%", true);
  defaultText(node, "raw", WE_VAR_STRINGNORESOLVE, "%%WHO%%");
  defaultText(node, "ref", WE_VAR_TABLENORESOLVE, "some_table");
  defaultText(node, "flow", WE_VAR_RESOURCE, "R1");
  defaultText(node, "file", WE_VAR_RESOURCE, "R2");
  // The macro stands in the column name as well as in the cell, since both are expanded: C_%%WHO%%
  // becomes C_built-in.
  defaultTable(node, "inline", "C_%%WHO%%", "%%WHO%%");

  ASSERT_TRUE(resolve(node, 0, ctx)) << ctx.getErrorText().str();
  struct Row {
    const char* name;
    int type;
    const char* value;  // null: a work table checked below
  };
  const Row rows[] = {
      {"mapped", 0, "from mapping"}, {"text", 0, "built-in/shadowed/"}, {"raw", 4, "%%WHO%%"}, {"ref", 1, "some_table"},
      {"flow", 4, "%%WHO%%"},        {"file", 0, "<built-in>"},
  };
  for (const Row& row : rows) {
    const ExecNodeInput* input = resolved(node, 0, row.name);
    ASSERT_NE(input, nullptr) << row.name;
    EXPECT_EQ(input->type, row.type) << row.name;
    EXPECT_EQ(input->value.str(), row.value) << row.name;
  }
  // The input source keeps the unexpanded text.
  EXPECT_EQ(sourceOf(node, 0, "text")->value.str(), "%%WHO%%/%%KOWF_TEST_OPT%%/%%KOWF_TEST_UNSET%%");

  // An inline table gives two tables: the copy as written and the expanded one.
  const ExecNodeInput* table = resolved(node, 0, "inline");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->type, WE_VAR_TABLE);
  EXPECT_EQ(readTable(table->value), (std::vector<std::string>{"C_built-in", "built-in"}));
  EXPECT_EQ(readTable(sourceOf(node, 0, "inline")->value), (std::vector<std::string>{"C_%%WHO%%", "%%WHO%%"}));
  // The instance keeps a list of both tables it created, which is what allows the next resolution
  // to drop them.
  EXPECT_EQ(node->execNodes[0]->generatedTables.size(), 2u);

  // A new resolution drops the tables of the last one.
  const KobString inlineTable = table->value;
  // The table name was copied beforehand because this call rebuilds the input that `table` points
  // to.
  ASSERT_TRUE(resolve(node, 0, ctx)) << ctx.getErrorText().str();
  EXPECT_EQ(readTable(inlineTable), std::vector<std::string>{"<fail>"});
}

TEST_F(InputsTest, ANamedTableDefaultIsCopiedAndExpanded) {
  job->builtInValues.set(KobString("WHO"), KobString("me"));
  WEJobNodeImpl* source = addNode("SRC");
  defaultTable(source, "t", "COL", "%%WHO%%");
  KobString table;
  WECallCtx ctx;
  // A real work table is made first, so that the default below has an existing table to name.
  ASSERT_TRUE(exec->createWorkTableFromDefaultValue(&ctx, source, KobString("t"), table)) << ctx.getErrorText().str();

  WEJobNodeImpl* node = addNode("N");
  defaultText(node, "named", WE_VAR_TABLEREF, table.c_str());
  ASSERT_TRUE(resolve(node, 0, ctx)) << ctx.getErrorText().str();
  const ExecNodeInput* named = resolved(node, 0, "named");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->type, WE_VAR_TABLE);
  // Expansion works on a copy under a new name. The named table keeps its %%WHO%% cell, so other
  // readers of it are not affected.
  EXPECT_NE(named->value.str(), table.str());
  EXPECT_EQ(readTable(named->value), (std::vector<std::string>{"COL", "me"}));
  // The source entry is the original table's own name; unlike an inline table, no second copy is
  // made for it.
  EXPECT_EQ(sourceOf(node, 0, "named")->value.str(), table.str());
  EXPECT_EQ(readTable(table), (std::vector<std::string>{"COL", "%%WHO%%"}));
}

TEST_F(InputsTest, FailuresThatEndTheResolutionWhateverTheBehaviour) {
  // The value 2 passes over failing mappings, but these failures arise in default values, where
  // there is nothing left to fall back on.
  job->mapFailBehavior = 2;
  struct Case {
    const char* what;
    int message;
  };
  for (const Case c : {Case{"resource", 1610}, Case{"macro", 1619}, Case{"column", 1619}}) {
    WEJobNodeImpl* node = addNode(c.what);
    // Copied into a std::string because == on two char pointers would compare addresses and not
    // the text.
    const std::string what = c.what;
    if (what == "resource") defaultText(node, "in", WE_VAR_RESOURCE, "NO_SUCH_RESOURCE");
    if (what == "macro") defaultText(node, "in", 0, "a%%KOWF_NO_SUCH_MACRO%%b");
    // Column names are expanded without the null-macro flag.
    if (what == "column") defaultTable(node, "in", "%%KOWF_NO_SUCH_MACRO%%", "x", true);
    WECallCtx ctx;
    EXPECT_FALSE(resolve(node, 0, ctx)) << c.what;
    EXPECT_EQ(messageNumber(ctx.getErrorText()), c.message) << c.what;
  }
}

TEST_F(InputsTest, MacroExpansion) {
  // The tests expand these as built-in values. A value may itself contain macros, which are
  // expanded in turn: %%A%% becomes [%%B%%] and then [b].
  const std::vector<std::pair<const char*, const char*>> values = {
      {"A", "[%%B%%]"},
      {"B", "b"},
      {"SELF", "x%%SELF%%"},
      {"PING", "%%PONG%%"},
      {"PONG", "<%%PING%%>"},
      // A value's last characters take part in the mark or the name that follows.
      {"OPEN", "%%OP"},
      {"PCT", "x%"},
      // Each expands to two of the next: 2,047 substitutions, with no macro repeating.
      {"L0", "%%L1%%%%L1%%"},
      {"L1", "%%L2%%%%L2%%"},
      {"L2", "%%L3%%%%L3%%"},
      {"L3", "%%L4%%%%L4%%"},
      {"L4", "%%L5%%%%L5%%"},
      {"L5", "%%L6%%%%L6%%"},
      {"L6", "%%L7%%%%L7%%"},
      {"L7", "%%L8%%%%L8%%"},
      {"L8", "%%L9%%%%L9%%"},
      {"L9", "%%L10%%%%L10%%"},
      {"L10", "z"},
      {"L7ONLY", "%%L3%%"},
  };
  for (const auto& [name, value] : values) job->builtInValues.set(KobString(name), KobString(value));
  // L3 to L10 is seven doublings, so L7ONLY ends in 2^7 = 128 letters after 256 substitutions,
  // well below the limit of 1024. The string must outlive the table of cases, which keeps only a
  // pointer to its characters.
  const std::string z128(128, 'z');
  struct Case {
    const char* text;
    bool nullMacro;
    const char* expected;  // null: fails
    const char* failure;   // the failure's text holds this; null: 1619
  };
  // A mark without a partner stays as text, as in "100%% sure". OPEN may come up twice because its
  // second use is put together from the value's end and the text behind it; SELF holds its own
  // complete macro and is refused even with the null-macro flag.
  const Case cases[] = {
      {"left%%UNKNOWN_M%%right", true, "leftright", nullptr},
      {"left%%UNKNOWN_M%%right", false, nullptr, nullptr},
      {"100%% sure", false, "100%% sure", nullptr},
      {"%%A%%-%%B%%", false, "[b]-b", nullptr},
      {"%%%%", true, "", nullptr},
      {"no macros", false, "no macros", nullptr},
      {"%%%A%%", true, "", nullptr},  // the name is "%A"
      {"a%%%b", false, "a%%%b", nullptr},
      {"%%OPEN%%EN%%", false, "%%OP", nullptr},  // OPEN, then OPEN again, then "%%OP" unpaired
      {"%%PCT%%%y%%", true, "x", nullptr},       // "x%" + "%y%%": the macro y
      {"%%L7ONLY%%", false, z128.c_str(), nullptr},
      // A cycle is cut off instead of growing for ever, and told as one.
      {"%%SELF%%", true, nullptr, "The macro 'SELF' refers to itself (SELF -> SELF)"},
      {"a %%PING%% b", false, nullptr, "The macro 'PING' refers to itself (PING -> PONG -> PING)"},
      {"%%L0%%", false, nullptr, "after 1024 substitutions"},
  };
  for (const Case& c : cases) {
    WECallCtx ctx;
    KobString out;
    const bool ok = expand(c.text, c.nullMacro, out, ctx);
    // The expected text is tested first, then the part of a failure text; a case with neither must
    // fail with message 1619.
    if (c.expected) {
      EXPECT_TRUE(ok) << c.text << ": " << ctx.getErrorText().str();
      EXPECT_EQ(out.str(), c.expected) << c.text;
    } else if (c.failure) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(ctx.getErrorText().str().find(c.failure), std::string::npos)
          << c.text << ": " << ctx.getErrorText().str();
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(messageNumber(ctx.getErrorText()), 1619) << c.text;
    }
  }
}

TEST_F(InputsTest, WorkTableSlots) {
  WEJobNodeImpl* node = addNode("N");
  defaultTable(node, "t", "COL", "cell");
  WECallCtx ctx;
  KobString table;
  ASSERT_TRUE(exec->createWorkTableFromDefaultValue(&ctx, node, KobString("t"), table)) << ctx.getErrorText().str();
  EXPECT_EQ(readTable(table), (std::vector<std::string>{"COL", "cell"}));

  WECallCtx absent;
  // Filled with "x" beforehand so that the null check shows the call resets its output.
  KobString none("x");
  EXPECT_FALSE(exec->createWorkTableFromDefaultValue(&absent, node, KobString("nope"), none));
  // A missing default value is not an error: the call returns false with the flag clear. A caller
  // has to look at errorFlag to tell this apart from a real failure.
  EXPECT_EQ(absent.errorFlag, 0);
  EXPECT_TRUE(none.isNull());

  ASSERT_TRUE(exec->removeWorkTable(&ctx, table)) << ctx.getErrorText().str();
  WECallCtx gone;
  // Every check from here on has a context of its own, so an error flag set by one call cannot be
  // taken for the result of the next.
  EXPECT_EQ(exec->openWorkTableCursor(&gone, table, 0), nullptr);
  EXPECT_EQ(gone.errorFlag, 1);
  WECallCtx again;
  // Removing a table a second time is reported as an error, not quietly accepted, so each table
  // should be removed by one owner only.
  EXPECT_FALSE(exec->removeWorkTable(&again, table));
  EXPECT_EQ(again.errorFlag, 1);
}

}  // namespace
