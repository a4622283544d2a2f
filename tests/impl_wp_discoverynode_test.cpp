// Node discovery: the discovery view of a job node, the discovery table, the job node's
// discovery slots with their input resolution, and the node bean document.
#include "impl_wp_discoverynode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <koxml.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "impl_shared.h"
#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "pluginregister.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Rows = std::vector<std::vector<std::string>>;

// A copy of all a cursor gives, as plain strings, so that it can still be compared after the
// cursor is released. A cell is found as rows[row][column].
struct Table {
  std::vector<std::string> columns;
  Rows rows;
};

// Reads from the cursor's present position to its end, so only a cursor standing before its first
// row gives the full table. The cursor is left at the end and stays the caller's to release or
// reset.
Table readAll(WECursor* cursor) {
  Table table;
  for (int j = 0; j < cursor->getColumnCount(); ++j) table.columns.push_back(cursor->getColumnName(j).str());
  // Only a 1 means that there is a row. Every other result stops the loop, so a cursor that breaks
  // off looks here like a shorter table.
  while (cursor->next() == 1) {
    std::vector<std::string>& row = table.rows.emplace_back();
    for (int j = 0; j < cursor->getColumnCount(); ++j) row.push_back(cursor->getValue(j).str());
  }
  return table;
}

// Works on the fill side of a table, as a plugin would. Columns must exist before the cells are
// set, and a row may have fewer cells than there are columns, but not more, since a cell outside
// the columns spoils the table.
void fillRows(WPDiscoveryCursor* table, const std::vector<const char*>& columns, const Rows& rows) {
  for (const char* column : columns) table->addColumn(KobString(column));
  for (const auto& cells : rows) {
    const int row = table->addRow();
    // setCell() takes the column before the row, the reverse of how Rows is indexed.
    for (size_t j = 0; j < cells.size(); ++j) table->setCell(static_cast<int>(j), row, KobString(cells[j]));
  }
}

// Gives the number as text, so a missing number is the empty string and cannot be mixed up with a
// real one.
std::string messageNumber(const WECallCtx& ctx) {
  const std::string text = ctx.getErrorText().str();
  const size_t colon = text.find(':');
  // For "KOWF-284: text" the colon is at 8, so substr(5, 3) gives "284". A text without the prefix
  // at its very start, or without a colon, gives "".
  return text.rfind("KOWF-", 0) == 0 && colon != std::string::npos ? text.substr(5, colon - 5) : "";
}

// ---- The discovery view and the discovery table on their own

TEST(DiscoveryNode, InputsCursorWalksTheResolvedInputsInOrder) {
  WPDiscoveryNodeImpl node;
  node.bind(nullptr, KobString("T"));
  // B is set before A on purpose: the cursor must keep the order of setting, and a store sorted by
  // name would show up in the rows compared below.
  node.inputs.set(KobString("B"), NamedValue{KobString("two"), WE_VAR_TABLE});
  node.inputs.set(KobString("A"), NamedValue{KobString("one"), WE_VAR_STRING});
  node.jobInputs.set(KobString("J"), KobString("j"));

  WECursor* cursor = node.getInputsCursor();
  EXPECT_EQ(cursor->getColumnCount(), 3);
  EXPECT_EQ(cursor->getColumnName(0).str(), "NAME");
  EXPECT_EQ(cursor->getColumnName(2).str(), "TYPE");
  // Index 3 is one past the last of the three columns and gives an empty name, not a failure.
  EXPECT_EQ(cursor->getColumnName(3).str(), "");
  EXPECT_EQ(cursor->getValue(0).str(), "");  // before the first row
  // The -1 makes sure that the 2 was written by getRowCount(). Counting is asked for before the
  // first next() and must not move the cursor, or readAll() below would miss a row.
  int count = -1;
  EXPECT_TRUE(cursor->getRowCount(&count));
  EXPECT_EQ(count, 2);
  const Table table = readAll(cursor);
  EXPECT_EQ(table.rows, (Rows{{"B", "two", "TABLE"}, {"A", "one", "STRING"}}));
  // Past the end it stays at the end.
  EXPECT_EQ(cursor->next(), 0);
  // No row is current past the end, so values are empty again, just as before the first row.
  EXPECT_EQ(cursor->getValue(0).str(), "");
  // Releasing it does nothing: it belongs to the node, and a new request rewinds it.
  cursor->release();
  EXPECT_EQ(node.getInputsCursor()->next(), 1);
  // The value is read through the old pointer although the row was fetched through the new
  // request: both are the same cursor. Two walks over the inputs at one time would therefore
  // disturb each other.
  EXPECT_EQ(cursor->getValue(0).str(), "B");
  EXPECT_TRUE(cursor->reset());
  EXPECT_EQ(cursor->getValue(0).str(), "");

  // 77 is only a marker. A name that is found overwrites it with the type; an unknown name gives
  // an empty text and leaves the caller's variable as it was.
  int type = 77;
  EXPECT_EQ(node.getInput(KobString("B"), &type).str(), "two");
  EXPECT_EQ(type, WE_VAR_TABLE);
  type = 77;
  EXPECT_EQ(node.getInput(KobString("NONE"), &type), "");
  EXPECT_EQ(type, 77);
  EXPECT_EQ(node.getJobInput(KobString("J")).str(), "j");
  // An unknown job input is a text that is not null, so a plugin can use the result without a null
  // check.
  EXPECT_FALSE(node.getJobInput(KobString("NONE")).isNull());
  EXPECT_EQ(node.getType().str(), "T");

  // A new binding forgets the inputs but keeps the job inputs for the next resolution.
  node.bind(nullptr, KobString("U"));
  EXPECT_TRUE(node.getInputsCursor()->getRowCount(&count));
  EXPECT_EQ(count, 0);
  // Only bind() ran in between, so a caller that wants other job inputs has to replace them
  // itself.
  EXPECT_EQ(node.getJobInput(KobString("J")).str(), "j");
}

