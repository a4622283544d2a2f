// The engine's node-type cursor and its discovery document with the "wfNodes.xml" cache.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <koxml.h>

#include "bean_document.h"
#include "impl_we_engine.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Put directly together, kOpening and kClosing form a whole discovery document with an empty node
// list. Tests use that pair both as the expected text when no types are registered and as a
// well-formed but outdated cache file, so any change to the generated markup must be made here
// too.
const std::string kOpening = std::string(kBeanDocumentHeader) +
                             "<bean id='Plugins' factory-bean='NodeListFactoryBean' factory-method='createInstance'>"
                             "<property name='nodes'><list>";
const std::string kClosing = "</list></property></bean></beans>";

// The order is part of the expectation: the cursor and the document are compared with this array
// element by element. It holds nine entries, so a plugin's first type lands at index 9.
const char* const kBuiltinTypes[] = {"FORK",      "FORKLOOP",           "EVENTSINK",         "JOBVARIABLE",     "JOB",
                                     "TERMINATE", "WORKTABLEPUBLISHER", "WORKTABLEAPPENDER", "JOBVARIABLEMULTI"};

// Binary mode keeps the bytes exactly as given, and the stream closes on return, so the engine
// sees the complete text when it opens the file.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The type ids of the type beans, in document order.
std::vector<std::string> beanTypes(const std::string& document) {
  std::vector<std::string> types;
  const std::string marker = "<property name='type' value='";
  // The search resumes one character past the last hit, so the marker just handled is not found
  // again.
  for (size_t at = document.find(marker); at != std::string::npos; at = document.find(marker, at + 1)) {
    // A requirement row (name, scope, type, description) names a variable type.
    const size_t before = document.rfind("<property name='", at == 0 ? 0 : at - 1);
    // The backward search starts just before the marker and so yields the property preceding this
    // one. If that is a scope property, the hit belongs to a requirement row and is skipped. The
    // compared literal is 23 characters long, which is the count passed to compare.
    if (before != std::string::npos && document.compare(before, 23, "<property name='scope' ") == 0) continue;
    const size_t start = at + marker.size();
    // The value runs up to the next apostrophe: for value='FORK' the marker ends before F and the
    // substring taken is FORK.
    types.push_back(document.substr(start, document.find('\'', start) - start));
  }
  return types;
}

// Reads the cursor's current row as plain strings, one per column. Without a current row it still
// returns one entry per column, each empty, which the tests use to check the positions before the
// first row and past the last.
std::vector<std::string> row(WECursor* cursor) {
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(cursor->getColumnCount()));
  for (int i = 0; i < cursor->getColumnCount(); ++i) values.push_back(cursor->getValue(i).str());
  return values;
}

// An engine over a plugin folder of the test's own, which the test may fill and which
// is removed afterwards.
class NodeTypesTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running side by side out of each other's
  // folders, and the first remove_all clears what an earlier run with the same id may have left.
  // Plugins are not registered here, because several tests check the engine before registration.
  void SetUp() override {
    folder = fs::temp_directory_path() / ("kowf_nodetypes_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    file = folder / "wfNodes.xml";
    options = std::make_unique<ScopedOptions>(
        std::initializer_list<std::pair<const char*, const char*>>{{"BASE/PLUGIN_PATH", folder.c_str()}});
    engine = WEEngineImpl::create(true);
    ASSERT_NE(engine, nullptr);
  }
  // A test that has already released the engine must set the pointer to null, or it would be
  // released a second time here.
  void TearDown() override {
    if (engine) engine->release();
    options.reset();
    fs::remove_all(folder);
  }

  // A fatal assertion in a helper leaves only the helper. After a failed registration the test is
  // marked as failed, but the calling test body goes on.
  void registerPlugins() {
    KobString error;
    ASSERT_TRUE(engine->registerPlugins(error)) << error.str();
  }
  // Uses a non-fatal check because gtest's ASSERT macros need a function returning void. With the
  // default argument the engine may answer from memory or from the cache file; true asks for a
  // rebuild and a write.
  std::string discoveryXml(bool save = false) {
    KobString error("");
    const KobString text = engine->getDiscoveryXml(save, error);
    EXPECT_FALSE(text.isEmpty()) << error.str();
    return text.str();
  }
  // Files of the folder other than the plugin cache and the discovery file.
  std::vector<std::string> strayFiles() const {
    // An empty result after a save shows that writing the cache left no additional file behind in
    // the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name != "wfNodes.xml" && name != "wfEngine.bin") names.push_back(name);
    }
    return names;
  }

  fs::path folder;
  // Where the engine is expected to read and write its discovery document. The fixture only
  // computes the path, so the file exists only once a test or the engine writes it.
  fs::path file;
  std::unique_ptr<ScopedOptions> options;
  // Holds the host's reference, given back in TearDown unless the test did so first.
  WEEngineImpl* engine = nullptr;
};

