// The C interface's handle model and engine handle, driven through the C functions.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kostage/testing.h>
#include <kovault/testing.h>
#include <kowf/kowf.h>

#include "koorx_codes.h"
#include "koorx_engine.h"
#include "koorx_handle.h"
#include "koorx_job.h"
#include "test_support.h"
#include "wf_state.h"

// C linkage lets a C source provide the function. The caller owns the message buffer and passes
// its size in bytes.
extern "C" int kowfCHostRun(const char* pluginPath, char* message, int size);

namespace {

using namespace koorx;

// A null value becomes a null KobString, which the tests use to put an option back to unset. The
// setting outlives the call, so a test that changes one has to undo it.
void setOption(const char* key, const char* value) { kobGetConfigOptions("")->set(key, KobString(value)); }

// ---- Report chain ----------------------------------------------------------------------

TEST(KoorxReportChain, ReachesEveryRecordUpItsChainInOrder) {
  std::vector<std::string> log;
  // The recorders share one log, so it shows the order in which the records were reached and not
  // just which of them were.
  ErrorRecorder engineR("engine", &log), jobR("job", &log), nodeR("node", &log), execNodeR("execnode", &log);
  ChainLink engine{&engineR.record, nullptr};
  ChainLink job{&jobR.record, &engine};
  ChainLink node{&nodeR.record, &job};
  ChainLink execNode{&execNodeR.record, &node};

  struct Case {
    void (*report)(const ChainLink*, std::string_view) noexcept;
    const ChainLink* from;
    std::vector<std::string> expected;
  };
  // A report starts at the link it is given and then climbs as many links as its name says: one
  // for the parent, two for the grandparent, three for the great-grandparent. From node, the
  // grandparent form therefore reaches node, job and engine.
  const Case cases[] = {
      {engineReportError, &engine, {"engine: t"}},
      {reportErrorToParent, &job, {"job: t", "engine: t"}},
      {reportErrorToGrandparent, &node, {"node: t", "job: t", "engine: t"}},
      {reportErrorToGreatGrandparent, &execNode, {"execnode: t", "node: t", "job: t", "engine: t"}},
      // A shorter chain than the level ends the walk.
      {reportErrorToGreatGrandparent, &job, {"job: t", "engine: t"}},
      // The level limits how far up a report goes.
      {reportErrorToParent, &execNode, {"execnode: t", "node: t"}},
  };
  for (const Case& c : cases) {
    // The log is shared by the cases, so it is emptied before each report.
    log.clear();
    c.report(c.from, "t");
    EXPECT_EQ(log, c.expected);
  }

  // A record set and then cleared is skipped; the ancestors still hear.
  setErrorRecord(&node, nullptr);
  log.clear();
  reportErrorToGreatGrandparent(&execNode, "u");
  EXPECT_EQ(log, (std::vector<std::string>{"execnode: u", "job: u", "engine: u"}));
}

TEST(KoorxReportChain, WrapFailureGoesToTheAskerAndTheEngineOnly) {
  std::vector<std::string> log;
  ErrorRecorder engineR("engine", &log), jobR("job", &log), nodeR("node", &log);
  ChainLink engine{&engineR.record, nullptr};
  ChainLink job{&jobR.record, &engine};
  ChainLink node{&nodeR.record, &job};

  // The job lies between the node and the engine but must hear nothing, hence two entries instead
  // of three.
  reportWrapFailure(&node, "(Process Job Wrapper)", "koorx_defaultvalue", 357);
  ASSERT_EQ(log.size(), 2u);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // text after it carries further details that are not compared.
  EXPECT_EQ(log[0].rfind("node: KOWF-29:", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("(Process Job Wrapper)"), std::string::npos);
  EXPECT_EQ(log[1].rfind("engine: KOWF-29:", 0), 0u) << log[1];

  log.clear();
  // When the engine itself asks, asker and engine are the same link, and the text must arrive
  // once, not twice.
  reportWrapFailure(&engine, "(Process Job Wrapper)", "koorx_job", 3134);
  EXPECT_EQ(log.size(), 1u);
}

// ---- Codes ---------------------------------------------------------------------------

TEST(KoorxCodes, CrossTheBoundaryAsListed) {
  struct Case {
    // A plain function pointer: the captureless lambdas below convert to it, which gives the
    // mappings one common shape.
    int (*map)(int);
    int in;
    int out;
  };
  // Values outside a mapping's range go to its fallback instead of passing through: execution
  // state 6 becomes 5, node state 6 becomes 0. For the run flags, bits 30 and 28 together give 5
  // and bit 29 gives 2, while the low bits and bit 31 are dropped. execBool turns success into 0
  // and failure into -1.
  const Case cases[] = {
      {[](int c) { return swapVariableType(c); }, 1, 2},
      {[](int c) { return swapVariableType(c); }, 2, 1},
      {[](int c) { return swapVariableType(c); }, 0, 0},
      {[](int c) { return swapVariableType(c); }, 3, 0},
      {[](int c) { return execStateToHost(c); }, 4, 4},
      {[](int c) { return execStateToHost(c); }, 6, 5},
      {[](int c) { return execStateToHost(c); }, -1, 5},
      {[](int c) { return execNodeStateToHost(c); }, 0, 0},
      {[](int c) { return execNodeStateToHost(c); }, 5, 5},
      {[](int c) { return execNodeStateToHost(c); }, 6, 0},
      {[](int c) { return stateFileModeToEngine(c); }, 1, 1},
      {[](int c) { return stateFileModeToEngine(c); }, 7, 2},
      {[](int c) { return keepOneOrTwo(c); }, 2, 2},
      {[](int c) { return keepOneOrTwo(c); }, 3, 0},
      {[](int c) { return keepOneToThree(c); }, 3, 3},
      {[](int c) { return keepOneToThree(c); }, -4, 0},
      {[](int c) { return runFlagsToEngine(c); }, (1 << 30) | (1 << 28), 0x5},
      {[](int c) { return runFlagsToEngine(c); }, 1 << 29, 0x2},
      {[](int c) { return runFlagsToEngine(c); }, 0x7, 0},
      {[](int c) { return runFlagsToEngine(c); }, INT_MIN, 0},
      {[](int c) { return execBool(c != 0); }, 1, 0},
      {[](int c) { return execBool(c != 0); }, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.map(c.in), c.out) << "in " << c.in;
  // The text form must agree with the number form: type 1 becomes 2 either way, and type 3 falls
  // back to 0.
  EXPECT_EQ(variableTypeTextToHost(variableTypeToString(1)), 2);
  EXPECT_EQ(variableTypeTextToHost(variableTypeToString(3)), 0);
}

// ---- Row walk ------------------------------------------------------------------------

// Rows "r0".."r<n-1>" in one column; counts the steps and rewinds a walk makes.
class CountingCursor final : public WECursor {
 public:
  // The error text can be set to empty, to see what the row walk says when the cursor offers no
  // reason.
  explicit CountingCursor(int rows, const char* error = "past the end") : rows_(rows), error_(error) {}
  KobString getErrorText() override { return KobString(error_); }
  // The tests keep the cursor on the stack, so release must not delete it; it just leaves a mark.
  void release() override { released = true; }
  // A call is counted even when it finds no further row. In that case it returns 0 and the
  // position stays on the last row.
  int next() override {
    ++nexts;
    if (at_ + 1 >= rows_) return 0;
    ++at_;
    return 1;
  }
  int getColumnCount() override { return 1; }
  KobString getColumnName(int) override { return KobString("C"); }
  // Before the first next the position is -1, and the value is empty.
  KobString getValue(int) override { return at_ < 0 ? KobString("") : KobString("r" + std::to_string(at_)); }
  bool getRowCount(int* count) override {
    *count = rows_;
    return true;
  }
  bool isValid() override { return true; }
  // Goes to before the first row, so reaching row 0 after a rewind still costs one next.
  bool reset() override {
    ++resets;
    at_ = -1;
    return true;
  }

  int nexts = 0;
  int resets = 0;
  bool released = false;

 private:
  int rows_;
  const char* error_;
  int at_ = -1;
};

TEST(KoorxRowWalk, StepsOnceUpwardAndRewindsForEarlierRows) {
  CountingCursor cursor(5);
  CursorField field;
  field.open(&cursor);
  struct Step {
    int index;
    int nexts;
    int resets;
    const char* value;
  };
  // The steps build on each other. From row 1 to row 3 takes two nexts. Going back to row 1 takes
  // a rewind and two nexts, and asking for row 1 again costs the same, since only a higher index
  // can be reached without a rewind. Index -3 is treated as row 0. From there row 4 takes four
  // nexts.
  const Step steps[] = {{0, 1, 0, "r0"}, {1, 1, 0, "r1"},  {3, 2, 0, "r3"}, {1, 2, 1, "r1"},
                        {1, 2, 1, "r1"}, {-3, 1, 1, "r0"}, {4, 4, 0, "r4"}};
  for (const Step& s : steps) {
    // Zeroed so that the counts show the cost of this one step. The cursor's position is kept on
    // purpose.
    cursor.nexts = cursor.resets = 0;
    KobString error;
    ASSERT_TRUE(field.moveTo(s.index, error)) << s.index << ": " << error.str();
    EXPECT_EQ(cursor.nexts, s.nexts) << "index " << s.index;
    EXPECT_EQ(cursor.resets, s.resets) << "index " << s.index;
    EXPECT_EQ(cursor.getValue(0).str(), s.value);
  }
  KobString error;
  // With five rows the highest index is 4. The error is the cursor's own text, passed on
  // unchanged.
  EXPECT_FALSE(field.moveTo(5, error));
  EXPECT_EQ(error.str(), "past the end");
  // Closing the field releases the cursor it was given.
  field.close();
  EXPECT_TRUE(cursor.released);
}

TEST(KoorxRowWalk, FailsWithATextWhenTheCursorGivesNoneOrNoneIsOpen) {
  CountingCursor cursor(1, "");
  CursorField field;
  KobString error;
  // No cursor has been opened yet; the walk must fail with a text instead of using a null pointer.
  EXPECT_FALSE(field.moveTo(0, error));
  EXPECT_FALSE(error.isEmpty());
  field.open(&cursor);
  // The cursor fails here with an empty text, so the walk supplies its own, naming the row that
  // was asked for.
  EXPECT_FALSE(field.moveTo(2, error));
  EXPECT_EQ(error.str(), "the listing has no row 2");
  field.close();
}

// ---- Attribute lists -----------------------------------------------------------------

TEST(KoorxAttributeList, SetsPairsInOrderAndStopsAtTheFirstFailure) {
  // The first text is used as it stands when the list cannot be parsed. The last takes the name of
  // the attribute and the setter's reason, as in "set 'bad' (refused)".
  const AttributeTexts texts{"parse", "retrieve %d", "set '%s' (%s)"};
  std::vector<std::pair<std::string, std::string>> set;
  // A refusal goes through the context: fail stores the reason there and its false is returned,
  // and the walk then puts that reason into its error text.
  auto setter = [&](WECallCtx* ctx, const KobString& name, const KobString& value) {
    if (name == "bad") return ctx->fail(KobString("refused"));
    set.emplace_back(name.str(), value.isNull() ? "<null>" : value.str());
    return true;
  };
  KobString error;
  // Pairs may be separated by a comma or by a blank, and quotes keep a blank inside a value. A
  // name without an equals sign gives a null value, which is not the same as an empty one.
  EXPECT_TRUE(walkAttributeList(KobString("a=1, bare c='x y'"), texts, error, setter));
  EXPECT_EQ(set, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"bare", "<null>"}, {"c", "x y"}}));