TEST(DiscoveryNode, OpensTheJobsWorkTablesAndTellsWhyNot) {
  WEJobImpl* job = newJob();
  ASSERT_NE(job, nullptr);
  WPDiscoveryNodeImpl node;

  node.bind(nullptr, KobString("T"));
  // With no work table manager bound, a lookup must end in a null cursor and an error text, not in
  // a crash.
  EXPECT_EQ(node.openWorkTableCursor(KobString("anything")), nullptr);
  EXPECT_FALSE(node.getErrorText().isEmpty());

  // Builds a table of one column and one row, the smallest value that shows that both the shape
  // and the cell reach the work table.
  BaseDefaultValue value;
  value.setType(WE_VAR_TABLE);
  WECallCtx ctx;
  ASSERT_EQ(value.addColumn(KobString("C"), &ctx), 0);
  ASSERT_EQ(value.addRow(&ctx), 0);
  ASSERT_TRUE(value.setValue(0, 0, &ctx, KobString("cell")));
  KobString tableName;
  // The copy goes into a work table of the job and its name comes back in tableName. That name is
  // all a later open needs.
  ASSERT_TRUE(copyDefaultValueToWorkTable(value, &ctx, job->workTableManager, tableName)) << ctx.getErrorText().str();

  node.bind(job->workTableManager, KobString("T"));
  WECursor* cursor = node.openWorkTableCursor(tableName);
  ASSERT_NE(cursor, nullptr) << node.getErrorText().str();
  EXPECT_EQ(readAll(cursor).rows, (Rows{{"cell"}}));
  // The cursor is let go before the table under it is dropped.
  cursor->release();

  KobString error;
  ASSERT_TRUE(job->workTableManager->dropTable(tableName, error));
  // Clears the text left by the failed open at the top of the test, so that the last check proves
  // that this second failure sets a text of its own.
  node.errorText = KobString("");
  EXPECT_EQ(node.openWorkTableCursor(tableName), nullptr);
  EXPECT_FALSE(node.getErrorText().isEmpty());
  job->release();
}

TEST(DiscoveryCursor, WhatOneFaceFillsTheOtherReads) {
  // One object has two faces: plugins write through fillFace() and the engine reads through
  // readFace(). Both work on the same rows, so nothing is copied between them.
  ImplWPDiscoveryCursor* cursor = ImplWPDiscoveryCursor::create();
  ASSERT_NE(cursor, nullptr);
  fillRows(cursor->fillFace(), {"X", "Y"}, {{"1", "2"}, {"3", "4"}});
  WECursor* read = cursor->readFace();
  EXPECT_TRUE(read->isValid());
  const Table first = readAll(read);
  EXPECT_THAT(first.columns, ElementsAre("X", "Y"));
  EXPECT_EQ(first.rows, (Rows{{"1", "2"}, {"3", "4"}}));
  // readAll() left the cursor at its end. reset() puts it before the first row again, and the
  // second reading must give the same rows.
  EXPECT_TRUE(read->reset());
  EXPECT_EQ(readAll(read).rows, first.rows);
  read->release();  // frees both faces and the rows (the sanitizer would tell)
}

// ---- A scripted discovery object, standing in for a plugin type's

struct Script {
  // What the scripted object does for one table id. By default the open succeeds, the id counts as
  // handled and the fill fails for want of a function.
  struct Entry {
    int open = 1;
    // When false, the object leaves the caller's flag alone. The node then uses the object as its
    // current one but does not put it in its cache.
    bool handled = true;
    std::function<bool(WPDiscoveryCursor*)> fill;  // none: the fill fails
  };
  std::map<std::string, Entry> tables;  // an id not listed: open gives 2
  bool reusable = false;
  bool requirementsOk = true;
  // Runs at the start of each fill, even one that then fails. It is the moment at which a test can
  // look at the resolved inputs and open the work tables, which are gone after the call.
  std::function<void(WPDiscoveryNode*)> onFill;
  // The fixture compares created with released at its end, so both count over all objects of a
  // test, not per object.
  int created = 0;
  int released = 0;
  int resets = 0;
  // The names given to setObject(), in the order of the calls.
  std::vector<std::string> objectNames;
  std::string jobIdSeen;
  std::string nodeIdSeen;
  std::vector<std::string> parameters;  // "name=value"
};
// The registrar's entry holds a plain function pointer, which can carry no data, so the objects
// find their script here. It points into the running fixture and is null between tests; a scripted
// object must not outlive the fixture.
Script* script = nullptr;

// Holds only the node and the id of its last open. All behaviour is looked up in the script at
// each call, so a test can change the script while a node keeps the object.
class ScriptedDiscovery final : public WPDiscovery {
 public:
  ScriptedDiscovery() { ++script->created; }
  // The id in the text tells a test which table failed, for example "scripted failure of
  // __OUTPUTS".
  KobString getErrorText() override { return KobString("scripted failure of " + id_); }
  // Answers as a plugin would: 1 for an opened table, 2 for an id it does not offer and 0 for an
  // error. The node and the id are stored first, since fillTable() and the error text need them,
  // even after an open that gives 2.
  int open(WPDiscoveryNode* node, const KobString& id, bool* handled) override {
    node_ = node;
    id_ = id.str();
    auto it = script->tables.find(id_);
    if (it == script->tables.end()) return 2;
    // The flag is only ever raised here, so the caller has to start it as false.
    if (it->second.handled) *handled = true;
    return it->second.open;
  }
  void reset() override { ++script->resets; }
  bool getRequirements(WPDiscoveryCursor* table) override {
    if (!script->requirementsOk) return false;
    fillRows(table, {"Name", "Scope", "Type", "Description"}, {{"R", "INPUT", "STRING", "a requirement"}});
    return true;
  }
  void setParameter(const KobString& name, const KobString& value) override {
    script->parameters.push_back(name.str() + "=" + value.str());
  }
  bool fillTable(WPDiscoveryCursor* table) override {
    if (script->onFill) script->onFill(node_);
    // The entry is searched again instead of being kept from open(), because a test may replace or
    // change it in between. An unlisted id and an empty function both count as a failed fill.
    auto it = script->tables.find(id_);
    if (it == script->tables.end() || !it->second.fill) return false;
    return it->second.fill(table);
  }
  void release() override {
    ++script->released;
    // The object comes from new in makeScripted() and ends itself here, so the node must drop its
    // pointer with this call.
    delete this;
  }
  void setObject(const KobString& name, void* object) override {
    script->objectNames.push_back(name.str());
    // The two ids arrive as untyped pointers to KobString. They are copied into the script at
    // once, so nothing depends on how long the pointed-to texts live.
    if (name == "__WE_JOB_ID__") script->jobIdSeen = static_cast<KobString*>(object)->str();
    if (name == "__WE_JOBNODE_ID__") script->nodeIdSeen = static_cast<KobString*>(object)->str();
  }
  bool isReusable() override { return script->reusable; }

