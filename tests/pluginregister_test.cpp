// The plugin registrar: the compiled-in table, the folder scan with its skipped files,
// replacement of a compiled-in type, on-demand loading and its concurrency.
#include "pluginregister.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <koplat.h>
#include <kotrace/testing.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The tests register prepared scenario folders and compare the registrar's type and library tables
// with expected values, the compiled-in types with a table kept here. Loading is watched from
// outside through FixtureCounters: one more factory call means one more load, and live objects are
// those created and not yet released. What happened to skipped files is read from the captured
// log. The scenario folders are shared, so the test that deletes a library works on a copy. The
// configuration and the creatingPluginsCache flag belong to the whole process and are reset around
// each test.
const std::string kScenarios = KOWF_PLUGIN_SCENARIOS;

KobConfigOptions& config() { return *kobGetConfigOptions(""); }

std::string scenario(const char* name) { return kScenarios + "/" + name; }

// The fixture plugin's counters, read through a handle of our own on the same library: as
// long as it is held, the registrar's loads and unloads share the library's static state.
class FixtureCounters {
 public:
  // Create this before the registrar registers, so that the scan's unload does not reset the
  // counters. Declared first it is also destroyed last, after the registrar. The check is an
  // EXPECT because the fatal ASSERT macros cannot be used in a constructor.
  explicit FixtureCounters(const std::string& path) {
    EXPECT_EQ(np_dso_load(KobString(path), kNpDsoUse, &handle_), kNpDsoOk) << path;
    factoryCalls_ = reinterpret_cast<int (*)()>(np_dso_getsym(handle_, "wp_fixture_factory_calls"));
    liveObjects_ = reinterpret_cast<int (*)()>(np_dso_getsym(handle_, "wp_fixture_live_objects"));
  }
  ~FixtureCounters() { np_dso_unload(handle_); }
  // A copy would unload the same handle a second time.
  FixtureCounters(const FixtureCounters&) = delete;
  FixtureCounters& operator=(const FixtureCounters&) = delete;

  // A missing symbol gives -1, which no real count can be. A check for 0 live objects then fails
  // instead of passing by accident, and so does one for afterScan + 1, as that would be 0 against
  // -1.
  int factoryCalls() const { return factoryCalls_ ? factoryCalls_() : -1; }
  int liveObjects() const { return liveObjects_ ? liveObjects_() : -1; }

 private:
  NpDso* handle_ = nullptr;
  int (*factoryCalls_)() = nullptr;
  int (*liveObjects_)() = nullptr;
};

class PluginRegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().clear();
    config().set("KOLOG/LEVEL/KO.WorkFlow.PluginRegistrar", KobString("1"));
    creatingPluginsCache.store(false);
  }
  void TearDown() override {
    creatingPluginsCache.store(false);
    config().clear();
  }

  // Registers the scenario folder; the result of registerPlugins.
  bool registerFolder(PluginRegistrar& registrar, const std::string& folder, KobString& error) {
    // The cache flag is left alone here, so a test can switch it on before the call.
    config().set("BASE/PLUGIN_PATH", KobString(folder));
    return registrar.registerPlugins(error);
  }
};

// Holds only what differs between the compiled-in types; that each offers a discovery is checked
// directly in the loop.
struct BuiltinRow {
  const char* type;
  const char* description;
  bool haveExec;
  int flags;
};

// The order is part of the expectation: row i is compared with getNodeTypeAt(i), and the fork test
// relies on FORK at 0 and FORKLOOP at 1. JOB is the only row with two flag bits, 0x9 being 0x8 and
// 0x1.
constexpr BuiltinRow kBuiltins[] = {
    {"FORK", "Fork container", false, 0x1},
    {"FORKLOOP", "Parallelizing container", false, 0x1},
    {"EVENTSINK", "Event sink", false, 0x1},
    {"JOBVARIABLE", "Global variable", false, 0x1},
    {"JOB", "Job", true, 0x9},
    {"TERMINATE", "Terminate", false, 0x1},
    {"WORKTABLEPUBLISHER", "Work Table Publisher", true, 0x1},
    {"WORKTABLEAPPENDER", "Work Table Appender", true, 0x1},
    {"JOBVARIABLEMULTI", "Global variable multi", false, 0x1},
};
// Must equal the number of rows above, as the table is read up to this index. It is an int to
// match the position arguments and is cast where it meets a size_t count.
constexpr int kBuiltinCount = 9;

