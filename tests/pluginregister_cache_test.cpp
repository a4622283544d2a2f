// The plugin cache: what cache creation writes, that a later registration reads it instead
// of scanning, and that a cache that is not what the writer writes is refused whole and
// registration scans instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kotrace/testing.h>
#include <kowf/we_engine.h>
#include <koxml.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pluginregister.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// Each test works in a private temporary folder: it points BASE/PLUGIN_PATH there, lets a
// PluginRegistrar register from it, then looks at wfEngine.bin on disk or at the registrar's
// records. A cache comes either from a registration run with creating set or from a hand-made
// document that goes through encoded() and writeFile(). Which route a registration took is read
// from the captured log, where "Plugin load " appears for a scan that loads libraries and not for
// a cache that was accepted. The configuration and the creatingPluginsCache flag are shared by the
// whole process, so the fixture resets both around each test.
const std::string kScenarios = KOWF_PLUGIN_SCENARIOS;
const std::string kGoodLibrary = kScenarios + "/mixed/libwpgood.so";
// Plugin types come after the compiled-in ones: the first plugin type sits at position 9, and the
// good library's two types bring the count to 11.
constexpr size_t kBuiltinCount = 9;

KobConfigOptions& config() { return *kobGetConfigOptions(""); }

// A file that cannot be opened gives an empty string, not an error, so a caller has to check for
// emptiness before it uses back().
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the bytes are on disk before a registration reads them. Empty
// input still creates a file of length zero, which the "empty" case needs.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string encoded(const std::string& xml) { return kobEncryptString(KobString(xml)).str(); }

class PluginCacheTest : public ::testing::Test {
 protected:
  // The clear comes first because it would also drop the log level set after it, and the tests
  // assert on the registrar's log messages.
  void SetUp() override {
    config().clear();
    config().set("KOLOG/LEVEL/KO.WorkFlow.PluginRegistrar", KobString("1"));
    creatingPluginsCache.store(false);
    // The process id keeps parallel test processes apart, the test name keeps the tests of one
    // process apart. A leftover folder is removed first, because an old wfEngine.bin in it would
    // be read in place of a scan.
    folder_ = fs::temp_directory_path() / ("kowf-cache-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    creatingPluginsCache.store(false);
    config().clear();
    fs::remove_all(folder_);
  }

  void addGoodLibrary(const std::string& name = "libwpgood.so") {
    fs::copy_file(kGoodLibrary, folder_ / name, fs::copy_options::overwrite_existing);
  }
  fs::path cacheFile() const { return folder_ / "wfEngine.bin"; }

  // The folder and the flag must both be set before registerPlugins, which takes no arguments for
  // them. The flag is dropped again at once, so the next registration in the same test reads a
  // cache unless it asks to create one.
  bool registerFolder(PluginRegistrar& registrar, const fs::path& folder, KobString& error, bool creating = false) {
    config().set("BASE/PLUGIN_PATH", KobString(folder.string()));
    creatingPluginsCache.store(creating);
    const bool result = registrar.registerPlugins(error);
    creatingPluginsCache.store(false);
    return result;
  }

  fs::path folder_;
};

TEST_F(PluginCacheTest, CacheFileNameFollowsThePluginFolder) {
  // SetUp has cleared the configuration, so there is no folder, and the result must be null and
  // not a bare "/wfEngine.bin".
  EXPECT_TRUE(getCacheFullFileName().isNull());
  config().set("BASE/PLUGIN_PATH", KobString("/opt/plugins"));
  EXPECT_EQ(getCacheFullFileName().str(), "/opt/plugins/wfEngine.bin");
}

TEST_F(PluginCacheTest, CreationWritesTheEncodedDocumentWithoutTerminatingZero) {
  addGoodLibrary();
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, folder_, error, true)) << error.str();

  const std::string bytes = readFile(cacheFile());
  ASSERT_FALSE(bytes.empty());
  // The encoded text has to be written by its length. One byte too many, the C string terminator,
  // would show here as the last byte.
  EXPECT_NE(bytes.back(), '\0');
  const KobString xml = kobDecryptString(KobString(bytes));
  ASSERT_FALSE(xml.isNull());
  KoDom document;
  ASSERT_TRUE(document.loadXML(xml)) << xml.str();
  const KoDomNode root = document.getRoot();
  EXPECT_EQ(root.getName().str(), "wfEngine");
  EXPECT_EQ(root.getAttributeValue("v").str(), "1");
  const KoDomNode p = root.getFirstChild(false);
  ASSERT_FALSE(p.null());
  EXPECT_EQ(p.getName().str(), "p");
  EXPECT_EQ(p.getAttributeValue("f").str(), "libwpgood.so");
  EXPECT_TRUE(p.getNextSibling(false).null());  // compiled-in types are not written

  // The first type, with its two options; the type without objects was never registered.
  const KoDomNode n = p.getFirstChild(false);
  ASSERT_FALSE(n.null());
  // The strings are compared whole, so element and attribute order count too. As the reading tests
  // show, i is indexInPlugin, hd is haveDiscovery, hx is haveExec and fg is the flags in decimal;
  // each f is one option with its value in v and its name as text.
  EXPECT_EQ(document.createXML(false, n).str(),
            "<n i=\"0\" hd=\"1\" hx=\"1\"><i>WPGOOD_EXEC</i><d>Good node</d><fg>4</fg>"
            "<f v=\"1\">a</f><f v=\"2\">b</f></n>");
  const KoDomNode second = n.getNextSibling(false);
  ASSERT_FALSE(second.null());
  // False is written as hd="0" and not left out, since the reader refuses an entry without hd. A
  // type without options simply has no f elements.
  EXPECT_EQ(document.createXML(false, second).str(),
            "<n i=\"1\" hd=\"0\" hx=\"1\"><i>WPGOOD_NODE</i><d>Good node only</d><fg>8</fg></n>");
  EXPECT_TRUE(second.getNextSibling(false).null());
}

