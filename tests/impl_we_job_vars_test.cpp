/*
 * Exercises the edit and read calls of a job for its inputs, built-in repository values, default
 * values and variable definitions, and compares the results with exact rows, indexes and message
 * numbers. Tests share one fixture whose job is edited through a WECallCtx that collects errors; a
 * test takes a fresh context where a later check must not see an earlier error. Edits need the
 * job's busy token, so a scope guard holds it to show which calls are then refused. A fake vault
 * provider replaces the installed one while it lives and logs each request and release, which
 * makes the order of vault calls checkable.
 */
#include <kocore/testing.h>
#include <kovault/testing.h>
#include <koxml.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "test_support.h"

namespace {

// The job itself comes from the base fixture. The two helpers turn job state into plain string
// pairs, so a whole list can be compared in one expectation, order included.
class JobVarsTest : public EngineJobTest {
 protected:
  // Walks the positions from 0 to count - 1. The checks are EXPECT and not ASSERT because an
  // ASSERT can't be used in a function that returns a value. Count starts at -1, so a count call
  // that fails without setting it gives no rows.
  std::vector<std::pair<std::string, std::string>> jobInputs() {
    std::vector<std::pair<std::string, std::string>> rows;
    WECallCtx ctx;
    int count = -1;
    EXPECT_TRUE(job->getJobInputCount(&ctx, &count));
    for (int i = 0; i < count; ++i) {
      KobString name;
      KobString value;
      EXPECT_TRUE(job->getJobInputAt(&ctx, i, name, value));
      rows.emplace_back(name.str(), value.str());
    }
    return rows;
  }

  // Reads the job's container directly instead of through a call with a context, so it adds no
  // error and needs no token. Rows come in container order, which the tests below rely on.
  std::vector<std::pair<std::string, std::string>> builtIns() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (size_t i = 0; i < job->builtInValues.count(); ++i) {
      KobString key;
      KobString value = job->builtInValues.getAt(i, &key);
      rows.emplace_back(key.str(), value.str());
    }
    return rows;
  }
};

// Holds the job's busy token for one scope, as a run or another edit would.
class HeldToken {
 public:
  // Create this after the edits that prepare a test: from here to the end of the scope, edits
  // through the job are refused even on the same thread.
  explicit HeldToken(WEJobImpl* job) : job_(job) {
    WECallCtx ctx;
    EXPECT_TRUE(job_->beginEdit(&ctx));
  }
  ~HeldToken() { job_->endEdit(); }

 private:
  // Borrowed from the fixture; the guard gives back the token but never deletes the job.
  WEJobImpl* job_;
};

// ---- Job inputs

TEST_F(JobVarsTest, JobInputsKeepFirstPositionAndMatchNamesIgnoringCase) {
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("A"), KobString("1")));
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("B"), KobString("2")));
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("A"), KobString("3")));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Setting A again changes row 0 in place. Moving it to the end would give B, A here.
  EXPECT_EQ(jobInputs(), (Rows{{"A", "3"}, {"B", "2"}}));

  // Another spelling is the same input: the value changes, the stored name stays.
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("a"), KobString("4")));
  KobString out;
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("b"), out));
  EXPECT_EQ(out, "2");
  EXPECT_EQ(jobInputs(), (Rows{{"A", "4"}, {"B", "2"}}));
}

TEST_F(JobVarsTest, JobInputsTellNullFromEmpty) {
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("EMPTY"), KobString("")));
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("NULL"), KobString()));

  // Starts with text so that a null result proves the call wrote to it. An absent name is a
  // successful read with a null value, not an error.
  KobString out("stale");
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("ABSENT"), out));
  EXPECT_TRUE(out.isNull());
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("EMPTY"), out));
  EXPECT_FALSE(out.isNull());
  EXPECT_TRUE(out.isEmpty());
  // A stored null reads the same as an absent name. Only the list of positions can tell the two
  // apart.
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("NULL"), out));
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(ctx.errorFlag, 0);

  KobString name;
  KobString value;
  ASSERT_TRUE(job->getJobInputAt(&ctx, 0, name, value));
  EXPECT_EQ(name, "EMPTY");
  EXPECT_FALSE(value.isNull());
}

