/*
 * Checks logging through its public calls: a logger compares a record's level with a threshold
 * read from configuration, and passes what remains to a capture sink, a file or stderr. ScopedKeys
 * changes the configuration for one block, and CaptureSink or readLines shows what arrived.
 * Loggers and configuration are shared by the whole process, so the tests use separate category
 * names and every changed key is put back. The order of scopes matters, since leaving one changes
 * where later records go.
 */
#include <kotrace.h>
#include <kotrace/testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

KobConfigOptions& config() { return *kobGetConfigOptions(""); }

// Sets configuration keys for one test and puts the earlier values back.
class ScopedKeys {
 public:
  ScopedKeys() = default;
  // A copy would write the saved values back a second time, possibly over newer ones.
  ScopedKeys(const ScopedKeys&) = delete;
  ScopedKeys& operator=(const ScopedKeys&) = delete;
  ~ScopedKeys() {
    // Values go back in reverse order, so the oldest wins when a key was set more than once. After
    // first.log and then second.log, the restore writes first.log and finally the value from
    // before both.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) config().set(it->first, it->second);
  }
  // A null value removes the key.
  void set(const std::string& key, const KobString& value) {
    KobString old;
    if (!config().get(key, old)) old.setNull();
    // Saved before the change, so the earlier value is put back even if the call below fails.
    saved_.emplace_back(key, old);
    ASSERT_TRUE(config().set(key, value));
  }

 private:
  std::vector<std::pair<std::string, KobString>> saved_;
};

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/kotrace_test_XXXXXX";
    // mkdtemp edits the pattern in place. On failure the path stays empty, which ok() reports and
    // the tests assert before using the folder.
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty list, so a missing log shows up in the caller's size
// check.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KotraceThreshold, CategoryKeyThenGlobalKeyThenWarning) {
  struct Case {
    const char* global;    // null: key absent
    const char* category;  // KOLOG/LEVEL/Test.Threshold
    int expected;
  };
  // A key counts only if it holds a number: "bad" for the category falls back to the global 3, and
  // "bad" for the global key to the default 4. Spaces around the number are accepted.
  const Case cases[] = {
      {nullptr, nullptr, 4}, {"2", nullptr, 2}, {"2", "5", 5},       {nullptr, "1", 1},
      {"bad", nullptr, 4},   {"3", "bad", 3},   {" 5 ", nullptr, 5}, {"0", nullptr, 0},
  };
  Logger* logger = kologGetLogger("Test.Threshold");
  // The name extends the first logger's name, yet it must not inherit that logger's key. With
  // global 2 and category 5, the first logger gives 5 and this one 2.
  Logger* other = kologGetLogger("Test.Threshold.Other");
  ASSERT_EQ(logger, kologGetLogger("Test.Threshold"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "global=" << (c.global ? c.global : "-")
                                    << " category=" << (c.category ? c.category : "-"));
    ScopedKeys keys;
    keys.set("KOLOG/LEVEL", KobString(c.global));
    keys.set("KOLOG/LEVEL/Test.Threshold", KobString(c.category));
    EXPECT_EQ(logger->getLevel(), c.expected);
    // Another category sees only the global key.
    int globalLevel = 4;
    if (c.global) {
      bool ok = false;
      int parsed = KobString(c.global).toInt(&ok);
      if (ok) globalLevel = parsed;
    }
    EXPECT_EQ(other->getLevel(), globalLevel);
  }
  EXPECT_EQ(logger->getLevel(), 4);
}

TEST(KotraceThreshold, ChangedLevelReachesExistingLogger) {
  Logger* logger = kologGetLogger("Test.Change");
  kotrace::CaptureSink sink;
  logger->log(3, "kotrace_test", __LINE__, "before %d", 1);
  // A record needs at least the threshold level, so 3 is dropped while the default of 4 applies.
  // Of the four records here, only "during 2" gets through.
  EXPECT_FALSE(logger->isEnabled(3));
  {
    ScopedKeys keys;
    keys.set("KOLOG/LEVEL/Test.Change", KobString("3"));
    EXPECT_TRUE(logger->isEnabled(3));
    logger->log(3, "kotrace_test", __LINE__, "during %d", 2);
    logger->log(2, "kotrace_test", __LINE__, "below %d", 3);
  }
  logger->log(3, "kotrace_test", __LINE__, "after %d", 4);
  EXPECT_EQ(sink.size(), 1u);
  EXPECT_TRUE(sink.contains("during 2"));
}