  set.clear();
  // Nothing is rolled back: a=1 stays set, bad=2 is refused, and c=3 is never tried.
  EXPECT_FALSE(walkAttributeList(KobString("a=1 bad=2 c=3"), texts, error, setter));
  EXPECT_EQ(error.str(), "set 'bad' (refused)");
  EXPECT_EQ(set.size(), 1u);

  EXPECT_FALSE(walkAttributeList(KobString("a='open"), texts, error, setter));
  EXPECT_EQ(error.str(), "parse");
  // An empty list has nothing to set and counts as success.
  EXPECT_TRUE(walkAttributeList(KobString(""), texts, error, setter));
}

TEST(KoorxConfig, SetOptionsSetsAndABareNameRemoves) {
  ASSERT_EQ(kowfSetConfigOptions("KOORXTEST/A=1 KOORXTEST/B='two words'"), 0);
  KobString value;
  ASSERT_TRUE(kobGetConfigOptions("")->get("KOORXTEST/B", value));
  EXPECT_EQ(value.str(), "two words");
  // This call also clears away what the test has set, so no option of it is left for later tests.
  ASSERT_EQ(kowfSetConfigOptions("KOORXTEST/A KOORXTEST/B"), 0);
  EXPECT_FALSE(kobGetConfigOptions("")->get("KOORXTEST/A", value));
  // The quote is never closed, so the list is refused and the option named in it stays unset.
  EXPECT_EQ(kowfSetConfigOptions("KOORXTEST/A='open"), -1);
  EXPECT_FALSE(kobGetConfigOptions("")->get("KOORXTEST/A", value));
}