TEST_F(PluginCacheTest, RegistrationReadsTheCacheInsteadOfScanning) {
  addGoodLibrary();
  {
    // The writer is gone before the files move, so the second registrar can know the types only
    // from the file.
    PluginRegistrar writer;
    KobString error("");
    ASSERT_TRUE(registerFolder(writer, folder_, error, true)) << error.str();
  }
  // Moved with its folder: the cache keeps file names only.
  const fs::path moved = folder_ / "moved";
  fs::create_directories(moved);
  fs::rename(folder_ / "libwpgood.so", moved / "libwpgood.so");
  fs::rename(cacheFile(), moved / "wfEngine.bin");
  // Added after the cache was written: not seen, since the folder is not scanned.
  fs::copy_file(kGoodLibrary, moved / "libwplater.so");

  // Started after the writer has finished, because creating the cache scans the folder and its
  // "Plugin load " lines would spoil the check below.
  kotrace::CaptureSink log;
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, moved, error)) << error.str();
  EXPECT_FALSE(log.contains("Plugin load "));

  ASSERT_EQ(registrar.getNodeTypeCount(), kBuiltinCount + 2);
  // This count shows that libwplater.so was not seen. It is a copy of the same library, so a scan
  // would replace the two types by name and leave 11 types, but it would list two libraries.
  ASSERT_EQ(registrar.getPluginLibraryCount(), 1u);
  const PluginLibrary* library = registrar.getPluginLibrary(0);
  EXPECT_EQ(library->path.str(), (moved / "libwpgood.so").string());
  // The cache describes the types fully, so nothing is loaded yet and the creation functions are
  // still null.
  EXPECT_EQ(library->handle, nullptr);

  const NodeTypeInfo* exec = registrar.getNodeTypeAt(kBuiltinCount);
  EXPECT_EQ(exec->type.str(), "WPGOOD_EXEC");
  EXPECT_EQ(exec->description.str(), "Good node");
  EXPECT_EQ(exec->flags, 0x4);
  EXPECT_TRUE(exec->haveExec);
  EXPECT_TRUE(exec->haveDiscovery);
  EXPECT_EQ(exec->indexInPlugin, 0);
  EXPECT_EQ(exec->pluginIndex, 0);
  EXPECT_EQ(exec->createNode, nullptr);
  ASSERT_EQ(exec->optionNames.size(), 2u);
  EXPECT_EQ(exec->optionNames[0].str(), "a");
  EXPECT_EQ(exec->optionNames[1].str(), "b");
  EXPECT_EQ(exec->optionValues, (std::vector<int>{1, 2}));
  const NodeTypeInfo* nodeOnly = registrar.getNodeTypeAt(kBuiltinCount + 1);
  EXPECT_EQ(nodeOnly->type.str(), "WPGOOD_NODE");
  EXPECT_FALSE(nodeOnly->haveDiscovery);
  EXPECT_EQ(nodeOnly->indexInPlugin, 1);

  // Loaded on first use, from the new folder.
  WPNode* node = registrar.createNode(KobString("WPGOOD_EXEC"));
  ASSERT_NE(node, nullptr) << registrar.getLastError().str();
  // The node's code lives in the plugin library, so it is released while the registrar is still
  // there.
  node->release();
  EXPECT_NE(registrar.getPluginLibrary(0)->handle, nullptr);
}