TEST_F(PluginRegistrarTest, WithoutPluginPathFailsWith468AndRegistersNothing) {
  PluginRegistrar registrar;
  KobString error("");
  // Called without the helper, which would set a path. The count below is 0 and not 9, so the
  // compiled-in types are not added either when the folder is missing from the configuration.
  EXPECT_FALSE(registrar.registerPlugins(error));
  EXPECT_THAT(error.str(), StartsWith("KOWF-468:"));
  EXPECT_EQ(registrar.getNodeTypeCount(), 0u);
  EXPECT_EQ(registrar.getNodeTypeAt(0), nullptr);
}

TEST_F(PluginRegistrarTest, FolderThatCannotBeListedFails) {
  // A plain file exists but cannot be listed, which gives a different error number from a path
  // that does not exist.
  const std::string file = scenario("mixed") + "/wfNodes.xml";
  struct Case {
    std::string folder;
    const char* message;
  } cases[] = {
      {scenario("no-such-folder"), "KOWF-468:"},
      {file, "KOWF-465:"},
  };
  for (const Case& c : cases) {
    PluginRegistrar registrar;
    KobString error("");
    EXPECT_FALSE(registerFolder(registrar, c.folder, error)) << c.folder;
    EXPECT_THAT(error.str(), StartsWith(c.message)) << c.folder;
  }
}

TEST_F(PluginRegistrarTest, EmptyFolderGivesTheNineBuiltinsInTableOrder) {
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("empty"), error)) << error.str();
  ASSERT_EQ(registrar.getNodeTypeCount(), static_cast<size_t>(kBuiltinCount));
  for (int i = 0; i < kBuiltinCount; ++i) {
    const NodeTypeInfo* info = registrar.getNodeTypeAt(i);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type.str(), kBuiltins[i].type);
    EXPECT_EQ(info->description.str(), kBuiltins[i].description);
    EXPECT_EQ(info->flags, kBuiltins[i].flags) << info->type.str();
    EXPECT_EQ(info->haveExec, kBuiltins[i].haveExec) << info->type.str();
    // Compiled-in types have their creation functions from the start, unlike plugin types, which
    // get them on first use. Types without haveExec have no node function at all.
    EXPECT_EQ(info->createNode != nullptr, kBuiltins[i].haveExec) << info->type.str();
    EXPECT_TRUE(info->haveDiscovery);
    EXPECT_NE(info->createDiscovery, nullptr);
    // Both indexes are -1 because no library stands behind the type, so there is nothing to load
    // for it.
    EXPECT_EQ(info->indexInPlugin, -1);
    EXPECT_EQ(info->pluginIndex, -1);
    // The same pointer, not just equal contents: lookup by name and by position lead to one
    // record.
    EXPECT_EQ(registrar.findNodeType(KobString(kBuiltins[i].type)), info);
  }
  // Positions 0 to 8 are valid. Position 9, just past the end, and -1 must give null and not read
  // outside the table.
  EXPECT_EQ(registrar.getNodeTypeAt(kBuiltinCount), nullptr);
  EXPECT_EQ(registrar.getNodeTypeAt(-1), nullptr);
  EXPECT_EQ(registrar.getPluginLibraryCount(), 0u);
  EXPECT_EQ(registrar.getPluginLibrary(0), nullptr);
  EXPECT_EQ(registrar.getPluginLibrary(-1), nullptr);
}

TEST_F(PluginRegistrarTest, CacheCreationReportsThatNoCacheIsWritten) {
  struct Case {
    const char* folder;
    const char* error;
  } cases[] = {
      {"mixed", "failed to load or register"},
  };
  for (const Case& c : cases) {
    // The cache already there is left as it was.
    const std::filesystem::path cache = scenario(c.folder) + "/wfEngine.bin";
    // Size and time are both kept, because a rewrite with content of the same length would change
    // only the time. The file must exist in the scenario, or these calls throw.
    const auto sizeBefore = std::filesystem::file_size(cache);
    const auto timeBefore = std::filesystem::last_write_time(cache);
    PluginRegistrar registrar;
    creatingPluginsCache.store(true);
    KobString error("");
    // The same folder registers successfully in normal use, where bad libraries are skipped.
    // During cache creation one failing library is enough to fail the whole run, so an incomplete
    // cache never replaces the old one.
    EXPECT_FALSE(registerFolder(registrar, scenario(c.folder), error)) << c.folder;
    EXPECT_THAT(error.str(), HasSubstr(c.error)) << c.folder;
    EXPECT_EQ(std::filesystem::file_size(cache), sizeBefore);
    EXPECT_EQ(std::filesystem::last_write_time(cache), timeBefore);
  }
}

