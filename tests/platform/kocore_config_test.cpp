// Configuration options, the message catalog, the cache-text encoding and the string
// C cursor.
#include <gtest/gtest.h>

#include <kocore.h>
#include <kocore/testing.h>
#include <kotrace/testing.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"

namespace {

// The empty name selects the process-wide options, so a change made through this reaches all later
// tests unless it is undone.
KobConfigOptions& config() { return *kobGetConfigOptions(""); }

// Points KOWF_CONFIG at a file of the given content and reloads; undoes both at the end.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& content) {
    path_ = ::testing::TempDir() + "kocore_config_test.cfg";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // reload() reads it. Binary mode keeps the \r\n endings as written.
    std::ofstream(path_, std::ios::binary) << content;
    env_.emplace("KOWF_CONFIG", path_.c_str());
    config().reload();
  }
  ~ConfigFile() {
    // The variable has to be restored before the reload below, which would otherwise still look
    // for the file just removed.
    env_.reset();
    std::remove(path_.c_str());
    config().reload();
  }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

 private:
  std::string path_;
  // Optional so that the destructor can end the override early, ahead of its own reload.
  std::optional<ScopedEnv> env_;
};

TEST(KobConfig, OneProcessWideObject) {
  ASSERT_NE(kobGetConfigOptions(""), nullptr);
  // A null name counts as the empty one; any other name tried here has no options object.
  EXPECT_EQ(kobGetConfigOptions(nullptr), kobGetConfigOptions(""));
  EXPECT_EQ(kobGetConfigOptions("other"), nullptr);
}

