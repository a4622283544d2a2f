// The step engine reading data-flow documents, and its replacement by tests.
#include <gtest/gtest.h>

#include <kocore.h>
#include <kostage.h>
#include <kostage/testing.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Read in binary so that the bytes, Latin-1 ones among them, reach the engine unconverted. A
// fixture that cannot be opened gives empty text here and shows up only as a failed load.
KobString readFixture(const std::string& name) {
  std::ifstream in(std::string(KOWF_TEST_DATA) + "/kostage/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return KobString(text.str());
}

// Releases the engine also when an ASSERT leaves the test early. The null check matters because a
// replaced factory may return no engine.
struct Engine {
  StepEngine* engine = createStepEngine(0);
  ~Engine() {
    if (engine) engine->release();
  }
};

// Declared after Engine in the tests, so the job is released before the engine that made it.
struct Job {
  DataJob* job;
  ~Job() {
    if (job) job->release();
  }
};

// Takes the row first, while getCell takes the column first; the swap happens in the call below.
std::vector<std::string> rowOf(DataJobTable* table, int row, int columns) {
  std::vector<std::string> cells;
  cells.reserve(static_cast<size_t>(columns));
  for (int column = 0; column < columns; ++column) cells.push_back(table->getCell(column, row).str());
  return cells;
}

TEST(KostageStepEngine, ReadsLegacyDataJob) {
  Engine e;
  ASSERT_NE(e.engine, nullptr);
  EXPECT_TRUE(e.engine->initialize());
  KobString error;
  Job j{e.engine->loadJob(readFixture("legacy_datajob.xml"), error, 0)};
  ASSERT_NE(j.job, nullptr) << error.str();

  // The first <properties> only; the nameless property is skipped; Latin-1 comes out UTF-8.
  DataJobProperties* properties = j.job->getProperties();
  ASSERT_NE(properties, nullptr);
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  // The second pass shows that rewind starts the list over. Since seen is cleared each time, the
  // checks below judge that second reading alone.
  for (int pass = 0; pass < 2; ++pass) {
    properties->rewind();
    seen.clear();
    KobString name;
    std::vector<KobString> values;
    while (properties->next(name, values)) {
      std::vector<std::string> texts;
      texts.reserve(values.size());
      for (const KobString& value : values) texts.push_back(value.str());
      seen.emplace_back(name.str(), texts);
    }
  }
  using Values = std::vector<std::string>;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "AUTHOR");
  EXPECT_EQ(seen[0].second, Values{"Ren\xC3\xA9 & co"});
  EXPECT_EQ(seen[1].first, "PATHS");
  // One property may hold several values: their order is kept, an empty one still counts, and
  // surrounding blanks are not trimmed.
  EXPECT_EQ(seen[1].second, (Values{"/in", "", "  /out  "}));
  EXPECT_EQ(seen[2].first, "CDATA");
  EXPECT_EQ(seen[2].second, Values{"a<b"});

  // Tables anywhere in the document; the first of each name.
  DataJobTable* inputs = j.job->getTable(KobString("WFINPUTS"));
  ASSERT_NE(inputs, nullptr);
  ASSERT_EQ(inputs->getRowCount(), 2);
  EXPECT_EQ(rowOf(inputs, 0, 2), (Values{"CUSTOMER", "Customer file"}));
  EXPECT_EQ(rowOf(inputs, 1, 2), (Values{"REGION", ""}));
  // The table has columns 0 and 1 here, so column 2 is the first one past the end. Out of range on
  // either axis, below or above, must give a null cell.
  EXPECT_TRUE(inputs->getCell(2, 0).isNull());
  EXPECT_TRUE(inputs->getCell(0, 2).isNull());
  EXPECT_TRUE(inputs->getCell(-1, 0).isNull());
  EXPECT_TRUE(inputs->getCell(0, -1).isNull());

  DataJobTable* outputs = j.job->getTable(KobString("WFOUTPUTS"));
  ASSERT_NE(outputs, nullptr);
  ASSERT_EQ(outputs->getRowCount(), 1);
  EXPECT_EQ(rowOf(outputs, 0, 3), (Values{"COUNT", "Rows written", "extra"}));

  // An unknown name gives null, and so does a known one in the wrong case: the lookup is
  // case-sensitive.
  EXPECT_EQ(j.job->getTable(KobString("OTHER")), nullptr);
  EXPECT_EQ(j.job->getTable(KobString("wfinputs")), nullptr);
}