 private:
  // Not owned: it is the node's own view, handed in by open() and passed on to onFill.
  WPDiscoveryNode* node_ = nullptr;
  std::string id_;
};

WPDiscovery* makeScripted() { return new ScriptedDiscovery(); }

// A compiled-in plugin type made to hand out the scripted objects.
constexpr const char* kScriptedType = "WORKTABLEAPPENDER";

// Makes a successful fill with the four columns that inputs and outputs use.
std::function<bool(WPDiscoveryCursor*)> standardRows(const Rows& rows) {
  // The rows are captured by value, because the braced lists given by the tests are gone long
  // before the fill runs.
  return [rows](WPDiscoveryCursor* table) {
    fillRows(table, {"Name", "Type", "Description", "Needs Encoding"}, rows);
    return true;
  };
}

// Gives each test an engine whose type kScriptedType makes scripted objects, and one job on it. A
// test first describes the tables in script_, then adds nodes and asks them for discovery.
class DiscoveryJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any node opens a discovery, since the constructor of the scripted object
    // already counts itself through this pointer.
    script = &script_;
    // Process id and test name together keep tests that run side by side out of each other's
    // folder.
    folder =
        std::filesystem::temp_directory_path() / ("impl_wp_discoverynode_test_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    // The registrar fails without a plugin folder, so the option must be there before
    // registerPlugins().
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(folder.string()));
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error("");
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
    // The entry is changed in place, after the registration that made it. Nodes of this type then
    // get scripted objects while the rest of the type stays as registered.
    NodeTypeInfo* info = engine->getRegistrar().findNodeType(KobString(kScriptedType));
    ASSERT_NE(info, nullptr);
    info->createDiscovery = &makeScripted;
    info->haveDiscovery = true;
    job = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job->init(engine, &ctx);
    // The job holds on to the engine for itself, as the tests' use of job->engine shows, so the
    // first reference can go. It goes before the check, so that a failed init() does not leak it.
    engine->release();
    ASSERT_TRUE(ok) << ctx.getErrorText().str();
  }
  void TearDown() override {
    // Comes first because the nodes end with the job and release the discovery objects they still
    // keep; the counts can only match after that. The job is null if SetUp() stopped early.
    if (job) job->release();
    // Every scripted object made is released by the node that made it.
    EXPECT_EQ(script_.created, script_.released);
    // Not before the job is gone, since release() of a scripted object still counts through the
    // pointer.
    script = nullptr;
    std::filesystem::remove_all(folder);
    // The options are global to the process, so the plugin path would otherwise carry over into
    // the next test.
    kobGetConfigOptions("")->clear();
  }

  // The node belongs to the job and must not be released by the test. Loops pass a null name, so
  // that several nodes can be added without choosing a name for each.
  WEJobNodeImpl* addNode(const char* type, const char* name) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    return node;
  }
  // The type is set before the value. An ASSERT in this helper leaves only the helper, not the
  // test that called it; the test then runs on with the default missing or incomplete.
  static void defaultText(WEJobNodeImpl* node, const char* name, int type, const char* text) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(name));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->setType(&ctx, type));
    ASSERT_TRUE(value->setValue(&ctx, KobString(text), 0, 0)) << ctx.getErrorText().str();
  }
  // A table of one column and one row. The column and the row have to exist before the cell at 0,
  // 0 can be set.
  static void defaultTable(WEJobNodeImpl* node, const char* name, const char* column, const char* cell) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(name));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->setType(&ctx, WE_VAR_TABLE));
    ASSERT_EQ(value->addColumn(&ctx, KobString(column)), 0);
    ASSERT_EQ(value->addRow(&ctx), 0);
    ASSERT_TRUE(value->setValue(&ctx, KobString(cell), 0, 0)) << ctx.getErrorText().str();
  }
  // The type says how the source is to be read: the tests map a job variable as a string and
  // another node's output as a table.
  static WEJobNodeMapping* mapping(WEJobNodeImpl* node, const char* target, int type, const char* source) {
    WECallCtx ctx;
    WEJobNodeMapping* made = node->addMapping(&ctx, KobString(target));
    EXPECT_NE(made, nullptr);
    EXPECT_TRUE(made->setType(&ctx, type));
    EXPECT_TRUE(made->setSource(&ctx, KobString(source)));
    return made;
  }
  // The scripted type's table of id, read after opening it.
  Table discover(WEJobNodeImpl* node, const char* id, bool* failed = nullptr, WECallCtx* out = nullptr) {
    WECallCtx local;
    // A test that wants to look at the error text passes its own context; the others get one that
    // ends with the call.
    WECallCtx& ctx = out ? *out : local;
    EXPECT_EQ(node->initDiscovery(&ctx, KobString(id)), 1) << ctx.getErrorText().str();
    // Starts as true, so a success is only seen if executeDiscovery() really clears the flag.
    bool fillFailed = true;
    WECursor* cursor = node->executeDiscovery(&ctx, &fillFailed);
    if (failed) *failed = fillFailed;
    // A failed fill is no reason for a null cursor: the caller still expects a table, with its
    // columns at least. Hence this is reported as an error of its own.
    if (!cursor) {
      ADD_FAILURE() << "no cursor";
      return {};
    }
    Table table = readAll(cursor);
    cursor->release();
    return table;
  }
  std::string bean(WEJobNodeImpl* node) {
    WECallCtx ctx;
    KobString out;
    // The error text is only attached if the document could not be made; out.str() is then
    // compared all the same.
    EXPECT_TRUE(node->discoverNode(&ctx, out)) << ctx.getErrorText().str();
    return out.str();
  }

  Script script_;
  std::filesystem::path folder;
  WEJobImpl* job = nullptr;
};

// ---- initDiscovery