TEST_F(PluginCacheTest, EmptyFolderCacheHoldsOnlyTheRootAndGivesTheBuiltins) {
  {
    PluginRegistrar writer;
    KobString error("");
    ASSERT_TRUE(registerFolder(writer, folder_, error, true)) << error.str();
  }
  KoDom document;
  ASSERT_TRUE(document.loadXML(kobDecryptString(KobString(readFile(cacheFile())))));
  // A root without entries is a valid cache that says "no plugins"; it does not count as a missing
  // one and starts no scan.
  EXPECT_EQ(document.createXML(false, document.getRoot()).str(), "<wfEngine v=\"1\"/>");

  addGoodLibrary();  // not seen until the cache is rebuilt or removed
  PluginRegistrar fromCache;
  KobString error("");
  ASSERT_TRUE(registerFolder(fromCache, folder_, error));
  EXPECT_EQ(fromCache.getNodeTypeCount(), kBuiltinCount);
  EXPECT_EQ(fromCache.getPluginLibraryCount(), 0u);

  // Without the file the same folder is scanned, and the library added meanwhile brings the count
  // from 9 to 11.
  fs::remove(cacheFile());
  PluginRegistrar scanned;
  ASSERT_TRUE(registerFolder(scanned, folder_, error));
  EXPECT_EQ(scanned.getNodeTypeCount(), kBuiltinCount + 2);
}

TEST_F(PluginCacheTest, TypeInTwoLibrariesIsStoredOnceAndTheLaterWins) {
  // SHARED is read first as library 0, index 0, flags 1, then overwritten by library 1, index 3,
  // flags 2. The unknown elements x and zz are skipped, and FORK is accepted without d or fg.
  // Neither library exists in the folder: registration from a cache does not look for the files.
  writeFile(cacheFile(),
            encoded("<wfEngine v=\"1\">"
                    "<p f=\"libwpone.so\"><n i=\"0\" hd=\"1\" hx=\"0\"><i>SHARED</i><d>one</d><fg>1</fg></n></p>"
                    "<x/><p f=\"wptwo.so\"><n i=\"3\" hd=\"0\" hx=\"1\"><i>SHARED</i><d>two</d><fg>2</fg>"
                    "<zz/></n><n i=\"4\" hd=\"1\" hx=\"1\"><i>FORK</i></n></p></wfEngine>"));
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, folder_, error));
  // libwpone.so stays listed although its only type was taken over, so pluginIndex 1 still means
  // the second entry of the cache.
  ASSERT_EQ(registrar.getPluginLibraryCount(), 2u);
  EXPECT_EQ(registrar.getPluginLibrary(1)->path.str(), (folder_ / "wptwo.so").string());
  ASSERT_EQ(registrar.getNodeTypeCount(), kBuiltinCount + 1);
  const NodeTypeInfo* shared = registrar.findNodeType(KobString("SHARED"));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->pluginIndex, 1);
  EXPECT_EQ(shared->indexInPlugin, 3);
  EXPECT_EQ(shared->description.str(), "two");
  EXPECT_EQ(shared->flags, 2);
  EXPECT_TRUE(shared->haveExec);
  EXPECT_FALSE(shared->haveDiscovery);
  // A cached type named like a compiled-in one replaces it in place.
  EXPECT_EQ(registrar.getNodeTypeAt(0)->pluginIndex, 1);
}