TEST_F(NodeTypesTest, CursorWalksTheBuiltinTypesAndStopsAtTheEnd) {
  registerPlugins();
  WECursor* cursor = engine->createNodeTypeCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->getColumnCount(), 5);
  const std::vector<std::string> names = {"TYPE", "DESCRIPTION", "HAVE_EXEC", "HAVE_DISCOVERY", "DYNAMIC_DISCOVERY"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cursor->getColumnName(i).str(), names[i]);
  // Column indexes outside 0 to 4 give an empty text, not a failure. The same is checked for
  // getValue inside the loop.
  EXPECT_EQ(cursor->getColumnName(-1).str(), "");
  EXPECT_EQ(cursor->getColumnName(5).str(), "");
  int count = 0;
  EXPECT_TRUE(cursor->getRowCount(&count));
  EXPECT_EQ(count, 9);
  EXPECT_TRUE(cursor->isValid());
  EXPECT_EQ(cursor->getErrorText().str(), "");

  // Before the first row nothing is current.
  EXPECT_EQ(row(cursor), std::vector<std::string>(5, ""));
  std::vector<std::string> types;
  while (cursor->next() == 1) {
    types.push_back(cursor->getValue(0).str());
    if (types.back() == "JOB") {
      EXPECT_EQ(row(cursor), (std::vector<std::string>{"JOB", "Job", "TRUE", "TRUE", "TRUE"}));
    }
    if (types.back() == "FORK") {
      EXPECT_EQ(row(cursor), (std::vector<std::string>{"FORK", "Fork container", "FALSE", "TRUE", "FALSE"}));
    }
    EXPECT_EQ(cursor->getValue(-1).str(), "");
    EXPECT_EQ(cursor->getValue(5).str(), "");
  }
  EXPECT_EQ(types, std::vector<std::string>(std::begin(kBuiltinTypes), std::end(kBuiltinTypes)));
  // Past the end: 0 for good, and nothing current.
  EXPECT_EQ(cursor->next(), 0);
  EXPECT_EQ(cursor->next(), 0);
  EXPECT_EQ(row(cursor), std::vector<std::string>(5, ""));

  // Reset moves back to before the first row, so a further next() is needed to reach FORK again.
  EXPECT_TRUE(cursor->reset());
  ASSERT_EQ(cursor->next(), 1);
  EXPECT_EQ(cursor->getValue(0).str(), "FORK");
  cursor->release();
}

TEST_F(NodeTypesTest, CursorBeforeRegistrationIsEmptyAndOutlivesTheEngine) {
  WECursor* cursor = engine->createNodeTypeCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->next(), 0);
  EXPECT_EQ(cursor->getValue(0).str(), "");
  // The cursor reads the registrar live.
  registerPlugins();
  // The cursor has already reported its end, and an ended cursor keeps answering 0, so it must be
  // reset before it can walk the types registered since.
  EXPECT_TRUE(cursor->reset());
  int count = 0;
  cursor->getRowCount(&count);
  EXPECT_EQ(count, 9);
  // The host gives its engine back first; the cursor still works and frees the engine.
  engine->release();
  // Clearing the pointer keeps TearDown from releasing the host's reference again. From here on
  // the cursor's own reference keeps the engine alive.
  engine = nullptr;
  ASSERT_EQ(cursor->next(), 1);
  EXPECT_EQ(cursor->getValue(1).str(), "Fork container");
  cursor->release();
}

