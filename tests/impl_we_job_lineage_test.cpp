// The job's lineage cursor and lineage export, over node types whose discovery offers a
// "__LINEAGE" table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kovault/testing.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_discovery.h>

#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "pluginregister.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A compiled-in type made to offer a lineage table: one row per "|"-separated part of the
// node's input ROWS, cells separated by ","; FAIL as ROWS makes the fill fail.
constexpr const char* kLineageType = "WORKTABLEAPPENDER";

// Empty parts are kept: ",empty" split at "," gives "" and "empty", and an empty text gives one
// empty part. That lets a row leave its lineage type blank and still fill the cells after it.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Stands in for a node type's own discovery. The node is remembered in open and read later in
// fillTable, so open has to come first. Objects come from makeLineageDiscovery with new and delete
// themselves in release.
class LineageDiscovery final : public WPDiscovery {
 public:
  KobString getErrorText() override { return KobString("the lineage fixture was told to fail"); }
  int open(WPDiscoveryNode* n, const KobString& id, bool* handled) override {
    node = n;
    // Other table ids get a different answer, so the fixture offers rows for "__LINEAGE" alone.
    if (id.compare("__LINEAGE", true) != 0) return 2;
    *handled = false;
    return 1;
  }
  void reset() override {}
  bool getRequirements(WPDiscoveryCursor*) override { return true; }
  void setParameter(const KobString&, const KobString&) override {}
  // Builds the table from the node's ROWS text as it stands when the fill runs. "FILE,/x|DATA,a,b"
  // becomes two rows, the first with cells 0 and 1 set and the other four left untouched.
  bool fillTable(WPDiscoveryCursor* table) override {
    const std::string rows = node->getInput(KobString("ROWS"), nullptr).str();
    // Returning before any column is added makes the job turn to getErrorText, whose "told to
    // fail" the failure test looks for.
    if (rows == "FAIL") return false;
    for (const char* column : {"Lineage type", "Param 1", "Param 2", "Param 3", "Param 4", "Param 5"}) {
      table->addColumn(KobString(column));
    }
    // This check follows the columns because split would turn an empty text into one blank row. A
    // node with empty ROWS thus offers six columns and no rows.
    if (rows.empty()) return true;
    for (const std::string& line : split(rows, '|')) {
      const int row = table->addRow();
      const std::vector<std::string> cells = split(line, ',');
      for (size_t i = 0; i < cells.size(); ++i) table->setCell(static_cast<int>(i), row, KobString(cells[i]));
    }
    return true;
  }
  void release() override { delete this; }
  void setObject(const KobString&, void*) override {}
  bool isReusable() override { return false; }

 private:
  WPDiscoveryNode* node = nullptr;
};

WPDiscovery* makeLineageDiscovery() { return new LineageDiscovery(); }

// Records each link operation as "OP(args)" and answers like the platform's analysis.
std::vector<std::string>* calls = nullptr;

// Replaces the platform's manager during an export. The link operations write down their arguments
// in the order received, so a reordering by the job shows in the text. The global calls must point
// at a live vector as long as this manager is in use, since it is used unchecked.
class RecordingManager final : public KoResourceManager {
 public:
  explicit RecordingManager(KoResourceManager* platform) : real(platform) {}
  LineageObject* findObject(LineageObjectFactory*, const KobString& type, const KobString& path, const KobString&,
                            const KobString&, const KobString&) override {
    calls->push_back("findObject(" + type.str() + "," + path.str() + ")");
    // Null tells the job that no object was found, and the export still has to succeed and list
    // the job itself.
    return nullptr;
  }
  bool splitPath(const KobString& path, KobString& folder, KobString& name) override {
    // Passed on to the platform because the exported job line needs a real split, such as
    // "/jobs/a.kjf" into "/jobs" and "a.kjf".
    return real->splitPath(path, folder, name);
  }
  bool linkFileLineage(const KobString& p, LineageObjectFactory*, LineageGraph*) override {
    return record("FILE", {p});
  }
  bool linkProfileLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b,
                          const KobString& c) override {
    return record("PROFILE", {a, b, c});
  }
  bool linkRuleLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b, const KobString& c,
                       const KobString& d) override {
    return record("RULE", {a, b, c, d});
  }
  bool linkTableLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b,
                        const KobString& c, const KobString& d, const KobString& e) override {
    return record("TABLE", {a, b, c, d, e});
  }
  bool linkDataLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b) override {
    return record("DATA", {a, b});
  }
  bool linkMonitorLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b,
                          const KobString& c, const KobString& d) override {
    return record("MONITOR", {a, b, c, d});
  }
  bool linkQmvJobLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b,
                         const KobString& c, const KobString& d, const KobString& e) override {
    return record("QMVJOB", {a, b, c, d, e});
  }
  bool linkZelFileLineage(LineageObjectFactory*, LineageGraph*, const KobString& a, const KobString& b,
                          const KobString& c, const KobString& d, const KobString& e) override {
    return record("ZELFILE", {a, b, c, d, e});
  }
  void release() override {
    // The wrapper owns the platform's manager, so both go with one release.
    real->release();
    delete this;
  }

 private:
  bool record(const char* op, std::initializer_list<KobString> args) {
    std::string text = std::string(op) + "(";
    // The comma is left out while the text still ends in the opening bracket, so x, z, y becomes
    // "PROFILE(x,z,y)".
    for (const KobString& arg : args) text += (text.back() == '(' ? "" : ",") + arg.str();
    calls->push_back(text + ")");
    return true;
  }
  KoResourceManager* real;  // the platform's own, for splitPath
};

