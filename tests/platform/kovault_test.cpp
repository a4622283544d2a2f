// Job references to local files, repository configuration, the file-cache hook and the
// replaceable provider.
#include <gtest/gtest.h>

#include <kocore.h>
#include <kovault.h>
#include <kovault/testing.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

KobConfigOptions& config() { return *kobGetConfigOptions(""); }

// One reference with its expected outcome. The file and the relative flag are compared only when
// ok is true, errorPart only when it is false.
struct ResolveCase {
  const char* reference;
  bool ok;
  const char* file;       // on success
  bool relative;          // on success
  const char* errorPart;  // on failure
};

// Plain paths pass through unchanged, and the drive letter in "C:\x" is not taken for a scheme. A
// file reference is percent-decoded and needs an absolute path, with no host or localhost in any
// letter case. Other schemes are refused, and the error repeats the scheme as the caller wrote it.
const ResolveCase kResolveCases[] = {
    {"a/b", true, "a/b", true, nullptr},
    {"/a/b", true, "/a/b", false, nullptr},
    {"C:\\x", true, "C:\\x", true, nullptr},
    {"file:///a%20b", true, "/a b", false, nullptr},
    {"file:/a", true, "/a", false, nullptr},
    {"file://localhost/a", true, "/a", false, nullptr},
    {"FILE://LocalHost/a", true, "/a", false, nullptr},
    {"file://host/x", false, nullptr, false, "host"},
    {"file:a", false, nullptr, false, "absolute"},
    {"file:///a?b", false, nullptr, false, "query"},
    {"file:///a%00b", false, nullptr, false, "NUL"},
    {"file:///a%zz", false, nullptr, false, "not a valid file reference"},
    {"HTTPS://x", false, nullptr, false, "repository access is not available for 'HTTPS' references"},
    {"repo:x", false, nullptr, false, "repository access is not available for 'repo' references"},
    {"kowt:t", false, nullptr, false, "repository access is not available for 'kowt' references"},
};

TEST(KovaultFileName, Table) {
  for (const ResolveCase& c : kResolveCases) {
    SCOPED_TRACE(c.reference);
    // Separate strings, and one string as both reference and file, as callers do.
    for (bool aliased : {false, true}) {
      SCOPED_TRACE(aliased ? "aliased" : "separate");
      KobString reference(c.reference);
      // The starting texts here and in error are ones the call would not produce, so a result that
      // was never written is told apart from a correct one.
      KobString separate("untouched");
      KobString& file = aliased ? reference : separate;
      KobString error("stale");
      // Starts as the opposite of the expected value, so the check passes only if the call sets
      // the flag.
      bool relative = !c.relative;
      bool ok = generateFilenameFromURIandRepository(nullptr, reference, KobString("repo"), file, &relative, error);
      ASSERT_EQ(ok, c.ok) << error.str();
      if (c.ok) {
        EXPECT_EQ(file.str(), c.file);
        EXPECT_EQ(relative, c.relative);
        // A successful call also clears the old error text.
        EXPECT_TRUE(error.isEmpty());
      } else {
        EXPECT_NE(error.str().find(c.errorPart), std::string::npos) << error.str();
        // On failure the output keeps its earlier value. When reference and output are one string,
        // this means it must not be overwritten before the whole reference has been accepted.
        EXPECT_EQ(file.str(), aliased ? c.reference : "untouched");
      }
    }
  }
}

TEST(KovaultFileName, NullRelativeFlagAndNullReference) {
  KobString file, error;
  EXPECT_TRUE(generateFilenameFromURIandRepository(nullptr, KobString("file:/x"), KobString(), file, nullptr, error));
  EXPECT_EQ(file.str(), "/x");
  // A null reference stays null, so callers can tell "no file" apart.
  bool relative = false;
  // file still holds "/x" from the call above, so the null found below must have been written by
  // this call.
  EXPECT_TRUE(generateFilenameFromURIandRepository(nullptr, KobString(), KobString(), file, &relative, error));
  EXPECT_TRUE(file.isNull());
}

// Clears the VAULT options a test sets.
class KovaultRepository : public testing::Test {
 protected:
  void TearDown() override {
    // The loop goes over a snapshot because it removes options while it runs.
    for (const auto& [key, value] : config().snapshot()) {
      if (key.startsWith("VAULT/", false)) config().set(key.view(), KobString());
    }
  }
};