TEST_F(PluginRegistrarTest, MixedFolderRegistersTheGoodTypesAfterTheBuiltinsAndSkipsTheRest) {
  // The sink has to exist before the registration whose messages are checked.
  kotrace::CaptureSink log;
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error)) << error.str();

  // Only the good library's two types with objects; its third type offers none.
  ASSERT_EQ(registrar.getNodeTypeCount(), static_cast<size_t>(kBuiltinCount + 2));
  const NodeTypeInfo* exec = registrar.getNodeTypeAt(kBuiltinCount);
  const NodeTypeInfo* nodeOnly = registrar.getNodeTypeAt(kBuiltinCount + 1);
  ASSERT_NE(exec, nullptr);
  ASSERT_NE(nodeOnly, nullptr);
  EXPECT_EQ(exec->type.str(), "WPGOOD_EXEC");
  EXPECT_EQ(exec->description.str(), "Good node");
  EXPECT_EQ(exec->flags, 0x4);
  EXPECT_TRUE(exec->haveExec);
  EXPECT_TRUE(exec->haveDiscovery);
  EXPECT_EQ(exec->createNode, nullptr);  // resolved on first use only
  EXPECT_EQ(exec->createDiscovery, nullptr);
  EXPECT_EQ(exec->indexInPlugin, 0);
  EXPECT_EQ(exec->pluginIndex, 0);
  ASSERT_EQ(exec->optionNames.size(), 2u);
  EXPECT_EQ(exec->optionNames[0].str(), "a");
  EXPECT_EQ(exec->optionNames[1].str(), "b");
  EXPECT_EQ(exec->optionValues, (std::vector<int>{1, 2}));
  EXPECT_EQ(nodeOnly->type.str(), "WPGOOD_NODE");
  EXPECT_TRUE(nodeOnly->haveExec);
  EXPECT_FALSE(nodeOnly->haveDiscovery);
  EXPECT_EQ(nodeOnly->indexInPlugin, 1);
  EXPECT_TRUE(nodeOnly->optionNames.empty());
  EXPECT_EQ(registrar.findNodeType(KobString("WPGOOD_NONE")), nullptr);
  // This library gets as far as the "Register plugin" message checked below, yet its type must not
  // reach the table.
  EXPECT_EQ(registrar.findNodeType(KobString("WPV2_NODE")), nullptr);

  ASSERT_EQ(registrar.getPluginLibraryCount(), 1u);
  const PluginLibrary* library = registrar.getPluginLibrary(0);
  EXPECT_EQ(library->path.str(), scenario("mixed") + "/libwpgood.so");
  // The scan loads a library only to read its types and lets it go again, so the entry keeps the
  // path but neither handle nor factory.
  EXPECT_EQ(library->handle, nullptr);
  EXPECT_EQ(library->factory, nullptr);

  EXPECT_TRUE(log.contains("Load library failed for libwpjunk.so: "));
  EXPECT_TRUE(log.contains("Couldn't find plugin factory for " + scenario("mixed") + "/libwpnosym.so"));
  EXPECT_TRUE(log.contains("Plugin factory for " + scenario("mixed") + "/libwpnull.so returned null"));
  EXPECT_TRUE(log.contains("Register plugin libwpv2.so"));
  EXPECT_TRUE(log.contains("   Node Id[0]: WPGOOD_EXEC"));
  // The type without objects is still counted in the library's own numbering. indexInPlugin is
  // that number and not the position among the registered types.
  EXPECT_TRUE(log.contains("   Node Id[2]: WPGOOD_NONE"));
  // Files without a "wp" library name are never loaded.
  EXPECT_TRUE(log.contains("libname=other"));
  EXPECT_FALSE(log.contains("Plugin load " + scenario("mixed") + "/libother.so"));
  EXPECT_FALSE(log.contains("wfEngine.bin"));
  EXPECT_FALSE(log.contains("wfNodes.xml"));
  // The five are libwpgood, libwpjunk, libwpnosym, libwpnull and libwpv2: failed attempts count,
  // while libother.so is passed over by its name.
  EXPECT_EQ(log.count("Plugin load "), 5u);
}