// ---- Engine handle -------------------------------------------------------------------

std::atomic<int> stepEngineAsks{0};
// Counts the requests, so a test can tell a step engine that was never asked for from one that was
// asked for and refused.
StepEngine* noStepEngine(int) {
  ++stepEngineAsks;
  return nullptr;
}

class KoorxEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char pattern[] = "/tmp/koorx_engine_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // Set before a test makes its engine, since creating one fails when no plugin folder is given.
    setOption("BASE/PLUGIN_PATH", folder.c_str());
    setOption("VAULT/DEFAULT", nullptr);
  }
  void TearDown() override {
    // The engine is freed before the options and the folder it was made with are taken away. Tests
    // that make no engine here leave the pointer null.
    if (engine) engine->functions->engineFree(engine);
    setOption("BASE/PLUGIN_PATH", nullptr);
    setOption("VAULT/DEFAULT", nullptr);
    // With an error code remove_all reports a failure instead of throwing, so a leftover folder
    // cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // INT_MIN has bit 31 set and no other, which puts off making the step engine, so most tests here
  // do not need one.
  void create(int flags = INT_MIN) {
    engine = kowfEngineCreate(flags, &errors.record);
    ASSERT_NE(engine, nullptr) << errors.last();
  }
  const EngineHandleTable& e() const { return *engine->functions; }
  static WEJob* jobOf(JobHandle* job) { return jobRecord(job)->job; }
  // A null value is shown as "<null>", which keeps it apart from an input that is set but empty.
  static std::string input(JobHandle* job, const char* name) {
    WECallCtx ctx;
    KobString value;
    jobOf(job)->getJobInput(&ctx, KobString(name), value);
    return value.isNull() ? "<null>" : value.str();
  }

  std::string folder;
  // The engine is given the address of this record, so the recorder must live at least as long as
  // the handle. TearDown frees the engine before the fixture's members go.
  ErrorRecorder errors{"engine", nullptr};
  EngineHandle* engine = nullptr;
  const std::string jobFile = std::string(KOWF_TEST_DATA) + "/jobdoc/handwritten.xml";
};

