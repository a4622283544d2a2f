// The engine object: reference counting, the step engine, the process pool, the
// embedded-run counters, job files and job references.
#include "impl_we_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kostage/testing.h>
#include <kovault/testing.h>
#include <koworkers/testing.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

KobConfigOptions& config() { return *kobGetConfigOptions(""); }

// A step engine that counts what is made and released, and fails when told to.
struct FakeStage final : StepEngine {
  // Static because the engine obtains its stages through a plain function pointer and the tests
  // never hold the objects themselves. Atomic because stages can be made and released on several
  // threads. The values outlive a test, so SetUp has to reset them.
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> released{0};
  static inline std::atomic<bool> failInit{false};

  bool initialize() override { return !failInit.load(); }
  KobString getErrorText() override { return KobString("stage refused to start"); }
  void release() override {
    // Counted before the object deletes itself. Tests read this counter to learn when the engine
    // was destroyed, since the engine can no longer be asked by then.
    ++released;
    delete this;
  }
  DataJob* loadJob(const KobString&, KobString&, int) override { return nullptr; }

  static StepEngine* make(int) {
    // Counts every stage handed out, including one whose initialize then fails.
    ++made;
    return new FakeStage;
  }
  // Plays a factory that has no step engine to offer, which is a different failure from a stage
  // that refuses to start.
  static StepEngine* none(int) { return nullptr; }
};

// A process pool that counts the references given back.
struct FakePool final : KOPool {
  std::atomic<int> released{0};
  int query() override { return 7; }
  // Only counts and does not delete, because the pool is a member of the fixture and not a heap
  // object.
  void release() override { ++released; }
};

// Every test starts from empty options and the fake stand-ins, and puts the platform's
// own back afterwards.
class EngineTest : public ::testing::Test {
 protected:
  // The fakes must be in place before a test creates its engine. The static counters are set back
  // here because they carry over from the test before.
  void SetUp() override {
    config().clear();
    FakeStage::made = 0;
    FakeStage::released = 0;
    FakeStage::failInit = false;
    kostageSetFactory(&FakeStage::make);
    koppSetProcessPool(&pool_);
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kowf-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    kostageSetFactory(nullptr);
    koppSetProcessPool(nullptr);
    config().clear();
    // With an error code remove_all reports a failed removal instead of throwing, and the
    // assertion below turns it into a test failure.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    ASSERT_FALSE(error) << error.message();
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // An empty plugin folder: registration then gives the compiled-in types only.
  void usePluginFolder() {
    std::string plugins = folder_ + "/plugins";
    ASSERT_EQ(mkdir(plugins.c_str(), 0700), 0);
    config().set("BASE/PLUGIN_PATH", KobString(plugins));
  }

  FakePool pool_;
  std::string folder_;
};

// ---------------------------------------------------------------------------------------
// Reference counting, through the hooks a job uses.

TEST_F(EngineTest, HostReleaseBeforeJobKeepsEngineUntilTheLastRelease) {
  // create gives the host one reference. The count then goes from 1 to 2 with the job, back to 1
  // with the host's release and to 0 with the job's, and only the last step may destroy the
  // engine.
  WEEngineImpl* engine = WEEngineImpl::create(true);
  ASSERT_NE(engine, nullptr);
  // Asking for the step engine makes it exist, since a deferred engine would otherwise have none
  // whose release could be counted.
  ASSERT_NE(engine->getStepEngine(), nullptr);
  EXPECT_EQ(engine->queryProcessPool(), 7);

  engine->addReference();  // a job's
  engine->release();       // the host's
  EXPECT_EQ(FakeStage::released, 0);
  EXPECT_EQ(pool_.released, 0);
  EXPECT_EQ(engine->getErrorText(), "");  // still usable

  engine->release();  // the job's: the last one
  EXPECT_EQ(FakeStage::released, 1);
  EXPECT_EQ(pool_.released, 1);
}

TEST_F(EngineTest, ConcurrentJobReferencesDestroyTheEngineOnce) {
  WEEngine* created = createWorkflowEngine(1);
  ASSERT_NE(created, nullptr);
  auto* engine = static_cast<WEEngineImpl*>(created);
  ASSERT_NE(engine->getStepEngine(), nullptr);

  constexpr int kJobs = 8;
  // The jobs' references are taken before any thread starts. Otherwise the host's release below
  // could destroy the engine before a thread had taken its own.
  for (int i = 0; i < kJobs; ++i) engine->addReference();
  std::vector<std::thread> jobs;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([engine] {
      // Balanced pairs stir the count while other threads change it too. The single release after
      // the loop gives back the reference taken for this job in advance.
      for (int k = 0; k < 100; ++k) {
        engine->addReference();
        engine->release();
      }
      engine->release();
    });
  }
  engine->release();  // the host lets go while the jobs still run
  for (auto& job : jobs) job.join();
  // Whichever thread came last, the nine long-lived references, eight for jobs and one for the
  // host, must end in a single destruction.
  EXPECT_EQ(FakeStage::released, 1);
}