TEST(KostageStepEngine, DocumentWithoutPropertiesOrTables) {
  Engine e;
  KobString error;
  Job j{e.engine->loadJob(KobString("<?xml version=\"1.0\"?><korvanedocument/>"), error, 0)};
  ASSERT_NE(j.job, nullptr) << error.str();
  // Filled beforehand to show that a next which finds nothing leaves the caller's name alone. The
  // properties object itself must exist even when the document has none.
  KobString name("kept");
  std::vector<KobString> values;
  j.job->getProperties()->rewind();
  EXPECT_FALSE(j.job->getProperties()->next(name, values));
  EXPECT_EQ(name.str(), "kept");
  EXPECT_EQ(j.job->getTable(KobString("WFINPUTS")), nullptr);
  EXPECT_EQ(j.job->getTable(KobString("WFOUTPUTS")), nullptr);
}

TEST(KostageStepEngine, NonXmlGivesTheParserMessage) {
  Engine e;
  // Text without markup, no text at all, and a closing tag that does not match its opening one.
  for (const char* text : {"not xml at all", "", "<a><b></a>"}) {
    SCOPED_TRACE(text);
    KobString error;
    EXPECT_EQ(e.engine->loadJob(KobString(text), error, 0), nullptr);
    EXPECT_TRUE(error.startsWith("line ", true)) << error.str();
    // The engine keeps the message of the failed load, so both ways of asking give the same text.
    EXPECT_EQ(e.engine->getErrorText().str(), error.str());
  }
}

TEST(KostageStepEngine, ExternalEntitiesAreNotRead) {
  Engine e;
  const std::string secret = ::testing::TempDir() + "kostage_secret.txt";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the engine could open it.
  std::ofstream(secret) << "SECRET";
  KobString text("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + secret +
                 "\">]><d><properties><property name=\"P\"><value>&x;</value></property></properties></d>");
  KobString error;
  Job j{e.engine->loadJob(text, error, 0)};
  // Removed after the load, which is when the entity would be read, and before the first ASSERT,
  // so that a failure leaves no file behind.
  std::remove(secret.c_str());
  ASSERT_NE(j.job, nullptr) << error.str();
  KobString name;
  std::vector<KobString> values;
  j.job->getProperties()->rewind();
  ASSERT_TRUE(j.job->getProperties()->next(name, values));
  ASSERT_EQ(values.size(), 1u);
  // The document must still load and give its one value; what stands in place of the entity is
  // left open, as long as it is not the file's content.
  EXPECT_EQ(values[0].str().find("SECRET"), std::string::npos);
}

TEST(KostageStepEngine, ConcurrentLoads) {
  Engine e;
  const KobString good = readFixture("legacy_datajob.xml");
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        KobString error;
        // Neighbouring threads differ in parity, so good and broken documents load side by side:
        // in round 0, thread 0 takes the broken one and thread 1 the good one.
        DataJob* job = e.engine->loadJob((t + i) % 2 ? good : KobString("<broken"), error, 0);
        // Each load must give either a job or an error text, not both and not neither.
        EXPECT_EQ(job == nullptr, error.isEmpty() == false);
        if (job) job->release();
        // Called only to run alongside the other loads. Its result is not checked, as another
        // thread may have failed a load in between.
        e.engine->getErrorText();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// A step engine whose initialisation fails, as registration must cope with.
class FailingEngine final : public StepEngine {
 public:
  bool initialize() override { return false; }
  KobString getErrorText() override { return KobString("no data-flow runtime"); }
  void release() override { delete this; }
  DataJob* loadJob(const KobString&, KobString& error, int) override {
    error = KobString("no data-flow runtime");
    return nullptr;
  }
};

TEST(KostageStepEngine, ReplaceableFactory) {
  // Setting a factory returns the one it replaces; null here means that the built-in one was in
  // place.
  EXPECT_EQ(kostageSetFactory([](int) -> StepEngine* { return new FailingEngine; }), nullptr);
  {
    Engine e;
    ASSERT_NE(e.engine, nullptr);
    EXPECT_FALSE(e.engine->initialize());
    EXPECT_EQ(e.engine->getErrorText().str(), "no data-flow runtime");
  }
  // Kept in a variable so that the pointer handed back two steps later can be compared with it.
  StepEngineFactory none = [](int) -> StepEngine* { return nullptr; };
  EXPECT_NE(kostageSetFactory(none), nullptr);
  EXPECT_EQ(createStepEngine(0), nullptr);
  // Null brings the built-in factory back. The setting outlives the engines, so later tests in
  // this process depend on this step.
  EXPECT_EQ(kostageSetFactory(nullptr), none);
  Engine restored;
  ASSERT_NE(restored.engine, nullptr);
  EXPECT_TRUE(restored.engine->initialize());
}

}  // namespace