class RecordingProvider final : public KovaultProvider {
 public:
  KoResourceManager* createKoResourceManager() override {
    // The qualified call reaches the base class; an unqualified one would call this override again
    // without end.
    return new RecordingManager(KovaultProvider::createKoResourceManager());
  }
};

class LineageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing, and removing, the
    // same folder.
    folder = std::filesystem::temp_directory_path() / ("kowf_lineage_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Points the plugin path at the new, empty folder before the engine registers its plugins.
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(folder.string()));
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error("");
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
    // The type is looked up after registerPlugins, then its entry is changed in place so that its
    // nodes get the fixture's discovery.
    NodeTypeInfo* info = engine->getRegistrar().findNodeType(KobString(kLineageType));
    ASSERT_NE(info, nullptr);
    info->createDiscovery = &makeLineageDiscovery;
    info->haveDiscovery = true;
    job = static_cast<WEJobImpl*>(engine->createJob());
    // The job holds its own reference to the engine, so the creator's can go here. Releasing
    // before the job is checked also covers a failed createJob.
    engine->release();
    ASSERT_NE(job, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so job may still be
    // null.
    if (job) job->release();
    std::filesystem::remove_all(folder);
    kobGetConfigOptions("")->clear();
  }

  // Null rows leaves the node without a ROWS value, while "" stores an empty one. A failed
  // assertion ends this helper but not the calling test.
  void addNode(const char* type, const char* name, const char* rows) {
    WECallCtx ctx;
    WEJobNode* node = job->addNode(&ctx, KobString(type), KobString(name));
    ASSERT_NE(node, nullptr) << ctx.getErrorText().str();
    if (!rows) return;
    WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString("ROWS"));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->setValue(&ctx, KobString(rows), 0, 0));
  }

  // Joins the six cells of a row with commas, so a short row shows its blanks: "FILE,/in.csv"
  // comes back as "FILE,/in.csv,,,,". An empty result can mean no rows or no cursor, which is why
  // callers also check ok.
  std::vector<std::string> cursorRows(WECallCtx& ctx, bool* ok) {
    WECursor* cursor = nullptr;
    *ok = job->getLineageCursor(&ctx, &cursor);
    std::vector<std::string> out;
    if (!cursor) return out;
    // EXPECT is needed here, as GoogleTest's ASSERT macros work only in functions returning void.
    EXPECT_EQ(cursor->getColumnCount(), 6);
    EXPECT_EQ(cursor->getColumnName(0).str(), "Lineage type");
    EXPECT_EQ(cursor->getColumnName(5).str(), "Param 5");
    while (cursor->next() == 1) {
      std::string row = cursor->getValue(0).str();
      for (int i = 1; i < 6; ++i) row += "," + cursor->getValue(i).str();
      out.push_back(row);
    }
    cursor->release();
    return out;
  }

  std::filesystem::path folder;
  WEJobImpl* job = nullptr;
};