// ---------------------------------------------------------------------------------------
// The step engine.

TEST_F(EngineTest, WithoutDeferRegistrationMakesTheStepEngine) {
  usePluginFolder();
  WEEngineImpl* engine = WEEngineImpl::create(false);
  ASSERT_NE(engine, nullptr);
  // Without deferring, getStepEngine only reports what registration made and does not create a
  // stage on its own.
  EXPECT_EQ(engine->getStepEngine(), nullptr);  // nothing made before registration
  EXPECT_EQ(FakeStage::made, 0);

  KobString error("");
  ASSERT_TRUE(engine->registerPlugins(error)) << error.c_str();
  EXPECT_EQ(FakeStage::made, 1);
  StepEngine* stage = engine->getStepEngine();
  EXPECT_NE(stage, nullptr);

  ASSERT_TRUE(engine->registerPlugins(error)) << error.c_str();
  EXPECT_EQ(FakeStage::made, 1);  // a second registration keeps the first
  EXPECT_EQ(engine->getStepEngine(), stage);
  engine->release();
  EXPECT_EQ(FakeStage::released, 1);
}

TEST_F(EngineTest, WithDeferTheFirstUseMakesTheStepEngineOnce) {
  usePluginFolder();
  WEEngineImpl* engine = WEEngineImpl::create(true);
  ASSERT_NE(engine, nullptr);
  KobString error("");
  ASSERT_TRUE(engine->registerPlugins(error)) << error.c_str();
  EXPECT_EQ(FakeStage::made, 0);

  // One slot per thread, so the threads write to separate elements and need no lock. The slots are
  // read only after all threads have been joined.
  std::vector<StepEngine*> seen(8, nullptr);
  std::vector<std::thread> users;
  for (size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([engine, &seen, i] { seen[i] = engine->getStepEngine(); });
  }
  for (auto& user : users) user.join();
  // Eight threads may ask at the same moment, but the factory must run once and everyone must get
  // that same stage.
  EXPECT_EQ(FakeStage::made, 1);
  ASSERT_NE(seen[0], nullptr);
  for (StepEngine* stage : seen) EXPECT_EQ(stage, seen[0]);
  engine->release();
}

TEST_F(EngineTest, FailingStepEngineFailsRegistrationWithItsText) {
  usePluginFolder();
  FakeStage::failInit = true;
  WEEngineImpl* engine = WEEngineImpl::create(false);
  ASSERT_NE(engine, nullptr);
  KobString error("");
  EXPECT_FALSE(engine->registerPlugins(error));
  EXPECT_EQ(error, "stage refused to start");
  // The stage that refused to start is released during registration. The count is still 1 after
  // the engine goes, so it is not released twice.
  EXPECT_EQ(FakeStage::released, 1);  // not kept
  EXPECT_EQ(engine->getStepEngine(), nullptr);
  engine->release();
  EXPECT_EQ(FakeStage::released, 1);
}