TEST_F(NodeTypesTest, DocumentBeforeRegistrationHasAnEmptyList) {
  // A missing file is no failure: the error the caller passed in is emptied, not set.
  KobString error("left over");
  EXPECT_EQ(engine->getDiscoveryXml(false, error).str(), kOpening + kClosing);
  EXPECT_EQ(error.str(), "");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(NodeTypesTest, DocumentDescribesEveryTypeInOrderAndIsKeptInMemory) {
  registerPlugins();
  const std::string document = discoveryXml();
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // document begins with kOpening.
  EXPECT_EQ(document.rfind(kOpening, 0), 0u);
  EXPECT_EQ(document.substr(document.size() - kClosing.size()), kClosing);
  EXPECT_EQ(beanTypes(document), std::vector<std::string>(std::begin(kBuiltinTypes), std::end(kBuiltinTypes)));
  EXPECT_NE(document.find("<property name='description' value='Work Table Appender'/>"), std::string::npos);
  // Each bean carries what the type's discovery object tells, e.g. FORK's outputs.
  EXPECT_NE(document.find("<property name='name' value='CONTEXT_COUNT'/>"), std::string::npos);
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
  // Without save no file is written (the scratch job's engine reference would show as a
  // leak of the engine).
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(strayFiles().empty());

  // The second call hands out the kept document, whatever the folder now holds.
  writeFile(file, kOpening + kClosing);
  // The file now holds an empty list, so an answer that still describes the nine types can only
  // have come from memory.
  EXPECT_EQ(discoveryXml(), document);
}

// A well-formed cache file wins over the registered types: nine are registered, yet the empty list
// is returned and the file stays untouched. Only a save brings such a file up to date.
TEST_F(NodeTypesTest, StaleButWholeCacheFileIsUsedAsItIs) {
  registerPlugins();
  const std::string stale = kOpening + kClosing;
  writeFile(file, stale);
  EXPECT_EQ(discoveryXml(), stale);
  EXPECT_EQ(readFile(file.string()), stale);
}

TEST_F(NodeTypesTest, CorruptedCacheFileIsRefusedAndReplaced) {
  const std::string whole = kOpening + kClosing;
  // Each text breaks the cache file in a different way. Cutting ten characters off the end, for
  // instance, removes the closing beans tag and the last two characters of the bean tag before it.
  // The document type case keeps the normal body and changes only what stands before the root
  // element.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"junk", "this is not a document"},
      {"cut short", whole.substr(0, whole.size() - 10)},
      {"foreign root", "<?xml version='1.0'?><beans/>"},
      {"malformed body", kOpening + "<bean><property></bean>" + kClosing},
      {"document type", "<?xml version='1.0' encoding='UTF-8'?><!DOCTYPE beans [<!ENTITY x 'y'>]>" +
                            whole.substr(kBeanDocumentHeader.find("<beans"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an engine of its own, since an engine keeps its first document in memory and
    // would not look at the next broken file.
    WEEngineImpl* fresh = WEEngineImpl::create(true);
    ASSERT_NE(fresh, nullptr);
    KobString error;
    ASSERT_TRUE(fresh->registerPlugins(error)) << error.str();
    writeFile(file, c.text);
    const KobString document = fresh->getDiscoveryXml(false, error);
    EXPECT_EQ(beanTypes(document.str()).size(), 9u);
    // Although save is false, a refused file is replaced, and by exactly the text that the caller
    // receives.
    EXPECT_EQ(readFile(file.string()), document.str());
    EXPECT_TRUE(strayFiles().empty());
    fresh->release();
  }
}

TEST_F(NodeTypesTest, SaveRebuildsAndReplacesTheFileWhole) {
  registerPlugins();
  writeFile(file, kOpening + kClosing);
  EXPECT_EQ(discoveryXml(), kOpening + kClosing);

  // Before this call the stale empty list is both in memory and on disk. Saving ignores both and
  // builds the document from the registered types.
  const std::string saved = discoveryXml(true);
  EXPECT_EQ(beanTypes(saved).size(), 9u);
  EXPECT_EQ(readFile(file.string()), saved);
  EXPECT_TRUE(strayFiles().empty());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The cache must be readable by other users but writable only by its owner, whatever way the
  // file was created.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The rebuilt document is the kept one now.
  EXPECT_EQ(discoveryXml(), saved);
}

TEST_F(NodeTypesTest, PluginsCacheExportWritesTheDocumentToo) {
  ASSERT_TRUE(workflowEngineCreatePluginsCache());
  const std::string saved = readFile(file.string());
  EXPECT_EQ(beanTypes(saved), std::vector<std::string>(std::begin(kBuiltinTypes), std::end(kBuiltinTypes)));
  // A later engine takes the document from the file.
  EXPECT_EQ(discoveryXml(), saved);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(NodeTypesTest, SaveIntoAMissingFolderFailsAndKeepsTheBuiltDocument) {
  registerPlugins();
  // Removed only after registration, so that the save is the step that fails. The engine must not
  // create the folder again in order to write.
  fs::remove_all(folder);
  KobString error("");
  const KobString result = engine->getDiscoveryXml(true, error);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(error.str(), "Could not save cached discovery information to file '" + file.string() + "'.");
  EXPECT_FALSE(fs::exists(folder));
  // The failed save returned null, but the document built for it was kept, so a plain request
  // still succeeds without folder or file.
  EXPECT_EQ(beanTypes(discoveryXml()).size(), 9u);
}

TEST_F(NodeTypesTest, WithoutAPluginFolderNoFileIsReadOrWritten) {
  // With the option gone the file name has no folder in front of it and would resolve against the
  // current directory. The assertion below first makes sure that no such file exists, as it would
  // spoil the later check.
  options.reset();
  const fs::path cwdFile = fs::current_path() / "wfNodes.xml";
  ASSERT_FALSE(fs::exists(cwdFile));
  KobString error("");
  EXPECT_TRUE(engine->getDiscoveryXml(true, error).isNull());
  EXPECT_EQ(error.str(), "Could not save cached discovery information to file 'wfNodes.xml'.");
  EXPECT_FALSE(fs::exists(cwdFile));
  EXPECT_EQ(discoveryXml(), kOpening + kClosing);
}

TEST_F(NodeTypesTest, PluginTypesFollowTheBuiltinOnes) {
  // The library must be in the folder before registration, which is when the engine picks up the
  // plugin types.
  fs::copy_file(fs::path(KOWF_PLUGIN_SCENARIOS) / "mixed" / "libwpgood.so", folder / "libwpgood.so");
  registerPlugins();
  WECursor* cursor = engine->createNodeTypeCursor();
  ASSERT_NE(cursor, nullptr);
  std::vector<std::vector<std::string>> rows;
  while (cursor->next() == 1) rows.push_back(row(cursor));
  cursor->release();
  // Nine built-in types plus the two from the library, which therefore sit at indexes 9 and 10 in
  // the cursor and the document alike.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[9], (std::vector<std::string>{"WPGOOD_EXEC", "Good node", "TRUE", "TRUE", "FALSE"}));
  EXPECT_EQ(rows[10], (std::vector<std::string>{"WPGOOD_NODE", "Good node only", "TRUE", "FALSE", "TRUE"}));

  const std::string document = discoveryXml();
  const std::vector<std::string> types = beanTypes(document);
  ASSERT_EQ(types.size(), 11u);
  EXPECT_EQ(types[9], "WPGOOD_EXEC");
  EXPECT_EQ(types[10], "WPGOOD_NODE");
  KoDom dom;
  EXPECT_TRUE(dom.loadXML(KobString(document))) << dom.getErrorMessage().str();
}

}  // namespace