// Holds the manager for one test and releases it at the end. The destructor accepts a null
// manager, but lastError does not, so tests check the pointer first.
struct Manager {
  RepositoryConfigurationManager* manager = getRepositoryConfigurationManager();
  ~Manager() {
    if (manager) manager->release();
  }
  KobString lastError() const {
    KobString out;
    manager->getLastError(out);
    return out;
  }
};

TEST_F(KovaultRepository, ReadsConfiguration) {
  config().set("VAULT/main/CONNECTION", KobString("dsn=warehouse;host=db1"));
  // Spelled in another letter case on purpose: the value must still be found as the prefix of
  // "main".
  config().set("vault/MAIN/prefix", KobString("P_"));
  config().set("VAULT/main/SCHEMA", KobString("S"));
  config().set("VAULT/main/FULL_PREFIX", KobString("S.P_"));
  config().set("VAULT/bare/SCHEMA", KobString("only"));
  Manager m;
  ASSERT_NE(m.manager, nullptr);

  RepositoryConfiguration* repo = m.manager->getRepository(KobString("main"));
  ASSERT_NE(repo, nullptr);
  KobString connection, full, prefix, schema;
  repo->getConnection(connection);
  repo->getFullPrefix(full);
  repo->getPrefixAndSchema(prefix, schema);
  EXPECT_EQ(connection.str(), "dsn=warehouse;host=db1");
  EXPECT_EQ(full.str(), "S.P_");
  EXPECT_EQ(prefix.str(), "P_");
  EXPECT_EQ(schema.str(), "S");
  // A repository is released by its caller, separately from the manager that returned it.
  repo->release();

  // Keys not set read as blank, not null: they become macro values.
  repo = m.manager->getRepository(KobString("bare"));
  ASSERT_NE(repo, nullptr);
  // connection still holds the text read from "main", so this also shows that an unset option
  // overwrites the output.
  repo->getConnection(connection);
  EXPECT_FALSE(connection.isNull());
  EXPECT_TRUE(connection.isEmpty());
  repo->release();

  EXPECT_EQ(m.manager->getRepository(KobString("absent")), nullptr);
  EXPECT_NE(m.lastError().str().find("absent"), std::string::npos);
  // The name becomes the middle part of a VAULT/<name>/... option key. A slash is therefore
  // refused even in "main/CONNECTION", which spells the rest of an existing key.
  for (const char* bad : {"", "main/CONNECTION", "a\nb"}) {
    EXPECT_EQ(m.manager->getRepository(KobString(bad)), nullptr) << bad;
  }
}

TEST_F(KovaultRepository, RefusesConnectionsWithCredentials) {
  // The password key is recognised in several spellings, in any letter case and with spaces around
  // it, and also as the part after the colon in a URL's user field.
  const char* withSecrets[] = {"dsn=w;Password=x", "dsn=w; PWD = x", "postgres://u:secret@db/w", "passwd=x"};
  // Near misses that must be accepted: a user without a password, a key that only begins with
  // "password", and a colon that belongs to a port.
  const char* clean[] = {"dsn=w;user=u", "postgres://u@db/w", "dsn=w;password_file=/etc/w", "host=db:5432"};
  Manager m;
  for (const char* text : withSecrets) {
    // The manager was made before this option was set and the value changes on each pass, so
    // getRepository has to read the configuration at every call.
    config().set("VAULT/r/CONNECTION", KobString(text));
    EXPECT_EQ(m.manager->getRepository(KobString("r")), nullptr) << text;
    EXPECT_NE(m.lastError().str().find("credentials"), std::string::npos);
    // The error may name the problem but must not repeat the value; the URL in the list contains
    // this word.
    EXPECT_EQ(m.lastError().str().find("secret"), std::string::npos);
  }
  for (const char* text : clean) {
    config().set("VAULT/r/CONNECTION", KobString(text));
    RepositoryConfiguration* repo = m.manager->getRepository(KobString("r"));
    ASSERT_NE(repo, nullptr) << text;
    repo->release();
  }
}