TEST(KotraceCapture, RecordsFieldsAndNests) {
  Logger* logger = kologGetLogger("Test.Capture");
  kotrace::CaptureSink outer;
  {
    kotrace::CaptureSink inner;
    // The log call stands on the next line, so adding one makes the recorded number that of the
    // call itself.
    const int line = __LINE__ + 1;
    logger->log(5, "pluginregister", line, "%s=%d", "np_dso_mklname()", 3);
    // This call passes a message number instead of a format. The captured text must start with the
    // prefix built from it, "KOWF-444: ".
    logger->vlogMessage(4, "impl_we_engine", 77, 444, {});
    logger->log(1, "pluginregister", line, "below the threshold");
    std::vector<kotrace::CapturedRecord> records = inner.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].category, "Test.Capture");
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].file, "pluginregister");
    EXPECT_EQ(records[0].line, line);
    EXPECT_EQ(records[0].text, "np_dso_mklname()=3");
    EXPECT_EQ(records[1].level, 4);
    EXPECT_TRUE(records[1].text.startsWith("KOWF-444: ", true)) << records[1].text.c_str();
    // The innermost living sink takes the records and the outer one sees none of them. Once the
    // inner sink is destroyed, the outer one receives again.
    EXPECT_EQ(outer.size(), 0u);
  }
  logger->log(4, "x", 1, "to the outer sink");
  EXPECT_EQ(outer.count("outer"), 1u);
  outer.clear();
  EXPECT_EQ(outer.size(), 0u);
}

TEST(KotraceCapture, CoreRecordsGoThroughPlatformLogger) {
  kotrace::CaptureSink sink;
  kobAssertFailure("kotrace hook check", "kotrace_test", 7);
  bool found = false;
  // Searches all records instead of taking the first, so other records in the sink do not disturb
  // the test.
  for (const kotrace::CapturedRecord& record : sink.records())
    if (record.text.find("kotrace hook check") >= 0) {
      found = true;
      EXPECT_EQ(record.category, "KO.Platform");
      EXPECT_EQ(record.level, 5);
    }
  EXPECT_TRUE(found);
}

TEST(KotraceFileSink, WholeLinesFromManyThreads) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string path = folder.file("trace.log");
  constexpr int kThreads = 8;
  constexpr int kRecords = 250;
  {
    ScopedKeys keys;
    keys.set("KOLOG/FILE", KobString(path));
    Logger* logger = kologGetLogger("Test.File");
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([logger, t] {
        // The thread number is also coded into the line field as 100 + t, so each written line can
        // be checked against itself.
        for (int r = 0; r < kRecords; ++r) logger->log(5, "kotrace_test", 100 + t, "thread %d record %d", t, r);
      });
    // The threads must finish inside this block, because leaving it restores KOLOG/FILE and late
    // records would miss the file.
    for (std::thread& thread : threads) thread.join();
  }
  // With the key gone, records go to stderr again.
  kologGetLogger("Test.File")->log(5, "kotrace_test", 1, "not in the file");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), size_t{kThreads} * kRecords);
  // The pattern covers the whole line, from the time with milliseconds to the record number. Two
  // records mixed into one line would not match.
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} E Test\.File kotrace_test:(\d+) thread (\d+) record (\d+)$)");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), 100 + t);
    seen.emplace(t, std::stoi(m[3]));
  }
  // 8 threads with 250 records each give 2000 different pairs. Together with the equal line count,
  // this rules out lost and doubled records.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kRecords);
}

TEST(KotraceFileSink, FollowsTheKeyToANewFile) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  Logger* logger = kologGetLogger("Test.Reopen");
  ScopedKeys keys;
  keys.set("KOLOG/FILE", KobString(folder.file("first.log")));
  logger->log(4, "kotrace_test", 1, "one");
  keys.set("KOLOG/FILE", KobString(folder.file("second.log")));
  logger->log(4, "kotrace_test", 2, "two");
  // A file that cannot be opened leaves records on stderr; nothing is lost or thrown.
  keys.set("KOLOG/FILE", KobString(folder.file("missing/third.log")));
  logger->log(4, "kotrace_test", 3, "three");

  // The files are read while the keys are still set, so a record must have reached its file
  // without waiting for a later change of key.
  const std::vector<std::string> first = readLines(folder.file("first.log"));
  const std::vector<std::string> second = readLines(folder.file("second.log"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find("W Test.Reopen kotrace_test:1 one"), std::string::npos) << first[0];
  EXPECT_NE(second[0].find("W Test.Reopen kotrace_test:2 two"), std::string::npos) << second[0];
}

}  // namespace