TEST_F(KoorxEngineTest, CreateFailsWithTheRegistrationTextWithoutAPluginFolder) {
  // Takes back the folder that SetUp has set, as this is the condition under test.
  setOption("BASE/PLUGIN_PATH", nullptr);
  EXPECT_EQ(kowfEngineCreate(INT_MIN, &errors.record), nullptr);
  ASSERT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(errors.last().rfind("KOWF-468:", 0), 0u) << errors.last();
  // Without a record the failure is seen only in the result.
  EXPECT_EQ(kowfEngineCreate(0, nullptr), nullptr);
}

TEST_F(KoorxEngineTest, BitThirtyOneAloneDefersTheStepEngine) {
  // The factory in use before is kept and set again at the end, so later tests get the usual step
  // engine.
  const StepEngineFactory previous = kostageSetFactory(noStepEngine);
  stepEngineAsks = 0;
  EngineHandle* deferred = kowfEngineCreate(INT_MIN, &errors.record);
  EXPECT_NE(deferred, nullptr) << errors.last();
  // No request may have been made yet. A handle alone would not prove the delay, but the counter
  // does.
  EXPECT_EQ(stepEngineAsks.load(), 0);
  if (deferred) deferred->functions->engineFree(deferred);

  // Bit 0 is the C++ factory's flag, not this one's: the step engine is made at once, and
  // here it cannot be.
  EXPECT_EQ(kowfEngineCreate(1, &errors.record), nullptr);
  EXPECT_EQ(stepEngineAsks.load(), 1);
  EXPECT_EQ(errors.last().rfind("KOWF-1103:", 0), 0u) << errors.last();
  kostageSetFactory(previous);
}