TEST_F(KovaultRepository, DefaultRepository) {
  Manager m;
  KobString name("kept");
  EXPECT_FALSE(m.manager->getDefaultRepository(name));
  // A failed lookup leaves the caller's text as it was.
  EXPECT_EQ(name.str(), "kept");
  EXPECT_NE(m.lastError().str().find("VAULT/DEFAULT"), std::string::npos);

  config().set("VAULT/DEFAULT", KobString(""));
  EXPECT_FALSE(m.manager->getDefaultRepository(name));

  config().set("VAULT/DEFAULT", KobString("main"));
  EXPECT_TRUE(m.manager->getDefaultRepository(name));
  EXPECT_EQ(name.str(), "main");
}

TEST(KovaultLineage, TheGraphNamesEachObjectOnceAndLinksTheJobToIt) {
  KoLineageAnalysis* analysis = getKoLineageAnalysis();
  KoResourceManager* manager = createKoResourceManager();
  ASSERT_NE(analysis, nullptr);
  ASSERT_NE(manager, nullptr);
  LineageGraph* graph = analysis->createGraph();
  ASSERT_NE(graph, nullptr);
  LineageObjectFactory* factory = analysis->getFactory();
  const KobString none("");
  KobString out("unset"), error;
  // The result is written from the job's point of view, so without a job object the call fails and
  // explains itself in error.
  EXPECT_FALSE(analysis->writeResult(out, error, 0));  // no job object yet
  EXPECT_FALSE(error.isEmpty());

  EXPECT_TRUE(manager->linkFileLineage(KobString("/data/in.csv"), factory, graph));
  EXPECT_TRUE(manager->linkFileLineage(KobString("/data/in.csv"), factory, graph));  // once
  EXPECT_TRUE(
      manager->linkTableLineage(factory, graph, KobString("ORDERS"), KobString("db"), none, KobString("s"), none));
  // The tab inside the name must come out as a backslash and a t, because tabs separate the fields
  // of the result.
  EXPECT_TRUE(manager->linkRuleLineage(factory, graph, KobString("r\tule"), none, none, none));
  EXPECT_FALSE(manager->linkDataLineage(factory, graph, none, KobString("b")));  // no name
  // Looking an object up does not create it: the job is unknown until factory->create makes it
  // below.
  EXPECT_EQ(manager->findObject(factory, none, KobString("/jobs/a.kjf"), KobString("/jobs/a.kjf"), none, none),
            nullptr);

  KobString folder, name;
  ASSERT_TRUE(manager->splitPath(KobString("/jobs/a.kjf"), folder, name));
  EXPECT_EQ(folder.str(), "/jobs");
  EXPECT_EQ(name.str(), "a.kjf");
  LineageObject* job = factory->create(folder, name, KobString("/jobs/a.kjf"));
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(analysis->addObject(job, graph));
  // The caller gives up its own reference right after adding the object. The job still appears in
  // the result, so the analysis does not rely on this one.
  job->release();
  graph->release();  // the result does not depend on the graph any more
  ASSERT_TRUE(analysis->writeResult(out, error, 0)) << error.str();
  // The job has number 1 although it was added last; the others follow in the order they were
  // linked. The file was linked twice but has one object line and one link, and the refused data
  // link left no trace.
  EXPECT_EQ(out.str(),
            "lineage\t1\n"
            "object\t1\tJOB\t/jobs/a.kjf\t/jobs\ta.kjf\n"
            "object\t2\tFILE\t/data/in.csv\n"
            "object\t3\tTABLE\tORDERS\tdb\t\ts\n"
            "object\t4\tRULE\tr\\tule\n"
            "link\t1\t2\tuses\n"
            "link\t1\t3\tuses\n"
            "link\t1\t4\tuses\n");
  manager->release();
  analysis->release();
}

// A manager that counts its releases in a shared counter.
class CountingManager final : public FileAccessCacheManager {
 public:
  explicit CountingManager(std::atomic<int>* released) : released_(released) {}
  int getText(void*, const KobString&, KobString& text, KobString&) override {
    text = KobString("cached");
    return 0;
  }
  int getFlag(void*, const KobString&, bool& flag, KobString&) override {
    flag = true;
    return 0;
  }
  int getDate(void*, const KobString&, KobDate& date, KobString&) override {
    date = KobDate(1);
    return 0;
  }
  bool isEnabled(void*) override { return true; }
  // The object deletes itself, so it must come from new and must not be used afterwards. The
  // counter is raised first, because the pointer to it is a member and is gone after the delete.
  void release() override {
    released_->fetch_add(1);
    delete this;
  }
  void noOperation(void*) override {}

