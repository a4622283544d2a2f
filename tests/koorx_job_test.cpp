// The C interface's job handle, driven through its table as a C host drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <kowf/kowf.h>

#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"
#include "koorx_engine.h"
#include "koorx_job.h"
#include "state_fixture.h"
#include "test_support.h"
#include "wf_state.h"

// Runs a job handle's function table against a live engine and compares results, returned texts
// and error reports with what a C host should get. The fixture builds a fresh engine and job for
// each test, and the tests call the table through t(). Where a test needs state set up or
// inspected behind the table, it reaches the C++ job through impl(). Both error recorders write to
// one shared log, so a reported failure shows as a job entry followed by an engine entry, and a
// quiet one leaves the log as it was. Tests clear the log before they count the next failure.
extern "C" int kowfCHostJob(const char* pluginPath, char* message, int size);
extern "C" int kowfCHostEdit(JobHandle* job, char* message, int size);

namespace {

using namespace koorx;

// The log entries one failure leaves when it reaches the job's record and the engine's.
std::vector<std::string> toJobAndEngine(const std::string& text) { return {"job: " + text, "engine: " + text}; }

// The number of the "KOWF-nnnn" text of a log entry "name: text"; 0 for any other.
int numberOf(const std::string& entry) { return messageNumber(KobString(entry.substr(entry.find(": ") + 2))); }

// The log is declared ahead of the two recorders because they keep its address, and the engine and
// job hold the recorders' addresses in turn. TearDown frees both handles before any of these
// members is destroyed, so a late report still has somewhere to go.
class KoorxJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(plugins.path().isEmpty());
    // The plugin path must be in the configuration before the engine is created. It is a setting
    // outside the fixture, so it outlives the test unless TearDown resets it.
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", plugins.path());
    engine = kowfEngineCreate(INT_MIN, &engineErrors.record);
    ASSERT_NE(engine, nullptr) << (log.empty() ? "" : log.back());
    job = engine->functions->engineCreateJob(engine);
    ASSERT_NE(job, nullptr) << (log.empty() ? "" : log.back());
    // The job's recorder can be attached only once the handle exists, so a failure to create the
    // job can show up in the engine's entries alone.
    job->functions->jobSetErrorCallback(job, &jobErrors.record);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so either handle may still be
  // null. The job goes first because it was made by the engine.
  void TearDown() override {
    if (job) job->functions->jobFree(job);
    if (engine) engine->functions->engineFree(engine);
    kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString());
  }

  const JobHandleTable& t() const { return *job->functions; }
  // Goes from the handle to its record and from there to the C++ job. The pointer is borrowed: it
  // takes no reference and is good only while the fixture's job handle lives.
  WEJobImpl* impl() const { return static_cast<WEJobImpl*>(jobRecord(job)->job); }
  // Sets the job up through its C++ face; a refusal fails the test.
  template <typename Made>
  static void made(Made* object, const WECallCtx& ctx) {
    // A fatal assertion returns from this helper only, not from the calling test, which goes on to
    // its next statement with the failure recorded.
    ASSERT_NE(object, nullptr) << ctx.getErrorText().str();
  }

  TempFolder plugins{"koorx_job_plugins"};
  TempFolder states{"koorx_job_states"};
  // Entries stand in the order the reports arrive, which lets tests check that the job's record is
  // told before the engine's.
  std::vector<std::string> log;
  ErrorRecorder engineErrors{"engine", &log};
  ErrorRecorder jobErrors{"job", &log};
  EngineHandle* engine = nullptr;
  JobHandle* job = nullptr;
};

// ---- Edits -----------------------------------------------------------------------------