TEST_F(DiscoveryJobTest, AKeptObjectIsResetInsteadOfMadeAgain) {
  // The three members are the result of open(), the handled flag and the fill. Handled is what
  // lets the node keep the object here.
  script_.tables["__INPUTS"] = {1, true, standardRows({{"A", "STRING", "a", "FALSE"}})};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  WECallCtx ctx;
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 1);
  // The second request for the same id finds the object in the cache: one creation, one reset, and
  // still one cache entry.
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 1);
  EXPECT_EQ(script_.created, 1);
  EXPECT_EQ(script_.resets, 1);
  // The cache is keyed by the table id, so one node can hold several objects, one for each handled
  // id.
  EXPECT_EQ(node->discoveryCache.size(), 1u);
  // The context objects, once, in their order; the ids as texts.
  EXPECT_THAT(script_.objectNames, ElementsAre("__WE_ENGINE__", "__WE_JOB__", "__WE_JOB_ID__", "__WE_JOBNODE_ID__"));
  EXPECT_EQ(script_.jobIdSeen, job->id.str());
  EXPECT_EQ(script_.nodeIdSeen, "N");
}

TEST_F(DiscoveryJobTest, TheResultFollowsOpenAndWhatIsNotKeptIsReleased) {
  // open and handled are what the object answers; the other three are what the node must make of
  // it. "current" means it can be filled next, "kept" that it is also in the cache.
  struct Case {
    const char* id;
    int open;
    bool handled;
    int expected;
    bool current;
    bool kept;
  };
  // The first two rows differ only in the handled flag and so only in the cache. "__OUTPUTS" shows
  // the exception: the object's 2 becomes a 1, as the node adds reserved outputs of its own. The
  // same 2 for "EXPCLASSES" stays a 2.
  const Case cases[] = {
      {"__EVENTS", 1, true, 1, true, true},      {"EXPFUNCS", 1, false, 1, true, false},  // current, not kept
      {"__OUTPUTS", 2, false, 1, true, false},  // outputs are always described
      {"EXPCLASSES", 2, false, 2, false, false}, {"__LINEAGE", 0, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Sets all counts back to zero for the case. The global pointer stays valid, because the
    // script is overwritten in its place; no object of an earlier case is left, which the end of
    // the loop checks.
    script_ = Script{};
    script_.tables[c.id] = {c.open, c.handled, standardRows({})};
    WEJobNodeImpl* node = addNode(kScriptedType, nullptr);
    WECallCtx ctx;
    EXPECT_EQ(node->initDiscovery(&ctx, KobString(c.id)), c.expected);
    EXPECT_EQ(node->currentDiscovery != nullptr, c.current);
    EXPECT_EQ(node->discoveryCache.count(KobString(c.id)), c.kept ? 1u : 0u);
    // Only the result 0 is an error. A 2 means no more than "not offered" and leaves the context
    // clean.
    EXPECT_EQ(ctx.errorFlag, c.expected == 0 ? 1 : 0);
    if (c.expected == 0) {
      EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("scripted failure"));
    }
    // An object that does not become the current one is released before initDiscovery() returns.
    EXPECT_EQ(script_.released, c.current ? 0 : 1);
    // Opening another table lets go of an object that was not kept.
    EXPECT_EQ(node->initDiscovery(&ctx, KobString("__OTHER")), 2);
    // "__OTHER" is not in the script, so a new object is made, answers 2 and is released: one
    // release. A kept first object stays in the cache, giving 1 in all. One that was only current
    // is let go now, and one that never became current was released before, giving 2 either way.
    EXPECT_EQ(script_.released, c.kept ? 1 : 2);
    EXPECT_EQ(node->currentDiscovery, nullptr);
    WECallCtx deleted;
    // Deleting the node must also release what its cache still holds, not only the current object.
    ASSERT_TRUE(job->deleteNode(&deleted, node->getName())) << deleted.getErrorText().str();
    EXPECT_EQ(script_.created, script_.released);
  }
}

TEST_F(DiscoveryJobTest, TypesWithoutDiscoveryGive2WithTheRegistrarsText) {
  // A node of an unknown type can be added to a job; only its discovery finds out that there is no
  // such type.
  WEJobNodeImpl* node = addNode("NOSUCHTYPE", "N");
  WECallCtx ctx;
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 2);
  EXPECT_EQ(messageNumber(ctx), "284");
  // A failed open leaves no table to fill in its place.
  WECallCtx fill;
  // Starts as false, so that the flag has to be raised by the call.
  bool failed = false;
  WECursor* cursor = node->executeDiscovery(&fill, &failed);
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(messageNumber(fill), "1629");
  cursor->release();
}

TEST_F(DiscoveryJobTest, ACreationThatGivesNothingFailsWithItsOwnText) {
  NodeTypeInfo* info = job->engine->getRegistrar().findNodeType(KobString(kScriptedType));
  ASSERT_NE(info, nullptr);
  // A lambda without captures turns into the plain function pointer the entry needs. Here the type
  // claims to have a discovery but its function gives null.
  info->createDiscovery = []() -> WPDiscovery* { return nullptr; };
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  WECallCtx ctx;
  // This is a 0 and thus an error, while a type without any discovery gives 2.
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 0);
  EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("discovery object of WORKTABLEAPPENDER"));
}

TEST_F(DiscoveryJobTest, ATableThatBreaksOffIsLeftOutWithItsError) {
  // The fill itself returns true. Its table has just column 0, so the cell in column 4 marks the
  // table as broken, and the node must notice this without help from the plugin.
  script_.tables["__EVENTS"] = {1, true, [](WPDiscoveryCursor* t) {
                                  fillRows(t, {"Event"}, {{"E1"}});
                                  t->setCell(4, 0, KobString("outside"));  // spoils the table
                                  return true;
                                }};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  const std::string document = bean(node);
  // The error takes the place of the whole section: even the good row E1, set before the break,
  // must not appear, or a reader would take a partial list for the full one.
  EXPECT_THAT(document, HasSubstr("<property name='eventsError' value='"));
  EXPECT_THAT(document, Not(HasSubstr("'events'")));
  EXPECT_THAT(document, Not(HasSubstr("E1")));
  // An error in one table must still leave a document that can be parsed.
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
}

TEST_F(DiscoveryJobTest, AReplacedTableIsNotFilledAfterAFailedOpen) {
  // Not handled, so the first object lives only as the current one. The second request is for an
  // id outside the script and must let go of it, although it puts nothing in its place.
  script_.tables["__INPUTS"] = {1, false, standardRows({{"A", "STRING", "a", "FALSE"}})};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  WECallCtx ctx;
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 1);
  EXPECT_EQ(node->initDiscovery(&ctx, KobString("__EVENTS")), 2);
  bool failed = false;
  // If the old object were still current, the row A would come back here as if it were an event.
  WECursor* cursor = node->executeDiscovery(&ctx, &failed);
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(readAll(cursor).rows.empty());
  cursor->release();
}