TEST_F(PluginRegistrarTest, SecondRegistrationReplacesTypesAndAppendsLibraries) {
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error));
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error));
  EXPECT_EQ(registrar.getNodeTypeCount(), static_cast<size_t>(kBuiltinCount + 2));
  // Types are replaced by name, so their count stays at 11, but libraries are only appended. The
  // types now point to entry 1, and entry 0 stays in the list so that positions do not shift.
  EXPECT_EQ(registrar.getPluginLibraryCount(), 2u);
  EXPECT_EQ(registrar.findNodeType(KobString("WPGOOD_EXEC"))->pluginIndex, 1);
}

TEST_F(PluginRegistrarTest, PluginForkReplacesTheBuiltinRecordInPlace) {
  FixtureCounters counters(scenario("fork") + "/libwpfork.so");
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("fork"), error)) << error.str();
  ASSERT_EQ(registrar.getNodeTypeCount(), static_cast<size_t>(kBuiltinCount));
  const NodeTypeInfo* fork = registrar.getNodeTypeAt(0);
  EXPECT_EQ(fork->type.str(), "FORK");
  EXPECT_EQ(fork->description.str(), "Plugin fork");
  // The record is replaced and not merged: combining it with the compiled-in 0x1 would give 0x3.
  EXPECT_EQ(fork->flags, 0x2);
  EXPECT_TRUE(fork->haveExec);
  EXPECT_EQ(fork->pluginIndex, 0);
  EXPECT_EQ(registrar.getNodeTypeAt(1)->type.str(), "FORKLOOP");

  // The compiled-in FORK has no node objects, so getting a node at all proves that the plugin's
  // record is used.
  WPNode* node = registrar.createNode(KobString("FORK"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(counters.liveObjects(), 1);
  node->release();
  EXPECT_EQ(counters.liveObjects(), 0);
}

TEST_F(PluginRegistrarTest, FirstUseLoadsTheLibraryOnceAndKeepsIt) {
  FixtureCounters counters(scenario("mixed") + "/libwpgood.so");
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error));
  // The scan has already called the factory, so loads on demand are counted from here and not from
  // zero.
  const int afterScan = counters.factoryCalls();
  ASSERT_EQ(registrar.getPluginLibrary(0)->handle, nullptr);

  WPNode* first = registrar.createNode(KobString("WPGOOD_EXEC"));
  ASSERT_NE(first, nullptr) << registrar.getLastError().str();
  EXPECT_EQ(counters.factoryCalls(), afterScan + 1);
  EXPECT_NE(registrar.getPluginLibrary(0)->handle, nullptr);
  EXPECT_NE(registrar.findNodeType(KobString("WPGOOD_EXEC"))->createNode, nullptr);

  // The same type again, and another type of the same library: no further load.
  WPNode* second = registrar.createNode(KobString("WPGOOD_EXEC"));
  WPNode* third = registrar.createNode(KobString("WPGOOD_NODE"));
  // Starts as true so that the check below shows the call really writes false on success.
  bool failed = true;
  WPDiscovery* discovery = registrar.createDiscovery(&failed, KobString("WPGOOD_EXEC"));
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(discovery, nullptr);
  EXPECT_FALSE(failed);
  EXPECT_EQ(counters.factoryCalls(), afterScan + 1);
  // Three nodes and one discovery, all from the single load.
  EXPECT_EQ(counters.liveObjects(), 4);
  for (WPNode* node : {first, second, third}) node->release();
  discovery->release();
  EXPECT_EQ(counters.liveObjects(), 0);

  // The objects are released before this, since their code is in the library being unloaded.
  // Afterwards the table is empty: the compiled-in types go too, so the count is 0 and not 9.
  registrar.unloadAll();
  EXPECT_EQ(registrar.getNodeTypeCount(), 0u);
  EXPECT_EQ(registrar.getPluginLibraryCount(), 0u);
}