TEST_F(KoorxEngineTest, JobsComeAsHandlesThatFreeTheirJob) {
  create();
  JobHandle* made = e().engineCreateJob(engine);
  ASSERT_NE(made, nullptr) << errors.last();
  EXPECT_NE(jobOf(made), nullptr);
  EXPECT_EQ(made->functions->jobIsConverted(made), 0);

  // The last argument is 0, so the path is taken as a plain file and no repository is involved.
  JobHandle* loaded = e().engineLoadJob(engine, jobFile.c_str(), 0);
  ASSERT_NE(loaded, nullptr) << errors.last();
  // Loading from a file also records the path in the job input FILENAME.
  EXPECT_EQ(input(loaded, "FILENAME"), jobFile);
  EXPECT_EQ(loaded->functions->jobIsConverted(loaded), 0);

  // A failing slot of the job table says so to the job's record and the engine's.
  ErrorRecorder jobErrors{"job", nullptr};
  // The job's record is set in addition to the engine's, so one failure should add one text to
  // each, and both must be the same text.
  loaded->functions->jobSetErrorCallback(loaded, &jobErrors.record);
  const size_t before = errors.texts.size();
  int notFound = -1;
  JobNodeHandle* missing = loaded->functions->jobGetNode(loaded, "A", &notFound);
  // An unknown name still yields a handle, with the flag set to 1 to say that the node does not
  // exist. Callers must check the flag rather than the pointer, and must free this handle as well.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(notFound, 1);
  EXPECT_EQ(jobErrors.texts.size(), 1u);
  EXPECT_EQ(errors.texts.size(), before + 1);
  EXPECT_EQ(errors.last(), jobErrors.texts.back());
  missing->functions->jobNodeFree(missing);

  // The jobs are freed in the test because the engine that made them goes later, in TearDown.
  made->functions->jobFree(made);
  loaded->functions->jobFree(loaded);
}