TEST_F(JobVarsTest, JobInputPositionOutsideFailsWith1516) {
  WECallCtx setup;
  ASSERT_TRUE(job->setJobInput(&setup, KobString("A"), KobString("1")));
  // With one input stored, 0 is the only valid position: -1 lies before it, 1 is the first past
  // the end and 1000 is far outside.
  for (int index : {-1, 1, 1000}) {
    WECallCtx ctx;
    KobString name("keep");
    KobString value("keep");
    EXPECT_FALSE(job->getJobInputAt(&ctx, index, name, value)) << index;
    EXPECT_EQ(messageNumber(ctx.getErrorText()), 1516) << index;
    // A failed read leaves the caller's name as it was.
    EXPECT_EQ(name, "keep");
  }
}

TEST_F(JobVarsTest, JobInputEditWaitsForNobodyWhileTheTokenIsHeld) {
  HeldToken token(job);
  WECallCtx ctx;
  // The call has to return at once with 1624. If it waited for the token, this test would hang,
  // since the holder is on the same thread.
  EXPECT_FALSE(job->setJobInput(&ctx, KobString("A"), KobString("1")));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1624);
  // Reads take the job lock only.
  KobString out;
  // The null also shows that the refused edit stored nothing.
  EXPECT_TRUE(job->getJobInput(&ctx, KobString("A"), out));
  EXPECT_TRUE(out.isNull());
}

// ---- Built-in repository values

class FakeVault final : public KovaultProvider {
 public:
  // Each answer is built from the repository name, so an expected row shows both which repository
  // was asked and which getter supplied the value.
  class Repository final : public RepositoryConfiguration {
   public:
    Repository(FakeVault* vault, std::string name) : vault_(vault), name_(std::move(name)) {}
    // The %%X%% part must come out unchanged in the built-in value, which shows that it is stored
    // without being expanded.
    void getConnection(KobString& out) override { out = KobString("db://" + name_ + "?opt=%%X%%"); }
    void getFullPrefix(KobString& out) override { out = KobString(name_ + ".full"); }
    void getPrefixAndSchema(KobString& prefix, KobString& schema) override {
      prefix = KobString(name_ + ".prefix");
      schema = KobString(name_ + ".schema");
    }
    // Deletes itself, so it has to be created with new and not used after release. The event is
    // logged first because it needs the members.
    void release() override {
      vault_->events.push_back("release repository " + name_);
      delete this;
    }

   private:
    FakeVault* vault_;
    std::string name_;
  };

  class Manager final : public RepositoryConfigurationManager {
   public:
    explicit Manager(FakeVault* vault) : vault_(vault) {}
    // Logs the request before deciding, so a lookup that finds nothing still shows up in the
    // events. SALES and HR are the known names; others give null.
    RepositoryConfiguration* getRepository(const KobString& name) override {
      vault_->events.push_back("get " + name.str());
      if (name.compare("SALES", true) != 0 && name.compare("HR", true) != 0) return nullptr;
      // The caller takes over the object and ends its life with release.
      return new Repository(vault_, name.str());
    }
    bool getDefaultRepository(KobString&) override { return false; }
    void getLastError(KobString& out) override { out = KobString(""); }
    void release() override {
      vault_->events.push_back("release manager");
      delete this;
    }

   private:
    FakeVault* vault_;
  };

  // Installs itself on construction and keeps the provider it replaced. The destructor puts that
  // one back, so keep instances as scoped locals and let nested ones end in reverse order.
  FakeVault() { previous_ = kovaultSetProvider(this); }
  ~FakeVault() { kovaultSetProvider(previous_); }

  RepositoryConfigurationManager* getRepositoryConfigurationManager() override {
    events.push_back("manager");
    // Each request makes a new manager that the caller must release. With noManager set, the
    // request is logged but nothing is handed out.
    return noManager ? nullptr : new Manager(this);
  }

  bool noManager = false;
  // The calls in the order they happened, shared by the vault and the objects it hands out. Those
  // objects keep a plain pointer to the vault, so it must outlive them.
  std::vector<std::string> events;

 private:
  KovaultProvider* previous_ = nullptr;
};