TEST_F(EngineTest, MissingStepEngineFailsWith1103) {
  usePluginFolder();
  // Replaces the factory installed by SetUp; TearDown clears whichever one is set.
  kostageSetFactory(&FakeStage::none);
  WEEngineImpl* engine = WEEngineImpl::create(false);
  ASSERT_NE(engine, nullptr);
  KobString error("");
  EXPECT_FALSE(engine->registerPlugins(error));
  EXPECT_THAT(error.c_str(), StartsWith("KOWF-1103:"));
  engine->release();

  // Deferred: the first use fails the same way and leaves the text for its thread.
  engine = WEEngineImpl::create(true);
  // Creating a deferred engine succeeds even though no stage can be had, so callers must check
  // this result for null.
  EXPECT_EQ(engine->getStepEngine(), nullptr);
  EXPECT_THAT(engine->getErrorText().c_str(), StartsWith("KOWF-1103:"));
  engine->release();
}

TEST_F(EngineTest, RegistrationFailureMakesNoStepEngine) {
  WEEngineImpl* engine = WEEngineImpl::create(false);  // no BASE/PLUGIN_PATH
  ASSERT_NE(engine, nullptr);
  KobString error("");
  EXPECT_FALSE(engine->registerPlugins(error));
  EXPECT_THAT(error.c_str(), StartsWith("KOWF-468:"));
  // Plugin registration comes first and its failure ends the call, so no stage is started for an
  // engine that cannot be used.
  EXPECT_EQ(FakeStage::made, 0);
  engine->release();
}

// ---------------------------------------------------------------------------------------
// Configuration.

TEST_F(EngineTest, WorkTypeFromConfiguration) {
  struct Case {
    const char* value;  // null: key absent
    int workType;
  };
  // The two known words match in any case. Anything else, including the digit 1, gives 0, so the
  // number itself is not accepted as a setting.
  const Case cases[] = {{nullptr, 0}, {"tp", 1}, {"TP", 1}, {"op", 2}, {"Op", 2}, {"1", 0}, {"", 0}};
  for (const Case& c : cases) {
    config().set("ORX/WORKTYPE", c.value ? KobString(c.value) : KobString());
    // A fresh engine for each value, as the expected work type belongs to the configuration set
    // just before it is created.
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->getWorkType(), c.workType) << (c.value ? c.value : "(absent)");
    engine->setWorkType(5);  // stored as given
    EXPECT_EQ(engine->getWorkType(), 5);
    engine->release();
  }
}