// ---- executeDiscovery and getRequirements

TEST_F(DiscoveryJobTest, OutputsEndWithTheReservedRows) {
  // The rows the node adds itself, in this order, after those of the type.
  const Rows reserved = {{"__ERRORMSG", "STRING", "Node error message", "FALSE"},
                         {"__WARNING", "STRING", "Node warning message", "FALSE"},
                         {"__ELAPSED", "STRING", "Number of seconds node was running", "FALSE"},
                         {"__START_TIME", "STRING", "Node execution start time", "FALSE"},
                         {"__START_TIX", "STRING", "Node execution start tix (more granular start time)", "FALSE"},
                         {"__END_TIME", "STRING", "Node execution end time", "FALSE"},
                         {"__SUMMARY", "STRING", "Summary of node's lifetime accomplishments", "FALSE"}};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");

  // Not offered at all: the fill fails, and the standard columns carry the reserved rows.
  bool failed = false;
  WECallCtx ctx;
  // With nothing in the script the object answers 2 to the open, which the node turns into 1 for
  // outputs. The fill then fails, so the caller gets the flag, the text and a usable table all at
  // once.
  Table table = discover(node, "__OUTPUTS", &failed, &ctx);
  EXPECT_TRUE(failed);
  EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("scripted failure of __OUTPUTS"));
  EXPECT_THAT(table.columns, ElementsAre("Name", "Type", "Description", "Needs Encoding"));
  EXPECT_EQ(table.rows, reserved);

  // Offered: the type's rows first.
  script_.tables["__OUTPUTS"] = {1, true, standardRows({{"OUT", "STRING", "o", "FALSE"}})};
  table = discover(node, "__OUTPUTS", &failed);
  EXPECT_FALSE(failed);
  // One row of the type and the seven reserved ones.
  ASSERT_EQ(table.rows.size(), 8u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"OUT", "STRING", "o", "FALSE"}));

  // A narrower table keeps its shape: the reserved rows fill only its columns.
  script_.tables["__OUTPUTS"].fill = [](WPDiscoveryCursor* t) {
    fillRows(t, {"Name", "Type"}, {});
    return true;
  };
  table = discover(node, "__OUTPUTS", &failed);
  EXPECT_FALSE(failed);
  // The type gives no rows of its own now, so the first reserved row is row 0, cut to the two
  // columns there are.
  EXPECT_EQ(table.rows.size(), 7u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"__ERRORMSG", "STRING"}));
}

TEST_F(DiscoveryJobTest, ReusableTypesOfferTheReuseMaximumInput) {
  // Each round uses a new node, so no object kept from the round before is in play.
  for (bool reusable : {false, true}) {
    SCOPED_TRACE(reusable);
    script_.reusable = reusable;
    script_.tables["__INPUTS"] = {1, true, standardRows({{"A", "STRING", "a", "FALSE"}})};
    WEJobNodeImpl* node = addNode(kScriptedType, nullptr);
    const Table table = discover(node, "__INPUTS");
    Rows expected = {{"A", "STRING", "a", "FALSE"}};
    // The extra row comes from the node and stands after the type's own inputs.
    if (reusable) {
      expected.push_back({"__MAX_REUSE", "STRING", "Reuse maximum (-1: unlimited  0: never, >0: count)", "FALSE"});
    }
    EXPECT_EQ(table.rows, expected);
  }
  // The built-in kinds are never reusable.
  WEJobNodeImpl* fork = addNode("FORKLOOP", "L");
  // The list is exact, so it also proves that no row for the reuse maximum was added.
  EXPECT_EQ(discover(fork, "__INPUTS").rows,
            (Rows{{"BRANCH_COUNT", "STRING", "Number of branches to create", "FALSE"}}));
}

TEST_F(DiscoveryJobTest, AFailedLineageFillStillHasItsColumns) {
  // The null makes an empty function: the open succeeds and only the fill fails.
  script_.tables["__LINEAGE"] = {1, true, nullptr};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  bool failed = false;
  const Table table = discover(node, "__LINEAGE", &failed);
  EXPECT_TRUE(failed);
  EXPECT_THAT(table.columns, ElementsAre("Lineage type", "Param 1", "Param 2", "Param 3", "Param 4", "Param 5"));
  EXPECT_TRUE(table.rows.empty());
}

TEST_F(DiscoveryJobTest, RequirementsComeFromTheCurrentObject) {
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  WECallCtx none;
  // Requirements belong to an opened object, so a caller must have had a successful
  // initDiscovery() first. Without one the answer is null but not an error.
  EXPECT_EQ(node->getRequirements(&none), nullptr);
  EXPECT_EQ(none.errorFlag, 0);  // nothing open: nothing to report

  script_.tables["__INPUTS"] = {1, true, standardRows({})};
  WECallCtx ctx;
  ASSERT_EQ(node->initDiscovery(&ctx, KobString("__INPUTS")), 1);
  WECursor* cursor = node->getRequirements(&ctx);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(readAll(cursor).rows, (Rows{{"R", "INPUT", "STRING", "a requirement"}}));
  cursor->release();

  script_.requirementsOk = false;
  // Here null does mean a failure, unlike above. The context is what tells the two apart.
  EXPECT_EQ(node->getRequirements(&ctx), nullptr);
  EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("scripted failure"));
}

// ---- Input resolution