TEST_F(PluginCacheTest, RefusedCacheRegistersNothingFromItAndScansInstead) {
  // This valid entry stands first in the documents with a wrong root, version or later entry. If
  // entries were registered while the document is still being checked, FROMCACHE would already be
  // in the table when the fault is found.
  const std::string goodEntry = "<p f=\"libwpcached.so\"><n i=\"0\" hd=\"1\" hx=\"1\"><i>FROMCACHE</i></n></p>";
  const std::string valid = encoded("<wfEngine v=\"1\">" + goodEntry + "</wfEngine>");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"not encoded", "this is no plugin cache", "loadXML did not succeed"},
      {"encoded, not XML", encoded("wfEngine v=1"), "loadXML did not succeed"},
      {"truncated", valid.substr(0, valid.size() / 2), "loadXML did not succeed"},
      {"empty", "", "loadXML did not succeed"},
      {"other root", encoded("<wfNodes v=\"1\">" + goodEntry + "</wfNodes>"), "Could not get root element"},
      {"version 2", encoded("<wfEngine v=\"2\">" + goodEntry + "</wfEngine>"), "uncompatible version"},
      {"no version", encoded("<wfEngine>" + goodEntry + "</wfEngine>"), "uncompatible version"},
      {"version junk", encoded("<wfEngine v=\"1x\">" + goodEntry + "</wfEngine>"), "uncompatible version"},
  };
  // Each pair is a label and an entry that breaks one rule: f must be a plain plugin library name
  // without a folder, i a number from 0 up that fits an int, hd and the type id must be present,
  // and flags and option values must be numbers.
  const std::string bad[][2] = {
      {"path up", "<p f=\"../libwpgood.so\"/>"},
      {"absolute path", "<p f=\"/tmp/libwpgood.so\"/>"},
      {"sub-folder", "<p f=\"sub/libwpgood.so\"/>"},
      {"no file", "<p/>"},
      {"not a plugin name", "<p f=\"libother.so\"/>"},
      {"not a library", "<p f=\"wfNodes.xml\"/>"},
      {"control character", "<p f=\"libwp&#9;x.so\"/>"},
      {"negative index", "<p f=\"libwpx.so\"><n i=\"-1\" hd=\"1\" hx=\"1\"><i>T</i></n></p>"},
      {"index junk", "<p f=\"libwpx.so\"><n i=\"zero\" hd=\"1\" hx=\"1\"><i>T</i></n></p>"},
      {"index overflow", "<p f=\"libwpx.so\"><n i=\"99999999999\" hd=\"1\" hx=\"1\"><i>T</i></n></p>"},
      {"no hd", "<p f=\"libwpx.so\"><n i=\"0\" hx=\"1\"><i>T</i></n></p>"},
      {"no type id", "<p f=\"libwpx.so\"><n i=\"0\" hd=\"1\" hx=\"1\"><d>T</d></n></p>"},
      {"flags junk", "<p f=\"libwpx.so\"><n i=\"0\" hd=\"1\" hx=\"1\"><i>T</i><fg>x</fg></n></p>"},
      {"option junk", "<p f=\"libwpx.so\"><n i=\"0\" hd=\"1\" hx=\"1\"><i>T</i><f v=\"\">a</f></n></p>"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Bound by reference on purpose: Case keeps only the pointer from name.c_str(), so the string
  // must be the one in bad, which outlives the list.
  for (const auto& [name, entry] : bad) {
    all.push_back({name.c_str(),
                   encoded(std::string("<wfEngine v=\"1\">").append(goodEntry).append(entry).append("</wfEngine>")),
                   "Cache file refused"});
  }
  // 16777217 bytes, one more than 16 MiB. The expected message is about size, so the content is
  // not what gets it refused.
  all.push_back({"oversized", std::string(16 * 1024 * 1024 + 1, 'A'), "larger than"});
  all.push_back({"device", "", "was not found or could not be read"});

  addGoodLibrary();
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // This removes a link itself and not its target. It has to go before the next case, since
    // writeFile would follow a link and create_symlink fails on an existing name.
    fs::remove(cacheFile());
    if (std::string(c.name) == "device") {
      fs::create_symlink("/dev/zero", cacheFile());  // would never end
    } else {
      writeFile(cacheFile(), c.bytes);
    }
    // A new sink for each case, so a message from an earlier case cannot satisfy the checks.
    kotrace::CaptureSink log;
    PluginRegistrar registrar;
    KobString error("");
    ASSERT_TRUE(registerFolder(registrar, folder_, error)) << error.str();
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_TRUE(log.contains("Plugin load "));
    EXPECT_EQ(registrar.findNodeType(KobString("FROMCACHE")), nullptr);
    // One library, not two: libwpcached.so from the refused document must not stay behind in the
    // library table.
    ASSERT_EQ(registrar.getPluginLibraryCount(), 1u);
    EXPECT_EQ(registrar.getPluginLibrary(0)->path.str(), (folder_ / "libwpgood.so").string());
    EXPECT_TRUE(registrar.getLastError().isEmpty());  // information only
  }
}