TEST_F(EngineTest, EmbeddedCountersFollowTheMaximum) {
  struct Case {
    const char* value;  // null: key absent
    int admitted;       // runs of one job id admitted; -1 without limit
  };
  // A positive number is the limit, and blanks around it are ignored. Zero and negative numbers
  // mean no limit. A text that is no number counts like an absent key and gives the default of
  // 100.
  const Case cases[] = {{"2", 2}, {"0", -1}, {"-3", -1}, {"abc", 100}, {nullptr, 100}, {" 1 ", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    config().set("ORX/MAX_EMBED_COUNT", c.value ? KobString(c.value) : KobString());
    WEEngineImpl* engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
    KobString error("");
    // 150 lies above the default of 100, so an engine that wrongly applied the default instead of
    // no limit would fail in the loop.
    const int tries = c.admitted < 0 ? 150 : c.admitted;
    for (int i = 0; i < tries; ++i) ASSERT_TRUE(enterEmbeddedJob(engine, KobString("job-a"), error)) << i;
    if (c.admitted >= 0) {
      EXPECT_FALSE(enterEmbeddedJob(engine, KobString("job-a"), error));
      EXPECT_EQ(error, kobStringFormat("Failure to create embedded job. Max job count %d reached.", c.admitted));
      EXPECT_TRUE(enterEmbeddedJob(engine, KobString("job-b"), error));  // counted per job id
      // One leave frees exactly one place: the next run is admitted, and the one after it is
      // refused again.
      leaveEmbeddedJob(engine, KobString("job-a"));
      EXPECT_TRUE(enterEmbeddedJob(engine, KobString("job-a"), error));  // room again
      EXPECT_FALSE(enterEmbeddedJob(engine, KobString("job-a"), error));
    } else {
      leaveEmbeddedJob(engine, KobString("job-a"));  // nothing counted, nothing to give back
    }
    engine->release();
  }
}

TEST_F(EngineTest, LeaveWithoutEnterOpensNoRoom) {
  config().set("ORX/MAX_EMBED_COUNT", KobString("1"));
  WEEngineImpl* engine = WEEngineImpl::create(true);
  KobString error("");
  ASSERT_TRUE(enterEmbeddedJob(engine, KobString("j"), error));
  leaveEmbeddedJob(engine, KobString("j"));
  // The count must stop at zero. If it fell to -1, the next enter would bring it only to 0 and a
  // second run would be admitted despite the limit of 1.
  leaveEmbeddedJob(engine, KobString("j"));  // one too many
  EXPECT_TRUE(enterEmbeddedJob(engine, KobString("j"), error));
  EXPECT_FALSE(enterEmbeddedJob(engine, KobString("j"), error));
  engine->release();
}

TEST_F(EngineTest, EmbeddedCountersUnderConcurrentSubJobs) {
  config().set("ORX/MAX_EMBED_COUNT", KobString("3"));
  WEEngineImpl* engine = WEEngineImpl::create(true);
  std::atomic<int> running{0};
  std::atomic<int> overLimit{0};
  std::vector<std::thread> nodes;
  nodes.reserve(8);
  for (int t = 0; t < 8; ++t) {
    nodes.emplace_back([&] {
      KobString error("");
      for (int k = 0; k < 200; ++k) {
        // A refused run was not counted, so it must skip the leave below, which would otherwise
        // give back another thread's place.
        if (!enterEmbeddedJob(engine, KobString("shared"), error)) continue;
        if (++running > 3) ++overLimit;
        // Taken down before leaving. In the opposite order a thread admitted into the freed place
        // could see four running and report a breach that never happened.
        --running;
        leaveEmbeddedJob(engine, KobString("shared"));
      }
    });
  }
  for (auto& node : nodes) node.join();
  EXPECT_EQ(overLimit, 0);
  KobString error("");
  // Once all threads are done every place must be free again: exactly three runs fit. Fewer would
  // mean a lost leave, more a lost enter.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(enterEmbeddedJob(engine, KobString("shared"), error));
  EXPECT_FALSE(enterEmbeddedJob(engine, KobString("shared"), error));
  engine->release();
}

// ---------------------------------------------------------------------------------------
// Job references.

// Records the references that reach the repository library.
struct RecordingVault final : KovaultProvider {
  // References in the order they arrived. An empty list proves that a reference was turned away
  // before it reached the provider.
  std::vector<std::string> seen;
  bool generateFilenameFromURIandRepository(void*, const KobString& reference, const KobString&, KobString& file,
                                            bool* relative, KobString& error) override {
    seen.push_back(reference.str());
    file = reference;
    if (relative) *relative = false;
    error = KobString("");
    return true;
  }
};

TEST_F(EngineTest, WebReferencesAreRefusedWithoutTheAdmittingKeys) {
  RecordingVault vault;
  // The provider is a local object, so it has to be unregistered before the test ends.
  kovaultSetProvider(&vault);
  // The mixed spellings show that the scheme is compared without regard to case, so changing
  // capitals does not get round the refusal.
  for (const char* reference : {"HTTP://x", "https://host/job.xml", "Http://x/y", "hTTpS://x"}) {
    KobString file;
    bool relative = true;
    KobString error("");
    EXPECT_FALSE(resolveJobFileName(KobString(reference), KobString("repo"), file, &relative, error)) << reference;
    EXPECT_EQ(error, "Execution of content repository job is not permitted.");
  }
  EXPECT_TRUE(vault.seen.empty());

  // Either key lets them through to the repository library.
  for (const char* key : {"KOINTL_QRT_BATCH", "METAUSER"}) {
    config().set(key, KobString(""));
    KobString file;
    KobString error("");
    EXPECT_TRUE(resolveJobFileName(KobString("HTTP://x"), KobString(""), file, nullptr, error)) << key;
    // Unset again, so that the second key is tested on its own and the first cannot admit the
    // reference for it.
    config().set(key, KobString());
  }
  EXPECT_EQ(vault.seen, (std::vector<std::string>{"HTTP://x", "HTTP://x"}));
  kovaultSetProvider(nullptr);

  // The platform's own repository library fetches nothing, admitted or not.
  config().set("METAUSER", KobString("someone"));
  KobString file;
  KobString error("");
  EXPECT_FALSE(resolveJobFileName(KobString("HTTP://x/job.xml"), KobString(""), file, nullptr, error));
  EXPECT_FALSE(error.isEmpty());
  // The call still fails, but with a different text, which shows that the admission check was
  // passed and the failure came from the library behind it.
  EXPECT_NE(error, "Execution of content repository job is not permitted.");
}

TEST_F(EngineTest, LocalReferencesResolve) {
  struct Case {
    const char* reference;
    const char* file;
    bool relative;
  };
  const Case cases[] = {{"jobs/a.xml", "jobs/a.xml", true},
                        {"/srv/jobs/a.xml", "/srv/jobs/a.xml", false},
                        {"file:///srv/a%20b.xml", "/srv/a b.xml", false}};
  for (const Case& c : cases) {
    KobString file;
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched is
    // noticed.
    bool relative = !c.relative;
    KobString error("");
    ASSERT_TRUE(resolveJobFileName(KobString(c.reference), KobString(""), file, &relative, error))
        << c.reference << ": " << error.c_str();
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(relative, c.relative) << c.reference;
  }
  // One string as reference and result, as the sub-job node passes it.
  KobString inPlace("file:///x.xml");
  KobString error("");
  // Reference and result are the same object here, so the function must not overwrite the result
  // while it still needs to read the reference.
  ASSERT_TRUE(resolveJobFileName(inPlace, KobString(""), inPlace, nullptr, error));
  EXPECT_EQ(inPlace, "/x.xml");
}

// A sub-job's file as the JOB node, its discovery and a restore find it: a relative name in
// the folder JOBPATH names (as given without one), no file without a name.
TEST_F(EngineTest, SubJobFilesAreFoundThroughJobPath) {
  struct Case {
    const char* reference;
    const char* jobPath;
    const char* file;  // null: no file
  };
  // The job path goes only in front of relative names, subfolders included. An empty path leaves
  // the name as it is, without a leading slash. Absolute paths and file URLs ignore it, and in a
  // URL %20 becomes a blank.
  const Case cases[] = {
      {"child.kjf", "/srv/jobs", "/srv/jobs/child.kjf"},
      {"sub/child.kjf", "/srv", "/srv/sub/child.kjf"},
      {"child.kjf", "", "child.kjf"},
      {"/abs/child.kjf", "/srv/jobs", "/abs/child.kjf"},
      {"file:///abs/c%20d.kjf", "/srv", "/abs/c d.kjf"},
      {"", "/srv/jobs", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Filled beforehand to show that the result is replaced in every case. An empty reference is a
    // success with a null file, so callers must tell that apart from an error.
    KobString file("left over");
    KobString error("");
    ASSERT_TRUE(resolveSubJobFile(KobString(c.reference), KobString(""), KobString(c.jobPath), file, error))
        << error.str();
    if (c.file) {
      EXPECT_EQ(file, c.file);
    } else {
      EXPECT_TRUE(file.isNull());
    }
  }
  // Refused references keep their text; the scheme is compared in any case.
  KobString file;
  KobString error("");
  EXPECT_FALSE(resolveSubJobFile(KobString("hTTp://x/a.kjf"), KobString(""), KobString("/srv"), file, error));
  EXPECT_EQ(error, "Execution of content repository job is not permitted.");
  error = KobString("");
  EXPECT_FALSE(resolveSubJobFile(KobString("ftp://x/a.kjf"), KobString(""), KobString("/srv"), file, error));
  EXPECT_FALSE(error.isEmpty());
}

// ---------------------------------------------------------------------------------------
// Job files.

TEST_F(EngineTest, ReadFileToStringEndsAtAZeroByte) {
  KobString error("");
  EXPECT_EQ(readFileToString(KobString(writeFile("plain.xml", "<?xml a?>\n<b/>")), error), "<?xml a?>\n<b/>");
  // The length 5 is passed explicitly because a string built from the bare literal would already
  // end at the zero. The file thus holds five bytes, of which two come back.
  EXPECT_EQ(readFileToString(KobString(writeFile("zero.xml", std::string("ab\0cd", 5))), error), "ab");
}

TEST_F(EngineTest, LoadJobFileRefusesWhatIsNoJobDocument) {
  ASSERT_EQ(mkdir((folder_ + "/folder.xml").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* message;
  };
  // The declaration must begin at the very first byte, so a byte order mark, a blank or a newline
  // before it is refused. A folder fails like a missing file, an empty file has a code of its own,
  // and a text shorter than the declaration's start is refused like one without it.
  const Case cases[] = {
      {folder_ + "/missing.xml", "KOWF-472:"},
      {folder_ + "/folder.xml", "KOWF-472:"},
      {writeFile("empty.xml", ""), "KOWF-473:"},
      {writeFile("bom.xml", "\xEF\xBB\xBF<?xml version=\"1.0\"?><job/>"), "KOWF-1596:"},
      {writeFile("blank.xml", " <?xml version=\"1.0\"?><job/>"), "KOWF-1596:"},
      {writeFile("newline.xml", "\n<?xml version=\"1.0\"?><job/>"), "KOWF-1596:"},
      {writeFile("short.xml", "<?xm"), "KOWF-1596:"},
      {writeFile("other.xml", "<job/>"), "KOWF-1596:"},
  };
  WEEngineImpl* engine = WEEngineImpl::create(true);
  for (const Case& c : cases) {
    // Starts as true, so finding false afterwards proves that loadJobFile sets the flag on failure
    // as well.
    bool converted = true;
    EXPECT_EQ(engine->loadJobFile(KobString(c.path), &converted), nullptr) << c.path;
    EXPECT_THAT(engine->getErrorText().c_str(), StartsWith(c.message)) << c.path;
    EXPECT_FALSE(converted) << c.path;
  }
  // The path is named in the file errors.
  engine->loadJobFile(KobString(cases[0].path), nullptr);
  EXPECT_THAT(engine->getErrorText().c_str(), HasSubstr("missing.xml"));

  // The declaration test ignores case; such a file reaches the document reader.
  bool converted = true;
  // The result is not checked, only that the failure is neither the declaration error nor the file
  // error, which places it in a later stage of loading.
  engine->loadJobFile(KobString(writeFile("upper.xml", "<?XML version=\"1.0\"?><job/>")), &converted);
  EXPECT_THAT(engine->getErrorText().c_str(), ::testing::Not(StartsWith("KOWF-1596:")));
  EXPECT_THAT(engine->getErrorText().c_str(), ::testing::Not(StartsWith("KOWF-472:")));
  EXPECT_FALSE(converted);
  engine->release();
}

TEST_F(EngineTest, JobFileInputsNameFolderFileAndPath) {
  // The path is split at its last slash: /srv/jobs becomes the folder and daily.xml the file name,
  // while the third input keeps the full path.
  auto inputs = jobFileInputs(KobString("/srv/jobs/daily.xml"));
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].name, "JOBPATH");
  EXPECT_EQ(inputs[0].value, "/srv/jobs");
  EXPECT_EQ(inputs[1].name, "JOBFILENAME");
  EXPECT_EQ(inputs[1].value, "daily.xml");
  EXPECT_EQ(inputs[2].name, "FILENAME");
  EXPECT_EQ(inputs[2].value, "/srv/jobs/daily.xml");

  // Without a slash the folder is empty and the whole reference is the file name. The input is
  // still present, so its position in the list does not change.
  inputs = jobFileInputs(KobString("daily.xml"));
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].value, "");
  EXPECT_EQ(inputs[1].value, "daily.xml");
}