TEST(KobConfig, FileWithCommentsCarriageReturnsAndBadLines) {
  // Must exist before the ConfigFile, whose constructor does the reload that gives the warning.
  kotrace::CaptureSink capture;
  ConfigFile file(
      "# a comment\n"
      "   # an indented comment\n"
      "\n"
      "  \t \r\n"
      "BASE/PLUGIN_PATH=/opt/plugins\r\n"
      "  Spaced Key \t=  padded value  \r\n"
      "URL=http://x?a=b=c\r\n"
      "line without an equals sign\n"
      "  = no key\n"
      "Empty=\n"
      "base/plugin_path=/second\n"
      "last=no newline");
  struct Case {
    const char* key;
    const char* value;
  };
  // Keys match in any case and lose the blanks around them, while values keep theirs; only the
  // carriage return is dropped. A line splits at its first '=', so the URL keeps the later ones.
  // "Empty=" yields an empty value, not a null one.
  for (const Case& c : std::initializer_list<Case>{{"BASE/PLUGIN_PATH", "/second"},
                                                   {"spaced key", "  padded value  "},
                                                   {"URL", "http://x?a=b=c"},
                                                   {"EMPTY", ""},
                                                   {"last", "no newline"}}) {
    KobString value;
    EXPECT_TRUE(config().get(c.key, value)) << c.key;
    EXPECT_FALSE(value.isNull()) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  KobString value;
  EXPECT_FALSE(config().get("line without an equals sign", value));
  EXPECT_FALSE(config().get("# a comment", value));

  // Insertion order, with the first spelling of a key kept when a later line replaces it.
  const auto snapshot = config().snapshot();
  std::vector<std::string> keys;
  keys.reserve(snapshot.size());
  for (const auto& [key, _] : snapshot) keys.push_back(key.str());
  // Six lines are valid but five keys remain: base/plugin_path replaced the first value without
  // moving it or changing its spelling.
  EXPECT_EQ(keys, (std::vector<std::string>{"BASE/PLUGIN_PATH", "Spaced Key", "URL", "Empty", "last"}));

  // Both bad lines are reported in one warning.
  EXPECT_EQ(capture.count("kocore_config_test.cfg"), 1u);
}

TEST(KobConfig, MissingFileIsWarnedAndLeavesNoOptions) {
  kotrace::CaptureSink capture;
  {
    // The inner block ends this override before the final reload, so the options go back to the
    // usual configuration.
    const ScopedEnv missing("KOWF_CONFIG", "/nonexistent/kowf.cfg");
    config().reload();
  }
  EXPECT_TRUE(config().snapshot().empty());
  EXPECT_TRUE(capture.contains("/nonexistent/kowf.cfg"));
  config().reload();
}

TEST(KobConfig, EnvironmentIsNeverImported) {
  // Only the file supplies options: neither this variable nor the one that names the file may turn
  // up as a key.
  const ScopedEnv secret("KOWF_TEST_SECRET", "hunter2");
  config().reload();
  KobString value;
  EXPECT_FALSE(config().get("KOWF_TEST_SECRET", value));
  EXPECT_FALSE(config().get("KOWF_CONFIG", value));
}

TEST(KobConfig, SetGetRemoveAndGeneration) {
  config().clear();
  // A counter that must grow with every change, which lets a caller notice that its copy of a
  // value is out of date.
  uint64_t generation = config().generation();
  EXPECT_TRUE(config().set("Vault/Default", KobString("repo")));
  EXPECT_GT(config().generation(), generation);
  KobString value;
  EXPECT_TRUE(config().get("VAULT/DEFAULT", value));
  EXPECT_EQ(value, "repo");

  generation = config().generation();
  // Replaces the value under a differently spelled key; the snapshot below still shows the first
  // spelling.
  EXPECT_TRUE(config().set("vault/default", KobString("other")));
  EXPECT_GT(config().generation(), generation);
  EXPECT_TRUE(config().set("B", KobString("")));
  EXPECT_TRUE(config().get("b", value));
  EXPECT_TRUE(value.isEmpty());
  EXPECT_FALSE(value.isNull());
  ASSERT_EQ(config().snapshot().size(), 2u);
  EXPECT_EQ(config().snapshot()[0].first, "Vault/Default");
  EXPECT_EQ(config().snapshot()[0].second, "other");

  // A null value removes the key; positions of the others are kept.
  generation = config().generation();
  // Leaves only B, which moves to index 0, so that C is then appended at index 1.
  EXPECT_TRUE(config().set("VAULT/default", KobString()));
  EXPECT_GT(config().generation(), generation);
  EXPECT_FALSE(config().get("Vault/Default", value));
  EXPECT_TRUE(config().set("C", KobString("3")));
  ASSERT_EQ(config().snapshot().size(), 2u);
  EXPECT_EQ(config().snapshot()[1].first, "C");
  EXPECT_TRUE(config().get("c", value));

  // An empty key is refused.
  EXPECT_FALSE(config().set("", KobString("x")));
  generation = config().generation();
  config().clear();
  EXPECT_TRUE(config().snapshot().empty());
  EXPECT_GT(config().generation(), generation);
}

TEST(KobConfig, ReadersAndWritersOnManyThreads) {
  config().clear();
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes a key of its own, so its get must succeed whatever the others do. The
    // snapshot copies all entries while other threads are changing them.
    threads.emplace_back([t] {
      std::string key = "K" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        config().set(key, KobString(std::to_string(i)));
        KobString value;
        EXPECT_TRUE(config().get(key, value));
        config().snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One key per thread, since repeated sets replace the value and add no entry.
  EXPECT_EQ(config().snapshot().size(), 4u);
  config().clear();
}

// The catalog numbers the system reports.
const int kNumbersInUse[] = {29,   257,  284,  288,  289,  290,  443,  444,  465,  466,  467,  468,  472,  473,  506,
                             512,  1103, 1397, 1420, 1509, 1512, 1516, 1579, 1585, 1586, 1587, 1588, 1590, 1592, 1593,
                             1594, 1595, 1596, 1597, 1598, 1599, 1600, 1601, 1602, 1603, 1604, 1605, 1606, 1608, 1609,
                             1610, 1611, 1612, 1613, 1614, 1615, 1616, 1618, 1619, 1620, 1621, 1622, 1623, 1624, 1625,
                             1626, 1627, 1628, 1629, 1630, 1631, 1632, 1633, 1634, 1635, 1636, 1637, 1638, 1639, 1640,
                             1641, 1642, 1643, 1644, 1645, 1646, 1649, 1650, 1651, 1652, 1654, 1655, 1656, 1657, 1660,
                             1661, 1662, 1663, 1681, 1687, 1689, 1690, 1691, 1692, 1693, 1757};

TEST(KobMessage, CatalogSortedUniquePrefixedAndComplete) {
  std::set<int> numbers;
  int previous = -1;
  for (size_t i = 0; i < kobMessageCatalogSize(); ++i) {
    int number = 0;
    const char* text = kobMessageCatalogEntry(i, &number);
    ASSERT_NE(text, nullptr);
    // Strictly greater than the one before, which proves the order and rules out duplicates in a
    // single check.
    EXPECT_LT(previous, number) << "sorted and unique at " << number;
    previous = number;
    numbers.insert(number);
    std::string prefix = "KOWF-" + std::to_string(number) + ": ";
    // With a start of 0, rfind can match only at the beginning of the text.
    EXPECT_EQ(std::string(text).rfind(prefix, 0), 0u) << text;
    // Placeholders are {1}..{9} only.
    for (const char* brace = text; (brace = std::strchr(brace, '{')); ++brace) {
      // If the text ends right after the brace, brace[1] is the closing zero and fails the first
      // comparison, so brace[2] is not read.
      EXPECT_TRUE(brace[1] >= '1' && brace[1] <= '9' && brace[2] == '}') << text;
    }
  }
  // The index just past the end gives null, and a null number pointer is accepted there.
  EXPECT_EQ(kobMessageCatalogEntry(kobMessageCatalogSize(), nullptr), nullptr);
  for (int number : kNumbersInUse) EXPECT_EQ(numbers.count(number), 1u) << number;
}

TEST(KobMessage, Placeholders) {
  // Every argument lands in the text; a missing one renders "", extras are ignored.
  KobString full = kob_get_message("Process Flow", 467, __FILE__, __LINE__, {"/plugins", 13});
  EXPECT_NE(full.find("/plugins"), -1);
  EXPECT_NE(full.find("13"), -1);
  KobString missing = kob_get_message("Process Flow", 467, __FILE__, __LINE__, {"/plugins"});
  EXPECT_EQ(missing.find("{"), -1);
  // "13" has two characters, so the text without it must be exactly two shorter: the missing
  // argument leaves nothing in its place.
  EXPECT_EQ(missing.length() + 2, full.length());
  KobString extra = kob_get_message("Process Flow", 467, __FILE__, __LINE__, {"/plugins", 13, "extra"});
  EXPECT_EQ(extra, full);
  KobString none = kob_get_message("Process Flow", 444, __FILE__, __LINE__, {});
  EXPECT_EQ(none.find("KOWF-444: "), 0);

  // Integers of every width print in decimal; 1661 takes a 64-bit id.
  const int64_t id = int64_t{1} << 40;
  KobString event =
      kob_get_message("Process Flow", 1661, __FILE__, __LINE__, {KobString("E"), id, std::string("N"), size_t{7}});
  // 2 to the power 40 does not fit in 32 bits, so a narrowing on the way would print another
  // number.
  EXPECT_NE(event.find("1099511627776"), -1);
  // The argument is a bare E; the quotes come from the catalog text.
  EXPECT_NE(event.find("'E'"), -1);
  // Covers signed and unsigned types of different widths as well as a string view, to show that
  // each converts to its plain text.
  KobMsgArg widths[] = {
      KobMsgArg(-1),        KobMsgArg(2L),          KobMsgArg(3LL),         KobMsgArg(4u),
      KobMsgArg(size_t{5}), KobMsgArg(uint64_t{6}), KobMsgArg(int64_t{-7}), KobMsgArg(std::string_view("8"))};
  std::string joined;
  for (const auto& arg : widths) joined += std::string(arg.text()) + " ";
  EXPECT_EQ(joined, "-1 2 3 4 5 6 -7 8 ");

  const KobMsgArg array[] = {"x", "y"};
  // The form that takes an array and a count must give the same text as the one that takes a
  // braced list.
  EXPECT_EQ(kob_get_message("Process Flow", 1609, __FILE__, __LINE__, array, 2),
            kob_get_message("Process Flow", 1609, __FILE__, __LINE__, {"x", "y"}));
}

// An unknown number still yields a usable text that names it. The arguments are ignored and
// exactly one assert is counted.
TEST(KobMessage, UnknownNumberAsserts) {
  auto before = kobAssertCount();
  KobString text = kob_get_message("Process Flow", 99999, __FILE__, __LINE__, {"x"});
  EXPECT_EQ(text, "KOWF-99999: Unknown message.");
  EXPECT_EQ(kobAssertCount(), before + 1);
}

TEST(KobMessage, FileAndLineGoToTheTraceOnly) {
  // The trace record looked for below is at level 1 in this category, so the level is raised
  // before the message is built.
  config().set("KOLOG/LEVEL/KO.Platform", KobString("1"));
  kotrace::CaptureSink capture;
  // Kept in a variable because the same number is passed to the call, must be absent from the text
  // and must show up in the trace record.
  const int line = __LINE__ + 1;
  KobString text = kob_get_message("Process Flow", 1624, __FILE__, line, {});
  // A null value removes the level again; records captured so far stay available in capture.
  config().set("KOLOG/LEVEL/KO.Platform", KobString());
  EXPECT_EQ(text.find("kocore_config_test"), -1);
  EXPECT_EQ(text.find(std::to_string(line)), -1);
  bool traced = false;
  for (const auto& record : capture.records()) {
    // Line, level and category together pick out the record of this call among others that may
    // have been captured.
    if (record.line == line && record.level == 1 && record.category == "KO.Platform") {
      traced = record.file.view().find("kocore_config_test") != std::string_view::npos;
    }
  }
  EXPECT_TRUE(traced);
}

TEST(KobCache, RoundTrip) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  // Lengths 0 to 4 go through each possible remainder of a division by three, and so each amount
  // of base64 padding. The rest bring in zero bytes, high bytes and all 256 byte values.
  for (const std::string& original :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
        std::string("x\0y\x07z", 5), std::string("\xff\xfe\xfd"), allBytes}) {
    KobString encoded = kobEncodeCacheText(KobString(original));
    EXPECT_TRUE(encoded.startsWith("KWFC1:", true));
    // Without zero bytes the encoded text can pass through interfaces that take C strings.
    EXPECT_EQ(encoded.view().find('\0'), std::string_view::npos);
    KobString decoded = kobDecodeCacheText(encoded);
    EXPECT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.str(), original);
    // kobEncryptString gives the same text as the cache encoding for each of these inputs, and
    // kobDecryptString reads it back.
    EXPECT_EQ(kobEncryptString(KobString(original)), encoded);
    EXPECT_EQ(kobDecryptString(encoded).str(), original);
  }
  // Fixes the exact format: five bytes make seven base64 characters and one '=' after the prefix.
  EXPECT_EQ(kobEncodeCacheText(KobString("hello")), "KWFC1:aGVsbG8=");
}