 private:
  std::atomic<int>* released_;
};

// The callback does nothing; the return value alone tells whether there was a manager to visit.
bool installed() {
  return kovaultVisitFileCacheManager([](FileAccessCacheManager*, void*) {}, nullptr);
}

TEST(KovaultFileCache, InstallReplaceRemove) {
  std::atomic<int> released{0};
  // This needs a start without a manager, so each test that installs one must remove it before it
  // ends.
  EXPECT_FALSE(installed());
  auto* first = new CountingManager(&released);
  // The call takes ownership: from here on, the manager is released when it is replaced or
  // removed, not by the test.
  EXPECT_EQ(setFileCacheManager(first), 0);
  EXPECT_EQ(setFileCacheManager(first), 0);  // the same one again: kept, not released
  EXPECT_EQ(released.load(), 0);

  KobString text;
  // The callback captures nothing, so the string it fills is handed through the data pointer and
  // cast back inside.
  ASSERT_TRUE(kovaultVisitFileCacheManager(
      [](FileAccessCacheManager* manager, void* data) {
        KobString error;
        manager->getText(nullptr, KobString("/p"), *static_cast<KobString*>(data), error);
      },
      &text));
  EXPECT_EQ(text.str(), "cached");

  // Installing a second manager releases the first, which brings the count to 1. Removing the
  // second with null brings it to 2.
  EXPECT_EQ(setFileCacheManager(new CountingManager(&released)), 0);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(setFileCacheManager(nullptr), 0);
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(installed());
  EXPECT_EQ(setFileCacheManager(nullptr), 0);
}

TEST(KovaultFileCache, ConcurrentReplacementReleasesEachOnce) {
  std::atomic<int> released{0};
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each call hands over a new manager and releases the one it replaces, which another thread
      // may have installed. If two calls released the same one, the total would be wrong and the
      // object deleted twice.
      for (int i = 0; i < kEach; ++i) setFileCacheManager(new CountingManager(&released));
    });
  }
  for (auto& thread : threads) thread.join();
  // The last manager installed is still in place after the threads end. Without this call the
  // count would be 799, not 4 * 200 = 800.
  setFileCacheManager(nullptr);
  EXPECT_EQ(released.load(), kThreads * kEach);
}

// Replaces only the file name lookup; the other provider calls are inherited.
class FakeProvider final : public KovaultProvider {
 public:
  bool generateFilenameFromURIandRepository(void*, const KobString& reference, const KobString& repository,
                                            KobString& file, bool* relative, KobString&) override {
    // Both arguments are built into the result, so the test can see that they reached the provider
    // unchanged.
    file = KobString("/repo/" + repository.str() + "/" + reference.str());
    // The flag is optional for callers, and the test below passes null for it.
    if (relative) *relative = false;
    return true;
  }
};

TEST(KovaultProvider, ReplacesAndRestores) {
  // The provider lives on the stack and must be removed before the test returns. The checks up to
  // that point are EXPECTs, so a failure among them cannot skip the removal.
  FakeProvider fake;
  // The call returns the provider that was set before; null means that none had replaced the
  // platform's own.
  EXPECT_EQ(kovaultSetProvider(&fake), nullptr);
  KobString file, error;
  EXPECT_TRUE(generateFilenameFromURIandRepository(nullptr, KobString("repo:x"), KobString("r"), file, nullptr, error));
  EXPECT_EQ(file.str(), "/repo/r/repo:x");
  // What the provider does not replace keeps the platform's behaviour.
  Manager m;
  EXPECT_NE(m.manager, nullptr);
  KoLineageAnalysis* analysis = getKoLineageAnalysis();
  EXPECT_NE(analysis, nullptr);
  if (analysis) analysis->release();

  EXPECT_EQ(kovaultSetProvider(nullptr), &fake);
  // With the platform's behaviour back, "repo:x" is refused again, as in the table of references
  // above.
  EXPECT_FALSE(
      generateFilenameFromURIandRepository(nullptr, KobString("repo:x"), KobString("r"), file, nullptr, error));
}

}  // namespace