TEST_F(EngineTest, LastErrorBelongsToTheThreadThatFailed) {
  WEEngineImpl* engine = WEEngineImpl::create(true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  hosts.reserve(4);
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      const std::string name = "missing-" + std::to_string(t) + ".xml";
      for (int k = 0; k < 100; ++k) {
        engine->loadJobFile(KobString(folder_ + "/" + name), nullptr);
        // Each thread fails on a file name of its own, so a text without that name must have come
        // from another thread. A negative result from find means not found.
        if (engine->getErrorText().find(name) < 0) ++wrong;
      }
    });
  }
  for (auto& host : hosts) host.join();
  EXPECT_EQ(wrong, 0);
  // The main thread only created the engine, so the 400 failures on the other threads must not
  // show up here.
  EXPECT_EQ(engine->getErrorText(), "");  // this thread never failed
  engine->release();
}

// ---------------------------------------------------------------------------------------
// Operations whose pieces come later fail cleanly.

TEST_F(EngineTest, OperationsWithoutTheirPiecesFailWithAText) {
  WEEngineImpl* engine = WEEngineImpl::create(true);
  auto failedWithText = [engine] { return !engine->getErrorText().isEmpty(); };

  bool any = true;
  EXPECT_EQ(engine->loadJobFromStateFile(KobString("/tmp/none.wfs")), nullptr);
  EXPECT_TRUE(failedWithText());
  // The pointer is never followed. It is non-null only so that the null check below proves that
  // the failing call cleared it.
  WECursor* cursor = reinterpret_cast<WECursor*>(&any);  // any non-null value
  EXPECT_FALSE(engine->getStateFilesCursor(KobString("id"), KobString("/tmp/kowf-no-such-folder"), &cursor));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_FALSE(engine->deleteStateFile(KobString("id"), KobString("/tmp/none.wfs")));
  EXPECT_TRUE(failedWithText());
  engine->release();
}

// ---------------------------------------------------------------------------------------
// The plugin-cache export.

TEST_F(EngineTest, PluginsCacheFailsWhenRegistrationFails) {
  EXPECT_FALSE(workflowEngineCreatePluginsCache());  // no BASE/PLUGIN_PATH
  // The flag must be down again on the failure path too, as it is global and would otherwise mark
  // an export as still running.
  EXPECT_FALSE(creatingPluginsCache.load());
}

TEST_F(EngineTest, PluginsCacheFailsWhenTheDiscoveryDocumentCannotBeWritten) {
  usePluginFolder();
  KobString plugins;
  ASSERT_TRUE(config().get("BASE/PLUGIN_PATH", plugins));
  // A folder where the document would go.
  ASSERT_EQ(mkdir((plugins.str() + "/wfNodes.xml").c_str(), 0700), 0);
  EXPECT_FALSE(workflowEngineCreatePluginsCache());
  EXPECT_FALSE(creatingPluginsCache.load());
  EXPECT_EQ(FakeStage::made, 0);  // the cache engine defers its step engine
}

}  // namespace