TEST_F(KoorxEngineTest, LoadJobXmlTakesExactlyLengthBytes) {
  create();
  std::ifstream in(jobFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const int length = static_cast<int>(text.size());
  // A loader that read up to the terminating zero would stumble over these bytes, so success
  // proves that it stopped at length.
  text += "trailing bytes that are no XML";
  JobHandle* job = e().engineLoadJobXml(engine, text.c_str(), length);
  ASSERT_NE(job, nullptr) << errors.last();
  EXPECT_EQ(job->functions->jobIsConverted(job), 0);
  job->functions->jobFree(job);

  // Five bytes short, the document is incomplete. The rest of it does follow in memory, but the
  // loader must not read on to find it.
  EXPECT_EQ(e().engineLoadJobXml(engine, text.c_str(), length - 5), nullptr);
  EXPECT_FALSE(errors.last().empty());
}

TEST_F(KoorxEngineTest, LoadJobThroughTheDefaultRepository) {
  create();
  // No default repository: the acquire text, then the plain path without REPOSITORY.
  JobHandle* job = e().engineLoadJob(engine, jobFile.c_str(), 1);
  ASSERT_NE(job, nullptr) << errors.last();
  ASSERT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(errors.last().rfind("Failed to acquire default repository (", 0), 0u) << errors.last();
  EXPECT_EQ(input(job, "REPOSITORY"), "<null>");
  job->functions->jobFree(job);

  // The engine already exists at this point, so the next load shows that the default repository is
  // looked up for each load and not fixed when the engine is made.
  setOption("VAULT/DEFAULT", "main");
  job = e().engineLoadJob(engine, jobFile.c_str(), 1);
  ASSERT_NE(job, nullptr) << errors.last();
  EXPECT_EQ(input(job, "REPOSITORY"), "main");
  job->functions->jobFree(job);

  struct Case {
    const char* path;
    int useRepository;
    const char* startsWith;
  };
  // The default repository set above is still in force. The first path is in capitals to show that
  // the scheme is recognized whatever its case.
  const Case refused[] = {
      {"HTTPS://example.invalid/a.kjf", 1, "Execution of content repository job is not permitted."},
      {"repo:a.kjf", 1, "Failed to resolve job path 'repo:a.kjf' ("},
      // Without the repository the path goes to the file loader unchanged, which reads no web.
      {"https://example.invalid/a.kjf", 0, "KOWF-472:"},
  };
  for (const Case& c : refused) {
    // Cleared for each case, so a count of one means that this load sent exactly one text.
    errors.texts.clear();
    EXPECT_EQ(e().engineLoadJob(engine, c.path, c.useRepository), nullptr) << c.path;
    ASSERT_EQ(errors.texts.size(), 1u) << c.path;
    EXPECT_EQ(errors.last().rfind(c.startsWith, 0), 0u) << errors.last();
  }
}

TEST_F(KoorxEngineTest, LoadFromStateFileNeedsTheDefaultRepositoryWhenAsked) {
  create();
  EXPECT_EQ(e().engineLoadJobFromStateFile(engine, "/nonexistent/x.wfs", 1), nullptr);
  // Nothing is loaded: only the acquire text is sent.
  ASSERT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(errors.last().rfind("Failed to acquire default repository (", 0), 0u) << errors.last();

  errors.texts.clear();
  // The same missing file without the repository request gets past the repository step, and the
  // error now comes from reading the state file.
  EXPECT_EQ(e().engineLoadJobFromStateFile(engine, "/nonexistent/x.wfs", 0), nullptr);
  ASSERT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(errors.last().rfind("KOWF-1597:", 0), 0u) << errors.last();
}

TEST_F(KoorxEngineTest, StateFilesAreListedRowByRowAndDeleted) {
  create();
  std::vector<std::string> paths;
  // Two runs of the same job in the same folder. The state object goes at the end of each round,
  // but its file stays on disk for the listing.
  for (int i = 0; i < 2; ++i) {
    WorkflowState state;
    KobString error;
    ASSERT_EQ(state.create(KobString("J1"), KobString(""), KobString(folder), KobString("run"), 0, KobString(""), true,
                           &error),
              0)
        << error.str();
  }
  // The result is the number of rows found, not a status code as in the calls below.
  ASSERT_EQ(e().engineOpenStateFiles(engine, "J1", folder.c_str()), 2) << errors.last();
  const char* file = nullptr;
  const char* stamp = nullptr;
  // Going back to row 0 after row 1 checks that rows can be asked for in any order.
  for (int index : {0, 1, 0}) {
    ASSERT_EQ(e().engineGetStateFile(engine, index, &file, &stamp), 0) << errors.last();
    // Both rows end in the same file name, so it is the folder part that tells the two runs apart.
    EXPECT_TRUE(std::string(file).ends_with("/J1.wfs")) << file;
    EXPECT_EQ(std::strlen(stamp), 19u) << stamp;
    // The text is copied into a std::string, so the path no longer depends on the pointer, which
    // the later calls overwrite.
    if (index == 1) paths.push_back(file);
  }
  // Index 2 is one past the last row. The output is set to an empty text, so a caller does not go
  // on with the path of the row before.
  EXPECT_EQ(e().engineGetStateFile(engine, 2, &file, &stamp), 1);
  EXPECT_STREQ(file, "");
  EXPECT_FALSE(errors.last().empty());

  errors.texts.clear();
  // The job name has to match the state file. The refused call leaves the file in place, which the
  // successful deletion below relies on.
  EXPECT_EQ(e().engineDeleteStateFile(engine, "OTHER", paths[0].c_str()), 1);
  EXPECT_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(e().engineDeleteStateFile(engine, "J1", paths[0].c_str()), 0) << errors.last();
  // Opening again makes a new listing; one row left shows that exactly one file was deleted.
  EXPECT_EQ(e().engineOpenStateFiles(engine, "J1", folder.c_str()), 1);
}

TEST_F(KoorxEngineTest, NodeTypeListingGivesRowsOrSaysWhyNot) {
  create();
  const int count = e().engineGetNodeTypeCount(engine);
  // Which node types exist depends on the installation, so an empty listing is accepted as long as
  // a reason was given.
  if (count == 0) {
    EXPECT_FALSE(errors.last().empty());
    return;
  }
  const char* type = nullptr;
  const char* description = nullptr;
  // Starts at -1, a value the check below rejects, so the first row passes only if the flags were
  // really written.
  int flags[3] = {-1, -1, -1};
  // First, last and first again. With a single type the three are the same row.
  for (int index : {0, count - 1, 0}) {
    ASSERT_EQ(e().engineGetNodeType(engine, index, &type, &description, &flags[0], &flags[1], &flags[2]), 0);
    EXPECT_STRNE(type, "");
    for (int flag : flags) EXPECT_TRUE(flag == 0 || flag == 1);
  }
  EXPECT_EQ(e().engineGetNodeType(engine, count, &type, &description, &flags[0], &flags[1], &flags[2]), 1);
}

// ---- File cache ----------------------------------------------------------------------

struct HostEntry {
  // Must stay the first member: the functions below cast the pointer to this entry back to the
  // HostEntry around it, which works only when both have the same address.
  FileCacheEntry entry;
  const char* error;
  const char* text;
  double date;
  int flag;
};
// The order is fixed by the function table: error, text, date, flag. The lambdas capture nothing,
// so they can serve as plain C function pointers.
const FileCacheEntryFunctions kEntryFunctions = {
    [](FileCacheEntry* e) { return reinterpret_cast<HostEntry*>(e)->error; },
    [](FileCacheEntry* e) { return reinterpret_cast<HostEntry*>(e)->text; },
    [](FileCacheEntry* e) { return reinterpret_cast<HostEntry*>(e)->date; },
    [](FileCacheEntry* e) { return reinterpret_cast<HostEntry*>(e)->flag; },
};
// The date is in seconds with a fraction, so 86400.5 must arrive as 86400500 milliseconds.
HostEntry goodEntry{{&kEntryFunctions}, nullptr, "cached text", 86400.5, 1};
// The error text alone marks an entry as failed, whatever its other fields hold.
HostEntry failedEntry{{&kEntryFunctions}, "the host's reason", nullptr, 0, 0};
// Has no error text, but NaN cannot be turned into a date, so the failure has to be found during
// the conversion.
HostEntry badDateEntry{{&kEntryFunctions}, nullptr, "x", NAN, 0};

// A null result means that the host has no entry for the path. The entries are globals, so their
// addresses stay valid after the call returns.
FileCacheRecord hostCache{[](FileCacheRecord*, const char* path) -> FileCacheEntry* {
  const std::string p(path);
  if (p == "/good") return &goodEntry.entry;
  if (p == "/failed") return &failedEntry.entry;
  if (p == "/baddate") return &badDateEntry.entry;
  return nullptr;
}};

TEST_F(KoorxEngineTest, FileCacheAnswersThroughTheHostsEntries) {
  create();
  ASSERT_EQ(e().engineSetFileCacheManager(engine, &hostCache), 0);
  struct Probe {
    // A static member function, because the visitor is passed as a plain function pointer, which a
    // capturing lambda could not be.
    static void visit(FileAccessCacheManager* m, void*) {
      KobString text, error;
      bool flag = false;
      KobDate date;
      EXPECT_EQ(m->getText(nullptr, KobString("/good"), text, error), 0);
      EXPECT_EQ(text.str(), "cached text");
      EXPECT_TRUE(error.isEmpty());
      EXPECT_EQ(m->getFlag(nullptr, KobString("/good"), flag, error), 0);
      EXPECT_TRUE(flag);
      EXPECT_EQ(m->getDate(nullptr, KobString("/good"), date, error), 0);
      EXPECT_EQ(date.msSinceEpoch, 86400500);

      // The results tell three cases apart: 0 for an answer, 1 for a path without an entry, 2 for
      // an entry that cannot give the value.
      EXPECT_EQ(m->getText(nullptr, KobString("/absent"), text, error), 1);
      EXPECT_EQ(error.str().rfind("KOWF-29:", 0), 0u) << error.str();
      EXPECT_NE(error.str().find("(Cache entry wrapper)"), std::string::npos);
      EXPECT_EQ(m->getFlag(nullptr, KobString("/failed"), flag, error), 2);
      EXPECT_EQ(error.str(), "the host's reason");
      EXPECT_EQ(m->getDate(nullptr, KobString("/baddate"), date, error), 2);
      // Still the date read from the good entry above, so that call has to come first. A failed
      // call leaves the output alone.
      EXPECT_EQ(date.msSinceEpoch, 86400500);  // unchanged
      EXPECT_TRUE(m->isEnabled(nullptr));
    }
  };
  // True means that a manager was found and visited. Without this check the expectations inside
  // the visitor could be skipped unnoticed.
  EXPECT_TRUE(kovaultVisitFileCacheManager(&Probe::visit, nullptr));

  // The manager is found without the engine handle, so it has to be taken out again, or later
  // tests would meet the host entries of this one.
  EXPECT_EQ(e().engineSetFileCacheManager(engine, nullptr), 0);
  EXPECT_FALSE(kovaultVisitFileCacheManager(&Probe::visit, nullptr));
}

// ---- A C host ------------------------------------------------------------------------

TEST_F(KoorxEngineTest, ACHostMakesAnEngineAndAJob) {
  // Starts empty and is filled by the C side, within the given size; it is printed if the result
  // is not 0. The fixture's engine is not used here, as the host makes its own from the plugin
  // folder.
  char message[512] = "";
  EXPECT_EQ(kowfCHostRun(folder.c_str(), message, sizeof message), 0) << message;
}

}  // namespace