TEST_F(KoorxJobTest, DeletesReachTheJobAndAMissIsReportedOnlyWhereTheFamilyReports) {
  WECallCtx ctx;
  for (const char* name : {"A", "B"}) made(impl()->addNode(&ctx, KobString("FORK"), KobString(name)), ctx);
  made(impl()->addResource(&ctx, resourceTypeNames()[0], KobString("R1")), ctx);
  made(impl()->addResource(&ctx, resourceTypeNames()[0], KobString("R2")), ctx);
  for (const char* name : {"V1", "V2"}) made(impl()->addVariableDefinition(&ctx, KobString(name)), ctx);
  for (const char* name : {"D1", "D2"}) made(impl()->addDefaultValue(&ctx, KobString(name)), ctx);
  EXPECT_EQ(t().jobGetNodeCount(job), 2);
  EXPECT_EQ(t().jobGetResourceCount(job), 2);
  EXPECT_EQ(t().jobGetVariableDefinitionCount(job), 2);
  EXPECT_EQ(t().jobGetDefaultValueCount(job), 2);

  EXPECT_EQ(t().jobDeleteNode(job, "A"), 0);
  // Deleting A by name moved B down to index 0, so this removes B. The by-index deletes of the
  // other families below rely on the same shift.
  EXPECT_EQ(t().jobDeleteNodeAt(job, 0), 0);
  EXPECT_EQ(t().jobDeleteResource(job, "R1"), 0);
  EXPECT_EQ(t().jobDeleteResourceAt(job, 0), 0);
  EXPECT_EQ(t().jobDeleteVariableDefinition(job, "V1"), 0);
  EXPECT_EQ(t().jobDeleteVariableDefinitionAt(job, 0), 0);
  EXPECT_EQ(t().jobDeleteDefaultValue(job, "D1"), 0);
  EXPECT_EQ(t().jobDeleteDefaultValueAt(job, 0), 0);
  for (int count : {t().jobGetNodeCount(job), t().jobGetResourceCount(job), t().jobGetVariableDefinitionCount(job),
                    t().jobGetDefaultValueCount(job)}) {
    EXPECT_EQ(count, 0);
  }
  EXPECT_TRUE(log.empty());

  // An absent node: 1, and the engine's message to the job's record and the engine's.
  EXPECT_EQ(t().jobDeleteNode(job, "A"), 1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(numberOf(log[0]), WEJobImpl::kMsgNoNode) << log[0];
  // Dropping the first five characters takes off "job: ", and the bare text is then expected again
  // under "engine: ". This proves both records got the same message without spelling it out.
  EXPECT_EQ(log, toJobAndEngine(log[0].substr(5)));
  log.clear();
  // No node is left by now, so index 5 is out of range. It gives the same result and the same pair
  // of reports as an unknown name.
  EXPECT_EQ(t().jobDeleteNodeAt(job, 5), 1);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(KoorxJobTest, WhileTheJobIsBusyEditsFailAndOnlyTheReportingFamiliesSaySo) {
  WECallCtx ctx;
  // Opens an edit by hand and leaves it open, which makes the job count as busy for the table
  // calls that follow. It must be matched by endEdit.
  ASSERT_TRUE(impl()->beginEdit(&ctx));

  // Default values signal failure by their result alone.
  EXPECT_EQ(t().jobDeleteDefaultValue(job, "D"), -1);
  EXPECT_EQ(t().jobDeleteDefaultValueAt(job, 0), -1);
  EXPECT_TRUE(log.empty());

  const std::string file = states.path().str() + "/busy.xml";
  struct Case {
    const char* slot;
    int result;
    int expected;
  };
  // The table calls run while this array is being filled, and a braced list is evaluated from
  // first to last. The log therefore gains its entries in case order, which the index arithmetic
  // below depends on.
  const Case cases[] = {
      {"jobDeleteNode", t().jobDeleteNode(job, "A"), 1},
      {"jobDeleteResource", t().jobDeleteResource(job, "R"), 1},
      {"jobDeleteVariableDefinitionAt", t().jobDeleteVariableDefinitionAt(job, 0), 1},
      {"jobSetOption", t().jobSetOption(job, "A", "1"), -1},
      {"jobSaveToFile", t().jobSaveToFile(job, file.c_str()), -1},
      {"jobPasteXml", t().jobPasteXml(job, "<job/>", 6), -1},
      {"jobSyncFromXml", t().jobSyncFromXml(job, "<job/>", 6), -1},
      {"jobOpenStateFiles", t().jobOpenStateFiles(job, states.path().c_str()), -1},
      {"jobDeleteStateFile", t().jobDeleteStateFile(job, file.c_str()), -1},
  };
  // Two entries per case: nine refused calls leave 18. A family that stayed silent or reported
  // twice would shift all later pairs, so the test stops here on a mismatch.
  ASSERT_EQ(log.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, cases[i].expected) << cases[i].slot;
    EXPECT_EQ(numberOf(log[2 * i]), WEJobImpl::kMsgBusy) << cases[i].slot << ": " << log[2 * i];
    // Case i owns entries 2i and 2i + 1. For jobSetOption, i is 3, so entry 6 is the job's and
    // entry 7 must be the engine's copy of it.
    EXPECT_EQ(log[2 * i + 1], "engine: " + log[2 * i].substr(5)) << cases[i].slot;
  }
  impl()->endEdit();
  // The refused save must fail before it touches the disk, so not even an empty file may be there.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// ---- Job inputs ------------------------------------------------------------------------

TEST_F(KoorxJobTest, OptionsAreSetReadByNameAndByIndexEachInItsOwnBuffers) {
  ASSERT_EQ(t().jobSetOption(job, "A", "1"), 0);
  const char* byName = t().jobGetOption(job, "A");
  EXPECT_STREQ(byName, "1");
  // An absent input is the empty text, not null.
  const char* absent = t().jobGetOption(job, "NOPE");
  ASSERT_NE(absent, nullptr);
  EXPECT_STREQ(absent, "");

  // The second attribute has no name: its value text names an input set to null.
  ASSERT_EQ(t().jobSetOptions(job, "B='two words' C"), 0) << (log.empty() ? "" : log.back());
  KobString value;
  WECallCtx ctx;
  // Read through the C++ face because a KobString can tell null from empty, which is the
  // difference this check is about.
  ASSERT_TRUE(impl()->getJobInput(&ctx, KobString("C"), value));
  EXPECT_TRUE(value.isNull());
  EXPECT_STREQ(t().jobGetOption(job, "B"), "two words");

  const int count = t().jobGetOptionCount(job);
  // A lower bound rather than an exact count, so inputs the job holds besides A, B and C do not
  // fail the test.
  ASSERT_GE(count, 3);
  std::vector<std::string> names;
  const char* name = nullptr;
  const char* text = nullptr;
  // Taken afresh because jobGetOption has been called for other names since the first read, and
  // those calls may have changed the text behind the old pointer.
  byName = t().jobGetOption(job, "A");
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(t().jobGetOptionAt(job, i, &name, &text), 0);
    // Copied at once into a string, since the next by-index read may overwrite the buffer that
    // name points to.
    names.push_back(name);
    if (names.back() == "B") {
      EXPECT_STREQ(text, "two words");
    }
  }
  for (const char* expected : {"A", "B", "C"}) EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end());
  // The by-index reads wrote their own buffers, not the by-name one.
  EXPECT_STREQ(byName, "1");
  EXPECT_TRUE(log.empty());

  // Valid indexes run from 0 to count - 1, so count itself is the first one refused. Both outputs
  // are set to empty text, and nothing from the last good read stays behind.
  EXPECT_EQ(t().jobGetOptionAt(job, count, &name, &text), 1);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(text, "");
  EXPECT_EQ(log.size(), 2u);

  log.clear();
  // The quote is never closed, so the whole text is refused and D is not set, as the read after it
  // shows.
  EXPECT_EQ(t().jobSetOptions(job, "D='open"), -1);
  EXPECT_EQ(log, toJobAndEngine("Failed to parse job options."));
  EXPECT_STREQ(t().jobGetOption(job, "D"), "");
}