TEST_F(JobVarsTest, RepositoryInputFillsTheFiveBuiltInValuesAndReleasesBoth) {
  FakeVault vault;
  WECallCtx ctx;
  // The input name is matched ignoring case.
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("Repository"), KobString("SALES")));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // The order of the rows is part of the check: schema comes before prefix, although
  // getPrefixAndSchema returns them the other way round.
  EXPECT_EQ(builtIns(), (Rows{{"_CURRENT_REPOSITORY", "SALES"},
                              {"_CURRENT_REPOS_CONN", "db://SALES?opt=%%X%%"},
                              {"_CURRENT_REPOS_FULL_PREFIX", "SALES.full"},
                              {"_CURRENT_REPOS_SCHEMA", "SALES.schema"},
                              {"_CURRENT_REPOS_PREFIX", "SALES.prefix"}}));
  // The repository goes before the manager that supplied it, and each is released once; a missing
  // or double release would change this list.
  EXPECT_EQ(vault.events,
            (std::vector<std::string>{"manager", "get SALES", "release repository SALES", "release manager"}));

  // A second repository replaces the values in place.
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY"), KobString("HR")));
  // Still five rows and not ten, although the input name is now spelled differently.
  ASSERT_EQ(builtIns().size(), 5u);
  EXPECT_EQ(builtIns()[0], (std::pair<std::string, std::string>{"_CURRENT_REPOSITORY", "HR"}));
  EXPECT_EQ(builtIns()[4], (std::pair<std::string, std::string>{"_CURRENT_REPOS_PREFIX", "HR.prefix"}));
}

TEST_F(JobVarsTest, UnknownRepositoryOrNoManagerLeavesBuiltInValuesAsTheyWere) {
  FakeVault vault;
  WECallCtx ctx;
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY"), KobString("SALES")));
  // A snapshot of the SALES values, the state that both failing lookups below must leave alone.
  const auto before = builtIns();

  // Drops the events of the SALES lookup so that the next comparison covers NOWHERE alone.
  vault.events.clear();
  EXPECT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY"), KobString("NOWHERE")));
  EXPECT_EQ(builtIns(), before);
  // No repository was handed out, so there is none to release, but the manager still has to be.
  EXPECT_EQ(vault.events, (std::vector<std::string>{"manager", "get NOWHERE", "release manager"}));

  vault.noManager = true;
  // HR is a name the fake knows, so unchanged values can only come from the missing manager.
  EXPECT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY"), KobString("HR")));
  EXPECT_EQ(builtIns(), before);
  EXPECT_EQ(ctx.errorFlag, 0);

  // The input itself is stored every time.
  KobString out;
  // Input and built-in values may therefore differ: the input now says HR while the built-in rows
  // still describe SALES.
  ASSERT_TRUE(job->getJobInput(&ctx, KobString("REPOSITORY"), out));
  EXPECT_EQ(out, "HR");
}

TEST_F(JobVarsTest, OtherInputsDoNotAskTheRepositoryLibrary) {
  FakeVault vault;
  WECallCtx ctx;
  // The name merely begins with REPOSITORY and the value is a known repository, so matching on the
  // beginning of the name would leave events and rows behind.
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("REPOSITORY_X"), KobString("SALES")));
  EXPECT_TRUE(vault.events.empty());
  EXPECT_TRUE(builtIns().empty());
}

// ---- Job default values