TEST_F(PluginCacheTest, OutOfDateCacheNeverHandsOutAnotherTypesObjects) {
  addGoodLibrary();
  // The library's index 1 is WPGOOD_NODE and it has no index 7.
  writeFile(cacheFile(), encoded("<wfEngine v=\"1\"><p f=\"libwpgood.so\">"
                                 "<n i=\"1\" hd=\"1\" hx=\"1\"><i>WPGOOD_EXEC</i></n>"
                                 "<n i=\"7\" hd=\"1\" hx=\"1\"><i>WPGONE</i></n>"
                                 "<n i=\"1\" hd=\"0\" hx=\"1\"><i>WPGOOD_NODE</i></n></p></wfEngine>"));
  kotrace::CaptureSink log;
  PluginRegistrar registrar;
  KobString error("");
  // Registration succeeds because the entries are well formed; a wrong index can only be noticed
  // once the library is loaded and asked for its type at that index.
  ASSERT_TRUE(registerFolder(registrar, folder_, error));
  for (const char* type : {"WPGOOD_EXEC", "WPGONE"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(registrar.createNode(KobString(type)), nullptr);
    EXPECT_THAT(registrar.getLastError().str(), StartsWith("KOWF-284:"));
  }
  EXPECT_TRUE(log.contains("the plugin cache is out of date"));
  // Index 1 does match this name, so the two failures before it must leave the library usable for
  // its correct entries.
  WPNode* node = registrar.createNode(KobString("WPGOOD_NODE"));
  ASSERT_NE(node, nullptr) << registrar.getLastError().str();
  node->release();
}

TEST_F(PluginCacheTest, FailedWriteFailsCreationAndLeavesNoCache) {
  // Opening a folder for writing fails even for root, which a test based on file permissions could
  // not rely on.
  fs::create_directories(cacheFile());  // a folder where the file would go
  PluginRegistrar registrar;
  KobString error("");
  EXPECT_FALSE(registerFolder(registrar, folder_, error, true));
  EXPECT_THAT(error.str(), HasSubstr("Could not create the cache file " + cacheFile().string()));
  EXPECT_EQ(registrar.getLastError(), error);
  // Cleaning up after the failure must not delete what the writer did not create.
  EXPECT_TRUE(fs::is_directory(cacheFile()));

  // No plugin folder configured: nothing to write to.
  config().clear();
  // Called directly, since registerPlugins would already fail on the missing folder and never
  // reach the write.
  EXPECT_FALSE(registrar.toCacheFile());
  EXPECT_EQ(registrar.getLastError().str(), "getCacheFullFileName() did not return a path");
}

TEST_F(PluginCacheTest, ExportWritesTheCacheThatTheNextRegistrationReads) {
  addGoodLibrary();
  config().set("BASE/PLUGIN_PATH", KobString(folder_.string()));
  ASSERT_TRUE(workflowEngineCreatePluginsCache());
  // Checked before registerFolder sets the flag itself. Left on, it would make the process's next
  // registration create a cache again in place of reading it.
  EXPECT_FALSE(creatingPluginsCache.load());
  ASSERT_TRUE(fs::is_regular_file(cacheFile()));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "wfNodes.xml"));

  kotrace::CaptureSink log;
  PluginRegistrar registrar;
  KobString error("");
  ASSERT_TRUE(registerFolder(registrar, folder_, error)) << error.str();
  EXPECT_FALSE(log.contains("Plugin load "));
  EXPECT_NE(registrar.findNodeType(KobString("WPGOOD_EXEC")), nullptr);
}

}  // namespace