TEST_F(LineageTest, RowsOfEveryTypeReachTheirLinkOperationInTheirOrder) {
  addNode(kLineageType, "A",
          "FILE,/in.csv|PROFILE,x,y,z|RULE,r1,r2,r3,r4|TABLE,t1,t2,t3,t4,t5|DATA,a,b|MONITOR,m1,m2,m3,m4");
  // A type without a lineage table and an unknown type sit between the two lineage nodes: neither
  // may add rows or stop the walk before B.
  addNode("FORK", "NO_TABLE", nullptr);
  addNode("NOSUCHTYPE", "UNKNOWN", nullptr);
  addNode(kLineageType, "B", "SOURCE,/src.txt|QMVJOB,q1,q2,q3,q4,q5|ZELFILE,z1,z2,z3,z4,z5|OTHER,skipped|,empty");

  WECallCtx ctx;
  bool ok = false;
  // The cursor passes on all eleven rows, including the type "OTHER" and the blank type, which the
  // export below leaves out.
  EXPECT_THAT(cursorRows(ctx, &ok),
              ElementsAre("FILE,/in.csv,,,,", "PROFILE,x,y,z,,", "RULE,r1,r2,r3,r4,", "TABLE,t1,t2,t3,t4,t5",
                          "DATA,a,b,,,", "MONITOR,m1,m2,m3,m4,", "SOURCE,/src.txt,,,,", "QMVJOB,q1,q2,q3,q4,q5",
                          "ZELFILE,z1,z2,z3,z4,z5", "OTHER,skipped,,,,", ",empty,,,,"));
  EXPECT_TRUE(ok) << ctx.getErrorText().str();

  std::vector<std::string> recorded;
  // The vector must be in place before the provider, because the first recorded call writes
  // through the pointer.
  calls = &recorded;
  RecordingProvider provider;
  KovaultProvider* previous = kovaultSetProvider(&provider);
  KobString text;
  // EXPECT rather than ASSERT, so a failed export still reaches the lines that put the old
  // provider back before the local one goes out of scope.
  EXPECT_TRUE(job->exportLineage(&ctx, KobString("/jobs/a.kjf"), text)) << ctx.getErrorText().str();
  kovaultSetProvider(previous);
  calls = nullptr;
  // Eleven rows give nine link calls. PROFILE and RULE swap their second and third parameters, so
  // x,y,z arrives as x,z,y, and SOURCE goes through the file operation. The job's own object is
  // looked up last.
  EXPECT_THAT(recorded, ElementsAre("FILE(/in.csv)", "PROFILE(x,z,y)", "RULE(r1,r3,r2,r4)", "TABLE(t1,t2,t3,t4,t5)",
                                    "DATA(a,b)", "MONITOR(m1,m2,m3,m4)", "FILE(/src.txt)", "QMVJOB(q1,q2,q3,q4,q5)",
                                    "ZELFILE(z1,z2,z3,z4,z5)", "findObject(,/jobs/a.kjf)"));
  // The recording manager adds nothing to the graph: the job's object alone.
  EXPECT_EQ(text.str(), "lineage\t1\nobject\t1\tJOB\t/jobs/a.kjf\t/jobs\ta.kjf\n");
}

TEST_F(LineageTest, TheExportNamesWhatTheJobUses) {
  // The same file appears twice, yet it gets one object, number 2, and one link. "OTHER" in node B
  // gets neither.
  addNode(kLineageType, "A", "FILE,/data/in.csv|TABLE,ORDERS,db|FILE,/data/in.csv");
  addNode(kLineageType, "B", "DATA,source,target|OTHER,x");
  WECallCtx ctx;
  KobString text;
  ASSERT_TRUE(job->exportLineage(&ctx, KobString("/jobs/daily.kjf"), text)) << ctx.getErrorText().str();
  EXPECT_EQ(text.str(),
            "lineage\t1\n"
            "object\t1\tJOB\t/jobs/daily.kjf\t/jobs\tdaily.kjf\n"
            "object\t2\tFILE\t/data/in.csv\n"
            "object\t3\tTABLE\tORDERS\tdb\n"
            "object\t4\tDATA\tsource\ttarget\n"
            "link\t1\t2\tuses\n"
            "link\t1\t3\tuses\n"
            "link\t1\t4\tuses\n");
}

TEST_F(LineageTest, AJobWithoutLineageGivesTheColumnsAndTheJobAlone) {
  addNode("FORK", "F", nullptr);
  addNode(kLineageType, "EMPTY", "");
  WECallCtx ctx;
  bool ok = false;
  // The column checks inside cursorRows also run here if a cursor is given, so an empty job still
  // has to show the six columns.
  EXPECT_TRUE(cursorRows(ctx, &ok).empty());
  EXPECT_TRUE(ok);
  KobString text;
  ASSERT_TRUE(job->exportLineage(&ctx, KobString("a.kjf"), text));
  // A path without a folder leaves that field empty, hence the two tabs in a row.
  EXPECT_EQ(text.str(), "lineage\t1\nobject\t1\tJOB\ta.kjf\t\ta.kjf\n");
}

TEST_F(LineageTest, FailuresGiveNoCursorAndNoText) {
  // A good node comes first, so the failure arrives after a row could already have been collected.
  addNode(kLineageType, "A", "FILE,/x");
  addNode(kLineageType, "BROKEN", "FAIL");
  WECallCtx ctx;
  // Starts as a non-null value that is never followed, so the check below proves the call itself
  // set the pointer to null.
  WECursor* cursor = reinterpret_cast<WECursor*>(1);
  EXPECT_FALSE(job->getLineageCursor(&ctx, &cursor));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_THAT(ctx.getErrorText().str(), HasSubstr("told to fail"));
  KobString text("unset");
  WECallCtx export_;
  EXPECT_FALSE(job->exportLineage(&export_, KobString("/a"), text));
  EXPECT_THAT(export_.getErrorText().str(), HasSubstr("told to fail"));

  // Under another holder of the token the export is refused at once.
  WECallCtx busy;
  ASSERT_TRUE(job->beginEdit(&busy));
  // The call passes the very context that took the token and is still refused: holding the token
  // gives no right to enter again.
  EXPECT_FALSE(job->exportLineage(&busy, KobString("/a"), text));
  EXPECT_EQ(messageNumber(busy.getErrorText()), 1624);
  job->endEdit();
}

}  // namespace