TEST_F(DiscoveryJobTest, TheObjectSeesDefaultsMappingsResourcesAndJobInputs) {
  WECallCtx ctx;
  // A job input is not one of the node's inputs: it reaches the plugin through getJobInput() and
  // must not show up among the rows counted below.
  ASSERT_TRUE(job->setJobInput(&ctx, KobString("JI"), KobString("job input")));
  WEResource* resource = job->addResource(&ctx, KobString("FILE"), KobString("R1"));
  ASSERT_NE(resource, nullptr);
  ASSERT_TRUE(resource->setContent(&ctx, KobString("resource content")));
  WEExec* exec = job->getExec(&ctx);
  ASSERT_NE(exec, nullptr);
  // Gives the mapping of A a value to find. No variable NOPE exists, which is what leaves the
  // other mapping without a value.
  ASSERT_TRUE(exec->setJobVariable(&ctx, KobString("V"), KobString("from V"), WE_VAR_STRING));

  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  // The order of these defaults is the order in which the plugin sees its inputs; mappings are
  // applied afterwards.
  defaultText(node, "FIRST", WE_VAR_STRING, "1");
  defaultTable(node, "A", "COL", "cell");
  // A resource default holds the name of the resource, while the plugin is to see its content.
  defaultText(node, "RES", WE_VAR_RESOURCE, "R1");
  defaultText(node, "MISSING", WE_VAR_RESOURCE, "NO_SUCH_RESOURCE");
  defaultText(node, "RAW", WE_VAR_STRINGNORESOLVE, "%%X%%");
  mapping(node, "A", WE_VAR_STRING, "V");              // replaces the table in its place
  mapping(node, "UNRESOLVED", WE_VAR_STRING, "NOPE");  // no value: not an input
  // No node X is in this job, so there are no rows to map. The column mapping alone must be enough
  // for a work table that shows the plugin the coming columns.
  WEJobNodeMapping* tableMapping = mapping(node, "T", WE_VAR_TABLE, "X.OUT");
  ASSERT_TRUE(tableMapping->addColumnMapping(&ctx, KobString("S1"), KobString("T1")));

  Table inputs;
  std::string jobInput;
  std::string inlineTable;
  KobString mappedTable;
  std::vector<std::string> mappedColumns;
  std::string typeSeen;
  // Captures by reference, as everything has to be copied out during the fill. The work tables can
  // no longer be opened once discover() has returned.
  script_.onFill = [&](WPDiscoveryNode* seen) {
    inputs = readAll(seen->getInputsCursor());
    jobInput = seen->getJobInput(KobString("JI")).str();
    typeSeen = seen->getType().str();
    // The type is optional; a caller that does not need it passes null.
    mappedTable = seen->getInput(KobString("T"), nullptr);
    WECursor* table = seen->openWorkTableCursor(mappedTable);
    // If the table cannot be opened, mappedColumns stays empty and the check further down reports
    // it.
    if (table) {
      mappedColumns = readAll(table).columns;
      table->release();
    }
  };
  script_.tables["__INPUTS"] = {1, true, standardRows({})};
  discover(node, "__INPUTS");

  // Five defaults, of which A is only overwritten, plus T from its mapping: six. UNRESOLVED is not
  // counted.
  ASSERT_EQ(inputs.rows.size(), 6u);
  EXPECT_EQ(inputs.rows[0], (std::vector<std::string>{"FIRST", "1", "STRING"}));
  // The mapping wins over the default, in value and in type, but A keeps the second place it got
  // from the default.
  EXPECT_EQ(inputs.rows[1], (std::vector<std::string>{"A", "from V", "STRING"}));
  // The plugin sees a plain string: that the text came from a resource is no longer visible in the
  // type.
  EXPECT_EQ(inputs.rows[2], (std::vector<std::string>{"RES", "resource content", "STRING"}));
  // A resource that does not exist leaves the input in the list. The cursor shows it as an empty
  // text, though the stored value is null, as the lookup in the node's own inputs below proves.
  EXPECT_EQ(inputs.rows[3], (std::vector<std::string>{"MISSING", "", "STRING"}));
  EXPECT_EQ(inputs.rows[4], (std::vector<std::string>{"RAW", "%%X%%", "STRINGNORESOLVE"}));
  EXPECT_EQ(inputs.rows[5][0], "T");
  EXPECT_EQ(inputs.rows[5][2], "TABLE");
  EXPECT_TRUE(node->discoveryNode.inputs.find(KobString("MISSING"))->value.isNull());
  EXPECT_EQ(jobInput, "job input");
  EXPECT_EQ(typeSeen, kScriptedType);
  EXPECT_THAT(mappedColumns, ElementsAre("T1"));

  // The work tables made for the call are gone after it.
  EXPECT_TRUE(node->temporaryTables.empty());
  // The name is still at hand after the call but leads nowhere, so a plugin must not keep it for
  // later.
  EXPECT_EQ(node->discoveryNode.openWorkTableCursor(mappedTable), nullptr);
}

TEST_F(DiscoveryJobTest, AnInlineTableIsAWorkTableForTheLengthOfTheCall) {
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  defaultTable(node, "TBL", "COL", "cell");
  KobString tableName;
  Rows seenRows;
  script_.onFill = [&](WPDiscoveryNode* seen) {
    int type = -1;
    // For a table input the value is not the data but the name of a work table that holds it.
    tableName = seen->getInput(KobString("TBL"), &type);
    EXPECT_EQ(type, WE_VAR_TABLE);
    WECursor* table = seen->openWorkTableCursor(tableName);
    // Inside a lambda this leaves just the lambda. seenRows then stays empty, and the comparison
    // after the call fails as well.
    ASSERT_NE(table, nullptr) << seen->getErrorText().str();
    seenRows = readAll(table).rows;
    table->release();
  };
  script_.tables["__INPUTS"] = {1, true, standardRows({})};
  discover(node, "__INPUTS");
  EXPECT_EQ(seenRows, (Rows{{"cell"}}));
  // The default itself remains with the node; only the work table made from it is gone.
  EXPECT_EQ(node->discoveryNode.openWorkTableCursor(tableName), nullptr);
}

// ---- The node bean document