// ---- Identity and behaviours -----------------------------------------------------------

TEST_F(KoorxJobTest, IdIsSetAndReadAndANullIdGivesANewOne) {
  EXPECT_STREQ(t().jobSetId(job, "J7"), "J7");
  EXPECT_STREQ(t().jobGetId(job), "J7");
  // Copied because the pointer belongs to the handle, and the jobGetId call below could otherwise
  // be compared with its own buffer.
  const std::string fresh = t().jobSetId(job, nullptr);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, "J7");
  EXPECT_EQ(t().jobGetId(job), fresh);
}

TEST_F(KoorxJobTest, BehavioursKeepTheirHostCodesAndMapTheRest) {
  struct Case {
    int (*set)(JobHandle*, int);
    int (*get)(JobHandle*);
    // Reads the value straight from the C++ job, so a wrong mapping in the setter cannot be hidden
    // by a matching one in the getter.
    bool (WEJobImpl::*engineGet)(WECallCtx*, int*);
    int in;
    int out;
  };
  // The accepted codes differ by family: 3 is kept as an error behaviour but becomes 0 as a
  // map-fail behaviour. Codes outside the range, such as 4 or -1, also become 0, and the setter
  // still returns 0 for them.
  const Case cases[] = {
      {t().jobSetErrorBehavior, t().jobGetErrorBehavior, &WEJobImpl::getErrorBehavior, 3, 3},
      {t().jobSetErrorBehavior, t().jobGetErrorBehavior, &WEJobImpl::getErrorBehavior, 1, 1},
      {t().jobSetErrorBehavior, t().jobGetErrorBehavior, &WEJobImpl::getErrorBehavior, 4, 0},
      {t().jobSetErrorBehavior, t().jobGetErrorBehavior, &WEJobImpl::getErrorBehavior, -1, 0},
      {t().jobSetMapFailBehavior, t().jobGetMapFailBehavior, &WEJobImpl::getMapFailBehavior, 2, 2},
      {t().jobSetMapFailBehavior, t().jobGetMapFailBehavior, &WEJobImpl::getMapFailBehavior, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set(job, c.in), 0) << c.in;
    EXPECT_EQ(c.get(job), c.out) << c.in;
    WECallCtx ctx;
    // A start value that no case expects, so an engine getter that writes nothing fails the
    // comparison.
    int held = -7;
    (impl()->*c.engineGet)(&ctx, &held);
    EXPECT_EQ(held, c.out) << "the engine holds what the host code maps to, for " << c.in;
  }
  // A value the engine holds but the host has no code for reads as 0.
  WECallCtx ctx;
  // Set on the C++ job directly, because the table's setter would already have turned these values
  // into 0.
  impl()->setErrorBehavior(&ctx, 5);
  impl()->setMapFailBehavior(&ctx, 3);
  EXPECT_EQ(t().jobGetErrorBehavior(job), 0);
  EXPECT_EQ(t().jobGetMapFailBehavior(job), 0);
}