TEST_F(PluginRegistrarTest, CreationFailuresGive284) {
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error));
  // An unknown type and a known type that lacks the requested kind of object fail in the same way,
  // with the type named in the message so that a caller can tell which one was asked for.
  struct Case {
    const char* type;
    bool discovery;
  } cases[] = {
      {"NOSUCHTYPE", true},   // unknown
      {"WPGOOD_NODE", true},  // node objects only
      {"NOSUCHTYPE", false},
      {"FORK", false},  // run by the engine: no node objects
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.discovery) {
      // The opposite start value from the success case, so a call that left the flag untouched
      // would be noticed.
      bool failed = false;
      EXPECT_EQ(registrar.createDiscovery(&failed, KobString(c.type)), nullptr);
      EXPECT_TRUE(failed);
    } else {
      EXPECT_EQ(registrar.createNode(KobString(c.type)), nullptr);
    }
    EXPECT_THAT(registrar.getLastError().str(), StartsWith("KOWF-284:"));
    EXPECT_THAT(registrar.getLastError().str(), HasSubstr(c.type));
  }
  bool failed = true;
  EXPECT_EQ(registrar.resolveNodeType(KobString("NOSUCHTYPE"), &failed), nullptr);
  EXPECT_TRUE(failed);

  // A built-in type's creation function is called without loading anything, and leaves
  // the registrar's last error as it was.
  KobString before = registrar.getLastError();
  failed = true;
  WPDiscovery* made = registrar.createDiscovery(&failed, KobString("JOB"));
  EXPECT_NE(made, nullptr);
  if (made) made->release();
  EXPECT_FALSE(failed);
  EXPECT_EQ(registrar.getLastError(), before);
}

TEST_F(PluginRegistrarTest, LibraryGoneBeforeFirstUseFailsWith284) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("kowf-reg-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A copy, because the file is about to be deleted and the scenario folder serves other tests.
  fs::copy_file(scenario("mixed") + "/libwpgood.so", folder / "libwpgone.so", fs::copy_options::overwrite_existing);

  kotrace::CaptureSink log;
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, folder.string(), error));
  // Registration has finished and needed the file; removing it now leaves a record whose library
  // can no longer be loaded on first use.
  fs::remove_all(folder);

  bool failed = false;
  EXPECT_EQ(registrar.resolveNodeType(KobString("WPGOOD_EXEC"), &failed), nullptr);
  EXPECT_TRUE(failed);
  EXPECT_THAT(registrar.getLastError().str(), StartsWith("KOWF-284:"));
  EXPECT_TRUE(log.contains("Load library failed for libwpgone.so"));
  // The failed load leaves the entry unloaded, with no half-set handle that a later call could
  // take for a loaded library.
  EXPECT_EQ(registrar.getPluginLibrary(0)->handle, nullptr);
}

TEST_F(PluginRegistrarTest, ConcurrentFirstUseLoadsTheLibraryOnce) {
  constexpr int kThreads = 8;
  FixtureCounters counters(scenario("mixed") + "/libwpgood.so");
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, scenario("mixed"), error));
  const int afterScan = counters.factoryCalls();

  // The vectors get their full size before the threads start and never grow, and each thread
  // writes only its own element, so the results need no lock.
  std::vector<WPNode*> nodes(kThreads, nullptr);
  std::vector<WPDiscovery*> discoveries(kThreads, nullptr);
  // Holds the threads until all eight have arrived, so their first uses overlap. Without it the
  // first thread could finish loading before the others start, and the race would go untested.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half start with the node type, half with a discovery of the other type of the
      // same library, and every thread reads the flags meanwhile.
      if (t % 2 == 0) {
        nodes[t] = registrar.createNode(KobString("WPGOOD_NODE"));
      } else {
        bool failed = false;
        discoveries[t] = registrar.createDiscovery(&failed, KobString("WPGOOD_EXEC"));
      }
      EXPECT_EQ(registrar.findNodeType(KobString("WPGOOD_EXEC"))->flags, 0x4);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Eight threads ask through two types and two kinds of object, yet the factory is called once:
  // the load belongs to the library and not to the type. The joins above make the results complete
  // before they are read.
  EXPECT_EQ(counters.factoryCalls(), afterScan + 1);
  for (int t = 0; t < kThreads; ++t) {
    if (t % 2 == 0) {
      ASSERT_NE(nodes[t], nullptr);
      nodes[t]->release();
    } else {
      ASSERT_NE(discoveries[t], nullptr);
      discoveries[t]->release();
    }
  }
  EXPECT_EQ(counters.liveObjects(), 0);
}

}  // namespace