TEST_F(DiscoveryJobTest, AForkNodeBeanMatchesTheFixture) {
  WEJobNodeImpl* fork = addNode("FORK", "F");
  WEJobNodeImpl* next = addNode("FORK", "NEXT");
  link(fork, next);
  // Holds all five characters that XML needs escaped, so the fixture fixes the form of each of
  // them.
  defaultText(fork, "CONTEXT_COUNT", WE_VAR_STRING, "a<b&'c\"d>");
  defaultTable(fork, "LOOSE", "C<1", "x&y");
  // A default that is a table reference is not written to the document.
  defaultText(fork, "SKIPPED", WE_VAR_TABLEREF, "ref");
  WECallCtx ctx;
  WEJobNodeMapping* m = mapping(fork, "IN", WE_VAR_TABLE, "NEXT.OUT");
  ASSERT_TRUE(m->addColumnMapping(&ctx, KobString("s"), KobString("t")));
  // One property with two values, at index 0 and 1, and special characters in both the name and a
  // value.
  Property* property = fork->getPropertySet(&ctx)->add(KobString("p<1"));
  ASSERT_NE(property, nullptr);
  ASSERT_TRUE(property->setValue(KobString("v&1"), 0));
  ASSERT_TRUE(property->setValue(KobString("v2"), 1));

  const std::string document = bean(fork);
  // Binary mode keeps line ends as they are in the file, since the two texts are compared byte for
  // byte.
  std::ifstream in(std::string(KOWF_TEST_DATA) + "/bean/node_fork.xml", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(document, expected);

  // The comparison only proves that the text is the expected one; parsing it proves that the
  // expected text is well-formed XML.
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
}

TEST_F(DiscoveryJobTest, ATypeOfferingOnlyInputs) {
  // Every other table id is missing from the script, so the node gets a 2 for each and has to
  // decide section by section what to write.
  script_.tables["__INPUTS"] = {1, true, standardRows({{"A", "STRING", "a", "FALSE"}})};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  const std::string document = bean(node);
  EXPECT_THAT(document, StartsWith("<?xml version='1.0' encoding='UTF-8'?><beans "));
  EXPECT_THAT(document, HasSubstr("<bean id='Node' factory-bean='NodeFactoryBean' factory-method='createInstance'>"
                                  "<property name='type' value='WORKTABLEAPPENDER'/><property name='id' value='N'/>"
                                  "<property name='requirements'><list>"));
  EXPECT_THAT(document, HasSubstr("<property name='inputs'><list><bean factory-bean='NodeInputFactoryBean' "
                                  "factory-method='createInstance'><constructor-arg index='0'><value>STRING</value>"
                                  "</constructor-arg><property name='name' value='A'/><property name='description' "
                                  "value='a'/><property name='needsEncoding' value='FALSE'/></bean></list>"
                                  "</property>"));
  // Sections that are not offered are left out altogether, with neither an empty list nor an
  // error.
  EXPECT_THAT(document, Not(HasSubstr("'mappings'")));
  EXPECT_THAT(document, Not(HasSubstr("'slots'")));
  EXPECT_THAT(document, Not(HasSubstr("'events'")));
  // The outputs are described all the same: the reserved ones, beside the type's failure.
  EXPECT_THAT(document, HasSubstr("<property name='outputsError' value='scripted failure of __OUTPUTS'/>"
                                  "<property name='outputs'><list>"));
  // The properties are the node's own and not the type's, so their list is written even when it is
  // empty. It is the last section of the node.
  EXPECT_THAT(document, HasSubstr("<property name='properties'><list></list></property></bean></beans>"));
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
}

TEST_F(DiscoveryJobTest, MetricsLooseDefaultsAndNestedTables) {
  script_.tables["__INPUTS"] = {
      1, true, standardRows({{"TBL", "TABLE", "a table", "FALSE"}, {"PLAIN", "ST<R", "escaped kind", "FALSE"}})};
  // Asked for once for each input of type TABLE, with the input's name as a parameter. Its rows
  // are the names of that table's columns, one of them with a character to escape.
  script_.tables["__INPUTS_TABLE"] = {1, true, [](WPDiscoveryCursor* t) {
                                        fillRows(t, {"Column Name"}, {{"C1"}, {"C&2"}});
                                        return true;
                                      }};
  // The type names an output like a reserved one, to see that the bean treats it by its name and
  // keeps the type's description.
  script_.tables["__OUTPUTS"] = {1, true, standardRows({{"__ERRORMSG", "STRING", "mine", "FALSE"}})};
  script_.tables["EXPCLASSES"] = {1, true, [](WPDiscoveryCursor* t) {
                                    fillRows(t, {"Name", "Description"}, {{"Math", "maths"}});
                                    return true;
                                  }};
  // The headings are unlike those of the other tables, and still "abs" comes out as the function's
  // name: the cells are taken by their position.
  script_.tables["EXPFUNCS"] = {1, true, [](WPDiscoveryCursor* t) {
                                  fillRows(t, {"n", "d", "r", "p", "min", "max"}, {{"abs", "d", "INT", "x", "1", "1"}});
                                  return true;
                                }};
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  // PLAIN is an input of the type, so this value belongs in that input's bean. The three LOOSE
  // defaults below match no input or output.
  defaultText(node, "PLAIN", WE_VAR_STRING, "given");
  defaultText(node, "LOOSE_TEXT", WE_VAR_STRING, "lt");
  defaultTable(node, "LOOSE_TABLE", "C", "v");
  defaultText(node, "LOOSE_REF", WE_VAR_TABLEREF, "not listed");
  const std::string document = bean(node);

  // A plugin's own output of a reserved name is a metric too.
  EXPECT_THAT(document, HasSubstr("<property name='name' value='__ERRORMSG'/><property name='isMetric' value='true'/>"
                                  "<property name='description' value='mine'/>"));
  // A table row is described by its column table; a given value stands in for the rest.
  EXPECT_THAT(document, HasSubstr("<property name='defaultValue'><bean factory-bean='TableFactoryBean' "
                                  "factory-method='createInstance'><constructor-arg index='0'><value>TBL</value>"
                                  "</constructor-arg><constructor-arg index='1'><list><value>C1</value>"
                                  "<value>C&amp;2</value></list></constructor-arg><constructor-arg index='2'><list>"
                                  "</list></constructor-arg></bean></property>"));
  // The kind of an input is free text from the plugin and must be escaped like any other value.
  EXPECT_THAT(document, HasSubstr("<value>ST&lt;R</value></constructor-arg><property name='name' value='PLAIN'/>"
                                  "<property name='description' value='escaped kind'/><property name='needsEncoding' "
                                  "value='FALSE'/><property name='defaultValue' value='given'/><property "
                                  "name='nullMacro' value='false'/></bean>"));
  // PLAIN is not a table and so causes no parameter. The inputs are dealt with before the
  // expression classes, and a class name is set before its functions are asked for.
  EXPECT_THAT(script_.parameters, ElementsAre("TABLE=TBL", "CLASSNAME=Math"));
  // Functions nest in their class.
  EXPECT_THAT(document, HasSubstr("<property name='name' value='Math'/><property name='description' value='maths'/>"
                                  "<property name='expressionFunctions'><list><bean factory-bean="
                                  "'ExprFunctionFactoryBean' factory-method='createInstance'><property name='name' "
                                  "value='abs'/>"));
  // Defaults of no input or output: texts and tables only.
  EXPECT_THAT(document, HasSubstr("<property name='looseDefaults'><list><bean factory-bean='DefaultValueFactoryBean' "
                                  "factory-method='createInstance'><constructor-arg index='0'><value>STRING</value>"
                                  "</constructor-arg><property name='name' value='LOOSE_TEXT'/><property "
                                  "name='defaultValue' value='lt'/><property name='nullMacro' value='false'/></bean>"
                                  "<bean factory-bean='DefaultValueFactoryBean' factory-method='createInstance'>"
                                  "<constructor-arg index='0'><value>TABLE</value></constructor-arg>"));
  // A default that is a table reference is dropped without a word in the document.
  EXPECT_THAT(document, Not(HasSubstr("LOOSE_REF")));
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
}

TEST_F(DiscoveryJobTest, OutputSlotsNameTheLinkedNodeAndMustBeNumbers) {
  // linked is the rest of the slot's bean, up to its end tag, so a missing id is checked as
  // strictly as a present one.
  struct Case {
    const char* slot;
    bool ok;
    const char* linked;
  };
  // The slot is written just as the plugin gave it but read as a number: " 1 " keeps its blanks
  // and still finds link 1. With two links, 7 has no node and gets no id, and an empty slot
  // likewise. Only a text that is no number, "x1", makes the whole document fail.
  const Case cases[] = {
      {" 1 ", true,
       "<property name='slot' value=' 1 '/><property name='label' value='L'/><property name='id' "
       "value='SECOND'/></bean>"},
      {"0", true,
       "<property name='slot' value='0'/><property name='label' value='L'/><property name='id' "
       "value='FIRST'/></bean>"},
      {"7", true, "<property name='slot' value='7'/><property name='label' value='L'/></bean>"},
      {"", true, "<property name='slot' value=''/><property name='label' value='L'/></bean>"},
      {"x1", false, nullptr},
  };
  WEJobNodeImpl* node = addNode(kScriptedType, "N");
  // The order of linking gives the slot numbers: FIRST is 0 and SECOND is 1.
  link(node, addNode("FORK", "FIRST"));
  link(node, addNode("FORK", "SECOND"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // The lambda below takes its own copy of this string.
    const std::string slot = c.slot;
    // Replaces the entry for each case while the node stays the same; an object it kept sees the
    // new rows at its next fill.
    script_.tables["__OUTPUT_SLOTS"] = {1, true, [slot](WPDiscoveryCursor* t) {
                                          fillRows(t, {"Slot number", "Label"}, {{slot, "L"}});
                                          return true;
                                        }};
    WECallCtx ctx;
    // Starts with a text, so the null checked in the failing case must have been set by the call.
    KobString out("stale");
    EXPECT_EQ(node->discoverNode(&ctx, out), c.ok);
    if (c.ok) {
      EXPECT_THAT(out.str(), HasSubstr(std::string("<property name='slots'><list><bean factory-bean="
                                                   "'NodeOutputSlotFactoryBean' factory-method='createInstance'>") +
                                       c.linked + "</list></property>"));
    } else {
      EXPECT_EQ(messageNumber(ctx), "29");
      EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("(node discovery id)"));
      // The failure comes in the middle of the document, and the caller must not be left with the
      // first part of it.
      EXPECT_TRUE(out.isNull());
    }
  }
}

TEST_F(DiscoveryJobTest, TheBeanWaitsForNoEditAndNoRun) {
  WEJobNodeImpl* node = addNode("FORK", "F");
  WECallCtx token;
  // The edit is held under one context and the bean asked for with another. All this is one
  // thread, so a call that waited for the edit to end would never return.
  ASSERT_TRUE(job->beginEdit(&token));
  WECallCtx ctx;
  KobString out;
  EXPECT_FALSE(node->discoverNode(&ctx, out));
  EXPECT_EQ(messageNumber(ctx), "1624");
  job->endEdit();
  // The same node and context work as soon as the edit is over, so the refusal leaves nothing
  // behind.
  EXPECT_TRUE(node->discoverNode(&ctx, out)) << ctx.getErrorText().str();
}

TEST_F(DiscoveryJobTest, ANodeTypeBeanDescribesTheTypeItself) {
  // A type that keeps its registered discovery, so the description checked here is not scripted.
  NodeTypeInfo* info = job->engine->getRegistrar().findNodeType(KobString("EVENTSINK"));
  ASSERT_NE(info, nullptr);
  WEJobNodeImpl* scratch = addNode("EVENTSINK", "SCRATCH");
  WECallCtx ctx;
  KobString out("");
  // Given a type entry, the call describes that type: the text begins with the bean itself,
  // without the XML header and the outer element that discoverNode() writes, and has no node id.
  ASSERT_TRUE(scratch->discoverNode_IN(out, &ctx, info)) << ctx.getErrorText().str();
  EXPECT_THAT(out.str(), StartsWith("<bean factory-bean='NodeFactoryBean' factory-method='createInstance'>"
                                    "<property name='type' value='EVENTSINK'/><property name='description' "
                                    "value='Event sink'/><property name='hasExec' value='false'/><property "
                                    "name='hasDisc' value='true'/><property name='dynDisc' value='false'/>"
                                    "<property name='inputs'><list>"));
  // Requirements are left out for a type, although slots and inputs are described as for a node.
  EXPECT_THAT(out.str(), Not(HasSubstr("'requirements'")));
  EXPECT_THAT(out.str(), HasSubstr("<property name='slots'>"));

  // A type without discovery is its properties alone.
  info->haveDiscovery = false;
  KobString bare("");
  ASSERT_TRUE(scratch->discoverNode_IN(bare, &ctx, info));
  EXPECT_THAT(bare.str(), HasSubstr("<property name='dynDisc' value='false'/></bean>"));
  EXPECT_THAT(bare.str(), Not(HasSubstr("'properties'")));
  // The entry belongs to the registrar and not to this test, so the flag is put back.
  info->haveDiscovery = true;
}

}  // namespace