// ---- Documents -------------------------------------------------------------------------

TEST_F(KoorxJobTest, DocumentsComeWithTheirLengthAndASavedJobLoadsBack) {
  WECallCtx ctx;
  made(impl()->addNode(&ctx, KobString("FORK"), KobString("N1")), ctx);
  made(impl()->addVariableDefinition(&ctx, KobString("V1")), ctx);
  ASSERT_STREQ(t().jobSetId(job, "DOC1"), "DOC1");

  const char* xml = nullptr;
  int length = -1;
  ASSERT_EQ(t().jobGetXml(job, &xml, &length), 0) << (log.empty() ? "" : log.back());
  EXPECT_EQ(length, static_cast<int>(std::strlen(xml)));
  EXPECT_NE(std::string(xml).find("N1"), std::string::npos);

  // Overwritten so that the document from the previous call cannot pass for this one's result.
  xml = "unset";
  ASSERT_EQ(t().jobGetVariableDefinitionsXml(job, &xml, &length), 0) << (log.empty() ? "" : log.back());
  EXPECT_EQ(length, static_cast<int>(std::strlen(xml)));
  EXPECT_NE(std::string(xml).find("VarDefs"), std::string::npos);
  EXPECT_NE(std::string(xml).find("V1"), std::string::npos);

  const std::string file = states.path().str() + "/saved.xml";
  ASSERT_EQ(t().jobSaveToFile(job, file.c_str()), 0) << (log.empty() ? "" : log.back());
  // The loaded job is a second, independent handle. The test owns it and frees it before the
  // fixture frees the engine.
  JobHandle* loaded = engine->functions->engineLoadJob(engine, file.c_str(), 0);
  ASSERT_NE(loaded, nullptr) << (log.empty() ? "" : log.back());
  EXPECT_EQ(loaded->functions->jobGetNodeCount(loaded), 1);
  EXPECT_STREQ(loaded->functions->jobGetId(loaded), "DOC1");
  loaded->functions->jobFree(loaded);

  EXPECT_EQ(t().jobSaveToFile(job, "/nonexistent-koorx-folder/x.xml"), -1);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(KoorxJobTest, LineageGivesItsTextOrNothingWithAReport) {
  const char* text = "unset";
  int length = -1;
  // Either outcome is accepted, but each must be complete: text with its exact length and no
  // report, or null, length 0 and a report. The start values "unset" and -1 match neither, so an
  // output left unwritten is noticed.
  const int got = t().jobExportLineage(job, "/jobs/a.kjf", &text, &length);
  if (got == 0) {
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    EXPECT_TRUE(log.empty());
  } else {
    EXPECT_EQ(got, -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(log.size(), 2u);
  }
}

TEST_F(KoorxJobTest, PasteAndSyncFromAHandleWithoutAJobChangeNothing) {
  WECallCtx ctx;
  made(impl()->addNode(&ctx, KobString("FORK"), KobString("N1")), ctx);
  // Wraps a null job, giving a working handle with nothing behind it. Using it as a source counts
  // as success and leaves N1 alone.
  JobHandle* empty = jobWrap(engineRecord(engine), nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(t().jobPasteFromJob(job, empty), 0);
  EXPECT_EQ(t().jobSyncFromJob(job, empty), 0);
  EXPECT_EQ(t().jobGetNodeCount(job), 1);
  EXPECT_TRUE(log.empty());
  empty->functions->jobFree(empty);

  // From a real source the job changes, or the failure is reported.
  JobHandle* source = engine->functions->engineCreateJob(engine);
  ASSERT_NE(source, nullptr);
  made(static_cast<WEJobImpl*>(jobRecord(source)->job)->addNode(&ctx, KobString("FORK"), KobString("S1")), ctx);
  if (t().jobPasteFromJob(job, source) == 0) {
    // Two nodes are N1 and the pasted S1. After a failed paste the count must still be 1, so a
    // partial change would be caught.
    EXPECT_EQ(t().jobGetNodeCount(job), 2);
  } else {
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(t().jobGetNodeCount(job), 1);
  }
  source->functions->jobFree(source);
}

// ---- State files -----------------------------------------------------------------------

TEST_F(KoorxJobTest, StateFilesAreListedRowByRowAndDeleted) {
  const char* file = nullptr;
  const char* stamp = nullptr;
  // No listing open yet: a failure with a text, not a crash.
  EXPECT_EQ(t().jobGetStateFile(job, 0, &file, &stamp), -1);
  EXPECT_STREQ(file, "");
  EXPECT_EQ(log.size(), 2u);
  log.clear();

  ASSERT_STREQ(t().jobSetId(job, "J1"), "J1");
  // Makes two state files for J1 and one for another job in the same folder. Opening the listing
  // must then return 2, since it takes in only files of the job's own id.
  for (const char* id : {"J1", "J1", "OTHER"}) {
    WorkflowState state;
    KobString error;
    ASSERT_EQ(
        state.create(KobString(id), KobString(""), states.path(), KobString("run"), 0, KobString(""), true, &error), 0)
        << error.str();
  }
  ASSERT_EQ(t().jobOpenStateFiles(job, states.path().c_str()), 2) << (log.empty() ? "" : log.back());
  std::string second;
  // Goes back to row 0 after row 1, so rows must be readable in any order and not just forwards.
  for (int index : {0, 1, 0}) {
    ASSERT_EQ(t().jobGetStateFile(job, index, &file, &stamp), 0) << (log.empty() ? "" : log.back());
    EXPECT_TRUE(std::string(file).ends_with("/J1.wfs")) << file;
    EXPECT_EQ(std::strlen(stamp), 19u) << stamp;
    if (index == 1) second = file;
  }
  // The listing has rows 0 and 1, so 2 is the first index past its end.
  EXPECT_EQ(t().jobGetStateFile(job, 2, &file, &stamp), -1);
  EXPECT_STREQ(file, "");
  EXPECT_EQ(log.size(), 2u);
  log.clear();

  ASSERT_EQ(t().jobDeleteStateFile(job, second.c_str()), 0) << (log.empty() ? "" : log.back());
  EXPECT_FALSE(std::filesystem::exists(second));
  // Opening again rescans the folder: of J1's two files one was deleted, which leaves 1.
  EXPECT_EQ(t().jobOpenStateFiles(job, states.path().c_str()), 1);
}

// ---- Handles, refusals and the report chain ---------------------------------------------

TEST_F(KoorxJobTest, AMissingSubJobIsReportedUpTheChain) {
  EXPECT_EQ(t().jobGetSubJob(job, "NOPE", 0), nullptr);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log, toJobAndEngine(log[0].substr(5)));
}

// A registered sub-job comes back in a handle of its own, which holds one reference.
TEST_F(KoorxJobTest, ARegisteredSubJobComesBackInItsOwnHandle) {
  WECallCtx ctx;
  auto* node = static_cast<WEJobNodeImpl*>(impl()->addNode(&ctx, KobString("JOB"), KobString("RUN")));
  made(node, ctx);
  WEExecImpl* exec = impl()->ensureExec(&ctx);
  made(exec, ctx);
  ASSERT_TRUE(node->ensureExecNodes(exec, &ctx, 1)) << ctx.getErrorText().str();
  auto* sub = static_cast<WEJobImpl*>(impl()->engine->createJob());
  ASSERT_NE(sub, nullptr);
  KobString stored;
  ASSERT_TRUE(sub->setId(&ctx, stored, KobString("SUB")));
  // Registered under the node's name and number 0, the same pair jobGetSubJob is asked for below.
  impl()->registerSubJob(KobString("RUN"), 0, sub, false);

  JobHandle* handle = t().jobGetSubJob(job, "RUN", 0);
  ASSERT_NE(handle, nullptr) << (log.empty() ? "" : log.back());
  EXPECT_STREQ(handle->functions->jobGetId(handle), "SUB");
  // One reference is the test's own from createJob, the other the handle's. Freeing the handle
  // brings the count back to 1, which also shows that this registration holds none.
  EXPECT_EQ(sub->getRefCount(), 2);
  handle->functions->jobFree(handle);
  EXPECT_EQ(sub->getRefCount(), 1);
  EXPECT_TRUE(log.empty());

  // Must come before the release: that drops the last reference, and the parent would otherwise
  // keep a pointer to a destroyed job.
  impl()->unregisterSubJob(sub);
  sub->release();
}

TEST_F(KoorxJobTest, AHandleWithoutAJobAnswersQuietlyAndReportsNothing) {
  JobHandle* empty = jobWrap(engineRecord(engine), nullptr);
  ASSERT_NE(empty, nullptr);
  // A recorder is attached so that the empty log at the end proves silence, not just the lack of a
  // listener.
  empty->functions->jobSetErrorCallback(empty, &jobErrors.record);
  const JobHandleTable& e = *empty->functions;
  struct Case {
    const char* slot;
    int result;
    int quiet;
  };
  const Case cases[] = {
      {"jobDeleteNode", e.jobDeleteNode(empty, "A"), 0},
      {"jobDeleteDefaultValue", e.jobDeleteDefaultValue(empty, "A"), 0},
      {"jobGetOptionCount", e.jobGetOptionCount(empty), 0},
      {"jobGetNodeCount", e.jobGetNodeCount(empty), 0},
      {"jobGetErrorBehavior", e.jobGetErrorBehavior(empty), 0},
      {"jobSetOption", e.jobSetOption(empty, "A", "1"), 0},
      {"jobOpenStateFiles", e.jobOpenStateFiles(empty, "/tmp"), 0},
      {"jobIsConverted", e.jobIsConverted(empty), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.quiet) << c.slot;

  const char* xml = "unset";
  int length = -1;
  EXPECT_EQ(e.jobGetXml(empty, &xml, &length), 0);
  EXPECT_STREQ(xml, "");
  EXPECT_EQ(length, 0);
  // Unlike jobGetXml, which succeeds with empty text, this call returns -1 and a null pointer. A
  // host has to check the result before using the text.
  EXPECT_EQ(e.jobGetVariableDefinitionsXml(empty, &xml, &length), -1);
  EXPECT_EQ(xml, nullptr);
  EXPECT_EQ(e.jobExportLineage(empty, "/a", &xml, &length), -1);
  EXPECT_STREQ(e.jobGetId(empty), "");
  EXPECT_STREQ(e.jobSetId(empty, "X"), "");
  EXPECT_STREQ(e.jobGetOption(empty, "A"), "");
  EXPECT_EQ(e.jobAddNode(empty, "FORK", "N"), nullptr);
  // The converted flag is the handle's own: answered without a job.
  jobRecord(empty)->converted = 1;
  EXPECT_EQ(e.jobIsConverted(empty), 1);
  EXPECT_TRUE(log.empty());
  e.jobFree(empty);
}

TEST_F(KoorxJobTest, TheStringCursorIsTheHostsToFillAndRead) {
  // No job handle is needed to make a cursor. The caller owns the result and frees it through the
  // cursor's own table.
  KobCCursor* cursor = t().jobCreateStringCursor(nullptr);
  ASSERT_NE(cursor, nullptr);
  const KobCCursorFunctions& c = *cursor->functions;
  EXPECT_EQ(c.addColumn(cursor, "NAME"), 0);
  EXPECT_GE(c.addRow(cursor), 0);
  EXPECT_EQ(c.setValue(cursor, 0, "x"), 0);
  EXPECT_EQ(c.getRowCount(cursor), 1);
  // Reading starts before the first row, so the cursor has to be moved onto it before getValue can
  // be called.
  EXPECT_EQ(c.next(cursor), 0);
  const char* value = nullptr;
  EXPECT_EQ(c.getValue(cursor, 0, &value), 0);
  EXPECT_STREQ(value, "x");
  c.free(cursor);
}

TEST_F(KoorxJobTest, ACHostDrivesAJobThroughTheTable) {
  char message[512] = "";
  // Only the plugin path is handed over, not the fixture's engine or job. A result other than 0
  // means failure, and the message buffer then says why.
  EXPECT_EQ(kowfCHostJob(plugins.path().c_str(), message, sizeof message), 0) << message;
}

TEST_F(KoorxJobTest, ACHostEditsAJobThroughTheHandlesItHandsOut) {
  char message[512] = "";
  EXPECT_EQ(kowfCHostEdit(job, message, sizeof message), 0) << message << (log.empty() ? "" : " / " + log.back());
}

TEST_F(KoorxJobTest, ANodeDocumentIsReadIntoANewNodeOrIntoTheOneGiven) {
  const std::string doc =
      "<job reinit='true'><node type='FORK' id='A'><paramset><param name='x' type='string'>1</param></paramset>"
      "</node></job>";
  JobNodeHandle* node = nullptr;
  ASSERT_EQ(t().jobReadNodeXml(job, doc.c_str(), static_cast<int>(doc.size()), &node), 0) << log.back();
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->functions->jobNodeGetName(node), "A");
  JobNodeHandle* given = node;
  const std::string again =
      "<job reinit='true'><node type='FORK'><paramset><param name='y' type='string'>2</param></paramset></node></job>";
  // Because node is not null on entry, the document is read into that node and no new one is made.
  // The handle stays the same, and the node count checked below remains 1.
  ASSERT_EQ(t().jobReadNodeXml(job, again.c_str(), static_cast<int>(again.size()), &node), 0) << log.back();
  EXPECT_EQ(node, given);
  // Starts at -1 so that the 0 expected for a found value must have been written by the call.
  int notFound = -1;
  NodeDefaultValueHandle* y = node->functions->jobNodeGetDefaultValue(node, "y", &notFound);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(notFound, 0);
  EXPECT_STREQ(y->functions->nodeDefaultValueGetValue(y, 0, 0), "2");
  y->functions->nodeDefaultValueFree(y);
  EXPECT_EQ(t().jobGetNodeCount(job), 1);
  // A negative length is refused, never read.
  EXPECT_EQ(t().jobReadNodeXml(job, doc.c_str(), -1, &node), -1);
  EXPECT_EQ(log, toJobAndEngine(kNegativeLength));
  node->functions->jobNodeFree(node);
}

}  // namespace