TEST(KobCache, BadInputDecodesToNull) {
  // The prefix must match exactly, case included, and the base64 must be strict: no blanks, full
  // padding, and nothing after it. "aGVsbG9=" looks well formed, but its last letter sets one of
  // the two bits that five bytes leave unused, so accepting it would give "hello" a second
  // spelling.
  for (const char* bad : {"", "aGVsbG8=", "KWFC2:aGVsbG8=", "kwfc1:aGVsbG8=", "KWFC1:aGVsbG8", "KWFC1:aGVs bG8=",
                          "KWFC1:aG=sbG8=", "KWFC1:aGVsbG9=", "KWFC1:a===", "KWFC1:aGVsbG8=aGVs", "KWFC1:****"}) {
    EXPECT_TRUE(kobDecodeCacheText(KobString(bad)).isNull()) << bad;
  }
  EXPECT_TRUE(kobDecodeCacheText(KobString()).isNull());
}

TEST(KobCCursor, FillAndRead) {
  KobStringKOWFCursor* cursor = createStringKOWFCursor();
  ASSERT_NE(cursor, nullptr);
  // The rest of the test goes through the C function table, passing the handle to every call, as a
  // C caller would.
  KobCCursor* c = cursor->getHandle();
  const KobCCursorFunctions& f = *c->functions;
  const char* out = nullptr;

  // setValue writes to the row added last, so it fails with -1 while there is none.
  EXPECT_EQ(f.setValue(c, 0, "x"), -1);  // no row yet
  EXPECT_EQ(f.addColumn(c, "A"), 0);
  EXPECT_EQ(f.addColumn(c, "B"), 0);
  EXPECT_NE(f.addColumn(c, nullptr), 0);
  EXPECT_EQ(f.addRow(c), 0);
  EXPECT_EQ(f.setValue(c, 0, "x"), 0);
  // A null is accepted as a value; on reading it comes back as an empty text.
  EXPECT_EQ(f.setValue(c, 1, nullptr), 0);
  EXPECT_EQ(f.addRow(c), 1);
  // Column first, then row: reaches row 1 by index, whichever row was added last.
  EXPECT_EQ(f.setCell(c, 0, 1, "y"), 0);
  // Only columns 0 and 1 exist at this point; the failure leaves an error text to fetch.
  EXPECT_NE(f.setCell(c, 2, 0, "z"), 0);
  EXPECT_NE(std::string(f.getErrorText(c)), "");
  EXPECT_NE(f.setCell(c, 0, 2, "z"), 0);
  EXPECT_EQ(f.addColumn(c, "C"), 0);  // existing rows grow a null cell

  EXPECT_EQ(f.getColumnCount(c), 3);
  EXPECT_EQ(f.getRowCount(c), 2);
  ASSERT_EQ(f.getColumnName(c, 1, &out), 0);
  EXPECT_STREQ(out, "B");
  EXPECT_NE(f.getColumnName(c, 3, &out), 0);
  EXPECT_NE(f.getValue(c, 0, &out), 0);  // before the first row
  EXPECT_EQ(f.reserved(c), 1);

  // Here next() returns 0 for a row and a positive number at the end, unlike the ResidentCursor,
  // where 1 means a row. The captured out is overwritten by every getValue call.
  auto readAll = [&] {
    std::vector<std::string> cells;
    while (f.next(c) == 0) {
      for (int col = 0; col < f.getColumnCount(c); ++col) {
        // A null cell also succeeds and must set out to an empty text, since the line below builds
        // a string from it.
        EXPECT_EQ(f.getValue(c, col, &out), 0);
        cells.push_back(out);
      }
    }
    EXPECT_GT(f.next(c), 0);
    EXPECT_NE(f.getValue(c, 0, &out), 0);  // past the end
    return cells;
  };
  // Two rows of three cells: x with two nulls, then y between two nulls. Column C was added after
  // both rows, so it is empty in each.
  const std::vector<std::string> expected = {"x", "", "", "y", "", ""};
  EXPECT_EQ(readAll(), expected);
  EXPECT_EQ(f.rewind(c), 0);
  EXPECT_EQ(readAll(), expected);

  // Removes the rows but keeps all three columns.
  EXPECT_EQ(f.clearRows(c), 0);
  EXPECT_EQ(f.getRowCount(c), 0);
  EXPECT_GT(f.next(c), 0);
  EXPECT_EQ(f.getColumnCount(c), 3);

  // A read-only cursor answers 1 at the writing positions.
  EXPECT_EQ(f.addRow(c), 0);
  cursor->setReadOnly();
  EXPECT_EQ(f.addColumn(c, "D"), 1);
  // 1 would also be the index of a second row; the row count checked below, still 1, shows that
  // nothing was added.
  EXPECT_EQ(f.addRow(c), 1);
  EXPECT_EQ(f.setValue(c, 0, "v"), 1);
  EXPECT_EQ(f.setCell(c, 0, 0, "v"), 1);
  EXPECT_EQ(f.clearRows(c), 1);
  EXPECT_EQ(f.getRowCount(c), 1);
  // Ends the cursor through its handle, so destroy() is not called as well and neither pointer may
  // be used afterwards.
  f.free(c);
}

// The other way to end a cursor, for one whose handle was never taken.
TEST(KobCCursor, DestroyWithoutHandingOut) { createStringKOWFCursor()->destroy(); }

}  // namespace