TEST_F(JobVarsTest, AddingADefaultValueAgainReplacesItAtTheEnd) {
  WECallCtx ctx;
  WEJobDefaultValue* first = job->addDefaultValue(&ctx, KobString("X"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->setValue(&ctx, KobString("old"), 0, 0));
  ASSERT_NE(job->addDefaultValue(&ctx, KobString("Y")), nullptr);

  // The list goes from X, Y to Y, x: the old entry is dropped and a new one is appended, so the
  // count stays 2 and the new one sits at index 1. The pointer in first is not used after this.
  WEJobDefaultValue* again = job->addDefaultValue(&ctx, KobString("x"));
  ASSERT_NE(again, nullptr);
  int count = -1;
  ASSERT_TRUE(job->getDefaultValueCount(&ctx, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(job->getDefaultValueAt(&ctx, 1), again);
  EXPECT_EQ(job->getDefaultValue(&ctx, KobString("X")), again);
  // The new spelling wins here, unlike job inputs, which keep the first one.
  EXPECT_EQ(again->getName(), "x");
  EXPECT_EQ(again->getType(), 0);
  // The text "old" is gone too: the replacement starts empty instead of taking over the former
  // content.
  EXPECT_EQ(again->getRowCount(), 0);
  EXPECT_EQ(again->getColumnCount(), 0);
  EXPECT_FALSE(again->getNullMacro());
  EXPECT_EQ(static_cast<ImplWEJobDefaultValue*>(again)->job, job);
}

TEST_F(JobVarsTest, DefaultValueLookupsAndDeletesOutsideChangeNothing) {
  WECallCtx ctx;
  ASSERT_NE(job->addDefaultValue(&ctx, KobString("A")), nullptr);
  ASSERT_NE(job->addDefaultValue(&ctx, KobString("B")), nullptr);

  EXPECT_EQ(job->getDefaultValue(&ctx, KobString("NONE")), nullptr);
  EXPECT_EQ(ctx.errorFlag, 0);
  // Two values are stored, so valid positions are 0 and 1; these are the nearest ones outside on
  // either side.
  for (int index : {-1, 2}) {
    KobAssertWatch watch;
    EXPECT_EQ(job->getDefaultValueAt(&ctx, index), nullptr);
    EXPECT_TRUE(job->deleteDefaultValueAt(&ctx, index));
    // The watch is new in each pass and counts 2 for the two calls above. An outside position
    // raises assertions but sets no error on the context, and the delete still returns true.
    EXPECT_EQ(watch.raised(), 2) << index;
  }
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_TRUE(job->deleteDefaultValue(&ctx, KobString("NONE")));

  int count = -1;
  ASSERT_TRUE(job->getDefaultValueCount(&ctx, &count));
  EXPECT_EQ(count, 2);
  // A goes and B moves down to position 0, so positions taken before a delete are no longer valid
  // after it.
  EXPECT_TRUE(job->deleteDefaultValueAt(&ctx, 0));
  EXPECT_EQ(job->getDefaultValueAt(&ctx, 0)->getName(), "B");
  EXPECT_TRUE(job->deleteDefaultValue(&ctx, KobString("b")));
  ASSERT_TRUE(job->getDefaultValueCount(&ctx, &count));
  EXPECT_EQ(count, 0);
}

// What each type allows on a new value: a single text or a table.
TEST_F(JobVarsTest, DefaultValueShapeRulesFollowTheType) {
  // One row per type. The addColumn and columnMessage fields also serve as the expected result of
  // the first addRow, since both calls follow the same rule.
  struct Case {
    int type;
    int addColumn;          // result of the first addColumn
    int columnMessage;      // its message, 0 for none
    bool firstCellOnEmpty;  // setValue(0, 0) on the empty value
  };
  // Types 0 and 4 hold a single text and refuse columns and rows with -1 and 1637. Type 1 is a
  // table that needs a column and a row before a cell can be set. Types 2, 3 and 5 accept either
  // start.
  const Case cases[] = {
      {0, -1, 1637, true}, {1, 0, 0, false}, {2, 0, 0, true}, {3, 0, 0, true}, {4, -1, 1637, true}, {5, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    WECallCtx ctx;
    const KobString name("V" + std::to_string(c.type));
    WEJobDefaultValue* probe = job->addDefaultValue(&ctx, name);
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(probe->setType(&ctx, c.type));

    WECallCtx cell;
    // For the types that allow it, writing cell 0, 0 makes the empty value grow to one column and
    // one row. Type 1 refuses with 1639 and has no cell to read back.
    EXPECT_EQ(probe->setValue(&cell, KobString("t"), 0, 0), c.firstCellOnEmpty);
    EXPECT_EQ(messageNumber(cell.getErrorText()), c.firstCellOnEmpty ? 0 : 1639);
    if (c.firstCellOnEmpty) {
      EXPECT_EQ(probe->getValue(0, 0), "t");
      EXPECT_EQ(probe->getColumnCount(), 1);
      EXPECT_EQ(probe->getRowCount(), 1);
    }

    // Adding the same name again discards the probe, so the column checks start from an empty
    // value. Do not use probe after this.
    WEJobDefaultValue* value = job->addDefaultValue(&ctx, name);  // a fresh one
    ASSERT_TRUE(value->setType(&ctx, c.type));
    WECallCtx col;
    EXPECT_EQ(value->addColumn(&col, KobString("A")), c.addColumn);
    EXPECT_EQ(messageNumber(col.getErrorText()), c.columnMessage);
    WECallCtx row;
    // Where rows are allowed, the first gets index 0, the same result as the first column.
    EXPECT_EQ(value->addRow(&row), c.addColumn);
    EXPECT_EQ(messageNumber(row.getErrorText()), c.columnMessage);
    if (c.columnMessage) {
      // The value keeps its last error text as well as the context. This has to be read before
      // deleteRow, which reports a different number.
      EXPECT_EQ(messageNumber(value->getErrorText()), 1637);
      WECallCtx del;
      EXPECT_FALSE(value->deleteRow(&del, 0));
      EXPECT_EQ(messageNumber(del.getErrorText()), 1638);
      WECallCtx outside;
      EXPECT_FALSE(value->setValue(&outside, KobString("x"), 1, 0));
      EXPECT_EQ(messageNumber(outside.getErrorText()), 1639);
    } else {
      EXPECT_TRUE(value->setValue(&ctx, KobString("in"), 0, 0));
      // The table is one by one, so 1, 0 lies outside it. Writing there fails with 1639, whereas
      // reading gives an empty text.
      WECallCtx outside;
      EXPECT_FALSE(value->setValue(&outside, KobString("x"), 1, 0));
      EXPECT_EQ(messageNumber(outside.getErrorText()), 1639);
      EXPECT_EQ(value->getValue(1, 0), "");
      WECallCtx del;
      // Position 1 is one past the only row. The failed delete leaves row 0 in place for the
      // successful one below.
      EXPECT_FALSE(value->deleteRow(&del, 1));
      EXPECT_EQ(messageNumber(del.getErrorText()), 1420);
      EXPECT_TRUE(value->deleteRow(&ctx, 0));
      EXPECT_EQ(value->getRowCount(), 0);
    }
  }
}

TEST_F(JobVarsTest, ClearedDefaultValueKeepsItsColumnNames) {
  WECallCtx ctx;
  WEJobDefaultValue* value = job->addDefaultValue(&ctx, KobString("T"));
  ASSERT_TRUE(value->setType(&ctx, 1));
  ASSERT_EQ(value->addColumn(&ctx, KobString("A")), 0);
  ASSERT_EQ(value->addColumn(&ctx, KobString("B")), 1);
  ASSERT_EQ(value->addRow(&ctx), 0);
  // Clearing sets both counts to 0 but leaves the names behind, so getColumnName(1) still answers
  // B with no columns left. Check the count before trusting a name.
  ASSERT_TRUE(value->clear(&ctx));
  EXPECT_EQ(value->getColumnCount(), 0);
  EXPECT_EQ(value->getRowCount(), 0);
  EXPECT_EQ(value->getColumnName(1), "B");
  // Numbering starts again at 0 and C takes the place of the old name A.
  ASSERT_EQ(value->addColumn(&ctx, KobString("C")), 0);
  EXPECT_EQ(value->getColumnName(0), "C");
  // Only column 0 exists, yet deleting column 7 reports success; deleteRow fails for an outside
  // position.
  EXPECT_TRUE(value->deleteColumn(&ctx, 7));
  EXPECT_TRUE(value->deleteColumn(&ctx, 0));
  EXPECT_EQ(value->getColumnCount(), 0);
}

TEST_F(JobVarsTest, DefaultValueEditsFailWhileTheTokenIsHeld) {
  WECallCtx setup;
  WEJobDefaultValue* value = job->addDefaultValue(&setup, KobString("T"));
  ASSERT_NE(value, nullptr);
  HeldToken token(job);

  WECallCtx ctx;
  EXPECT_FALSE(value->setType(&ctx, 1));
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1624);
  EXPECT_EQ(value->addColumn(&ctx, KobString("A")), -1);
  EXPECT_EQ(value->addRow(&ctx), -1);
  // A new value of type 0 would accept cell 0, 0, so this refusal comes from the held token and
  // not from the shape rules.
  EXPECT_FALSE(value->setValue(&ctx, KobString("x"), 0, 0));
  EXPECT_EQ(value->getType(), 0);
  EXPECT_EQ(value->getRowCount(), 0);
  // setNullMacro takes nothing.
  value->setNullMacro(true);
  EXPECT_TRUE(value->getNullMacro());
  // A refused add returns null, so callers must test the pointer before they use it.
  EXPECT_EQ(job->addDefaultValue(&ctx, KobString("U")), nullptr);
  EXPECT_FALSE(job->deleteDefaultValue(&ctx, KobString("T")));
  EXPECT_EQ(job->getDefaultValue(&ctx, KobString("T")), value);
}

TEST_F(JobVarsTest, CopyDefaultValueTakesEverythingButLeavesTheSource) {
  WECallCtx ctx;
  auto* source = static_cast<ImplWEJobDefaultValue*>(job->addDefaultValue(&ctx, KobString("S")));
  ASSERT_TRUE(source->setType(&ctx, 1));
  ASSERT_EQ(source->addColumn(&ctx, KobString("A")), 0);
  ASSERT_EQ(source->addRow(&ctx), 0);
  ASSERT_TRUE(source->setValue(&ctx, KobString("a0"), 0, 0));
  source->setNullMacro(true);

  // Built on the stack without a job. Its edits below succeed all the same, as there is no job
  // token to take.
  ImplWEJobDefaultValue target(nullptr, KobString("T"));
  // Gives the target another type and an old text, so that each checked field has to come from the
  // copy.
  ASSERT_TRUE(target.setType(&ctx, 4));
  ASSERT_TRUE(target.setValue(&ctx, KobString("old"), 0, 0));
  copyDefaultValue(*source, target);
  EXPECT_EQ(target.getName(), "S");
  EXPECT_EQ(target.getType(), 1);
  EXPECT_TRUE(target.getNullMacro());
  EXPECT_EQ(target.getColumnName(0), "A");
  EXPECT_EQ(target.getRowCount(), 1);
  EXPECT_EQ(target.getValue(0, 0), "a0");
  // The copy also takes over the source's job, so the target is no longer detached after this.
  EXPECT_EQ(target.job, job);
  // Changing the target must not reach the source, which shows that the cells are copied and not
  // shared.
  ASSERT_TRUE(target.setValue(&ctx, KobString("changed"), 0, 0));
  EXPECT_EQ(source->getValue(0, 0), "a0");
}

// ---- Variable definitions

TEST_F(JobVarsTest, VariableDefinitionColumnsFollowTheType) {
  WECallCtx ctx;
  WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString("V"));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->getName(), "V");
  EXPECT_EQ(def->getType(), 0);
  EXPECT_EQ(def->getScope(), 0);
  EXPECT_TRUE(def->getDescription().isEmpty());

  // A text definition refuses columns without a message.
  EXPECT_EQ(def->addColumn(&ctx, KobString("A")), -1);
  EXPECT_FALSE(def->clearColumns(&ctx));
  EXPECT_FALSE(def->removeColumn(&ctx, 0));
  EXPECT_EQ(ctx.errorFlag, 0);

  ASSERT_TRUE(def->setType(&ctx, 1));
  EXPECT_EQ(def->addColumn(&ctx, KobString("A")), 0);
  EXPECT_EQ(def->addColumn(&ctx, KobString("B")), 1);
  // The two outside positions differ: one past the end counts as success, a negative one fails.
  // Neither removes a column.
  EXPECT_TRUE(def->removeColumn(&ctx, 5));
  EXPECT_FALSE(def->removeColumn(&ctx, -1));
  EXPECT_EQ(def->getColumnCount(), 2);
  EXPECT_EQ(def->getColumn(1), "B");
  // An outside position gives null and no error on the context.
  EXPECT_TRUE(def->getColumn(2).isNull());
  EXPECT_TRUE(def->getColumn(-1).isNull());

  // An unknown type changes nothing; 1 keeps the columns; 0 drops them.
  EXPECT_TRUE(def->setType(&ctx, 3));
  EXPECT_EQ(def->getType(), 1);
  EXPECT_TRUE(def->setType(&ctx, 1));
  EXPECT_EQ(def->getColumnCount(), 2);
  EXPECT_TRUE(def->removeColumn(&ctx, 0));
  EXPECT_EQ(def->getColumn(0), "B");
  EXPECT_TRUE(def->setType(&ctx, 0));
  EXPECT_EQ(def->getColumnCount(), 0);
  // Going back to type 1 does not bring the columns back; they were dropped when the type became
  // 0.
  EXPECT_TRUE(def->setType(&ctx, 1));
  EXPECT_EQ(def->getColumnCount(), 0);

  // The number is stored as given.
  EXPECT_TRUE(def->setScope(&ctx, 42));
  EXPECT_EQ(def->getScope(), 42);
  EXPECT_TRUE(def->setDescription(&ctx, KobString("d")));
  EXPECT_EQ(def->getDescription(), "d");
  EXPECT_EQ(ctx.errorFlag, 0);
}

TEST_F(JobVarsTest, VariableDefinitionsAreReplacedAtTheEndAndDeletedByPosition) {
  WECallCtx ctx;
  WEJobVariableDefinition* a = job->addVariableDefinition(&ctx, KobString("A"));
  ASSERT_TRUE(a->setDescription(&ctx, KobString("first")));
  ASSERT_NE(job->addVariableDefinition(&ctx, KobString("B")), nullptr);
  // The list goes from A, B to B, A. The second A is a new definition with an empty description,
  // so the pointer in a is not used again.
  WEJobVariableDefinition* again = job->addVariableDefinition(&ctx, KobString("A"));
  ASSERT_NE(again, nullptr);
  int count = -1;
  ASSERT_TRUE(job->getVariableDefinitionCount(&ctx, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(job->getVariableDefinitionAt(&ctx, 0)->getName(), "B");
  EXPECT_EQ(job->getVariableDefinitionAt(&ctx, 1), again);
  EXPECT_TRUE(again->getDescription().isEmpty());
  EXPECT_EQ(job->getVariableDefinition(&ctx, KobString("a")), again);
  EXPECT_EQ(job->getVariableDefinition(&ctx, KobString("none")), nullptr);
  EXPECT_EQ(ctx.errorFlag, 0);

  {
    KobAssertWatch watch;
    EXPECT_EQ(job->getVariableDefinitionAt(&ctx, 2), nullptr);
    EXPECT_TRUE(job->deleteVariableDefinitionAt(&ctx, -1));
    // As with default values, the outside read and the outside delete both raise an assertion,
    // while the context stays free of errors.
    EXPECT_EQ(watch.raised(), 2);
    EXPECT_EQ(watch.line(), 325);
  }
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_TRUE(job->deleteVariableDefinitionAt(&ctx, 0));
  EXPECT_TRUE(job->deleteVariableDefinition(&ctx, KobString("A")));
  // The name is already gone; deleting it again still succeeds.
  EXPECT_TRUE(job->deleteVariableDefinition(&ctx, KobString("A")));
  ASSERT_TRUE(job->getVariableDefinitionCount(&ctx, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(JobVarsTest, VariableDefinitionEditsFailWhileTheTokenIsHeld) {
  WECallCtx setup;
  WEJobVariableDefinition* def = job->addVariableDefinition(&setup, KobString("V"));
  // The type must be 1 before the token is taken: a text definition refuses columns anyway, but
  // without a message, and 1624 would not appear.
  ASSERT_TRUE(def->setType(&setup, 1));
  HeldToken token(job);

  WECallCtx ctx;
  EXPECT_EQ(def->addColumn(&ctx, KobString("A")), -1);
  EXPECT_EQ(messageNumber(ctx.getErrorText()), 1624);
  WECallCtx more;
  EXPECT_FALSE(def->setType(&more, 0));
  EXPECT_FALSE(def->setDescription(&more, KobString("d")));
  EXPECT_FALSE(def->setScope(&more, 1));
  EXPECT_FALSE(def->clearColumns(&more));
  EXPECT_EQ(messageNumber(more.getErrorText()), 1624);
  // The refused setType(0) left the type at 1, and the refused addColumn added nothing.
  EXPECT_EQ(def->getType(), 1);
  EXPECT_EQ(def->getColumnCount(), 0);
  EXPECT_EQ(job->addVariableDefinition(&more, KobString("W")), nullptr);
  EXPECT_FALSE(job->deleteVariableDefinitionAt(&more, 0));
  // Reads take nothing.
  KobString xml;
  EXPECT_TRUE(def->getDefinitionXml(&more, xml));
}

TEST_F(JobVarsTest, TableDefinitionTextListsTheColumnsAsTextColumns) {
  WECallCtx ctx;
  // The name holds all five characters that XML reserves, so the text can only be read back
  // unchanged if they were escaped.
  WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString("Orders <&'\">"));
  ASSERT_TRUE(def->setType(&ctx, 1));
  ASSERT_EQ(def->addColumn(&ctx, KobString("ID")), 0);
  ASSERT_EQ(def->addColumn(&ctx, KobString("Amount & \"tax\"")), 1);

  KobString xml;
  ASSERT_TRUE(def->getDefinitionXml(&ctx, xml)) << ctx.getErrorText().str();
  EXPECT_TRUE(xml.startsWith("<?xml", true)) << xml.str();

  // Parses the text instead of comparing it, so the test does not depend on how the escapes or the
  // layout are written.
  KoDom dom;
  ASSERT_TRUE(dom.loadXML(xml)) << dom.getErrorMessage().str();
  KoDomNode root = dom.getRoot();
  EXPECT_EQ(root.getName(), "table");
  EXPECT_EQ(root.getAttributeValue(KobString("name")), "Orders <&'\">");
  std::vector<std::pair<std::string, std::string>> cols;
  // The walk ends at the null node after the last sibling. Pairs are gathered in document order,
  // which must be the order in which the columns were added.
  for (KoDomNode col = root.getFirstChild(false); !col.null(); col = col.getNextSibling(false)) {
    EXPECT_EQ(col.getName(), "col");
    cols.emplace_back(col.getAttributeValue(KobString("name")).str(), col.getAttributeValue(KobString("type")).str());
  }
  EXPECT_EQ(cols, (std::vector<std::pair<std::string, std::string>>{{"ID", "4"}, {"Amount & \"tax\"", "4"}}));
}

TEST_F(JobVarsTest, TextDefinitionTextIsItsName) {
  WECallCtx ctx;
  WEJobVariableDefinition* def = job->addVariableDefinition(&ctx, KobString("Plain <x>"));
  // A new definition has type 0, for which the result is the bare name: no XML declaration and no
  // escaping, despite the name of the method. The old content is replaced.
  KobString xml("stale");
  ASSERT_TRUE(def->getDefinitionXml(&ctx, xml));
  EXPECT_EQ(xml, "Plain <x>");
}

TEST_F(JobVarsTest, CopyVariableDefinitionTakesDescriptionAndColumns) {
  WECallCtx ctx;
  auto* source = static_cast<WEJobVariableDefinitionImpl*>(job->addVariableDefinition(&ctx, KobString("S")));
  ASSERT_TRUE(source->setType(&ctx, 1));
  ASSERT_TRUE(source->setScope(&ctx, 3));
  ASSERT_TRUE(source->setDescription(&ctx, KobString("desc")));
  ASSERT_EQ(source->addColumn(&ctx, KobString("A")), 0);
  ASSERT_EQ(source->addColumn(&ctx, KobString("B")), 1);

  WEJobVariableDefinitionImpl target;
  // An existing column shows whether the copy replaces or appends: the count must be 2, not 3.
  target.columns = {KobString("OLD")};
  copyVariableDefinition(*source, target);
  EXPECT_EQ(target.getName(), "S");
  EXPECT_EQ(target.getType(), 1);
  EXPECT_EQ(target.getScope(), 3);
  EXPECT_EQ(target.getDescription(), "desc");
  ASSERT_EQ(target.getColumnCount(), 2);
  EXPECT_EQ(target.getColumn(0), "A");
  EXPECT_EQ(target.getColumn(1), "B");
  // Unlike copyDefaultValue, this copy does not take over the job, so the target stays detached.
  EXPECT_EQ(target.job, nullptr);
}

}  // namespace
