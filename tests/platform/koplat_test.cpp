/*
 * Tests the plugin loading and time calls of koplat.h. The loader tests go from file names to
 * logical names, then through load, symbol lookup and unload, with a broken, a missing and a
 * working library. The time tests check the difference of two stamps and the local time text of a
 * Unix time.
 */
#include <koplat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

TEST(KoplatDso, LogicalNameTable) {
  // 63 characters is the longest logical name accepted. The string must outlive the table, which
  // keeps a pointer into it.
  const std::string name63(63, 'w');
  struct Case {
    std::string file;
    bool ok;
    const char* logical;
  };
  // The folder, one leading "lib" and the ending ".so" are removed in either letter case, while
  // the rest keeps its case. The ending must be last, and at least one character must remain.
  const Case cases[] = {
      {"libwpx.so", true, "wpx"},
      {"wpx.so", true, "wpx"},
      {"/opt/plugins/libwpy.so", true, "wpy"},
      {"liblibx.so", true, "libx"},  // one "lib" only
      {"LIBWPX.SO", true, "WPX"},
      {"lib" + name63 + ".so", true, name63.c_str()},
      {"libwpx.so.1", false, nullptr},
      {"wfEngine.bin", false, nullptr},
      {"wfNodes.xml", false, nullptr},
      {"lib.so", false, nullptr},
      {".so", false, nullptr},
      {"so", false, nullptr},
      {"lib" + name63 + "w.so", false, nullptr},  // 64 characters
      {name63 + "w.so", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    KobString out("stale");
    const int code = np_dso_mklname(KobString(c.file), out);
    if (c.ok) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, c.logical);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_TRUE(out.isNull());
    }
  }
}

TEST(KoplatDso, NonLibraryGivesLoaderErrorWithText) {
  char folder[] = "/tmp/koplat_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/libwpbogus.so";
  std::ofstream(path) << "this is not a shared library\n";

  NpDso* handle = nullptr;
  // A file that exists but cannot be loaded returns 3 and still hands out a handle. It carries the
  // loader's text and has to be unloaded.
  ASSERT_EQ(np_dso_load(KobString(path), kNpDsoScan, &handle), 3);
  ASSERT_NE(handle, nullptr);
  KobString text = np_dso_loaderr(handle);
  EXPECT_FALSE(text.isEmpty());
  EXPECT_EQ(np_dso_getsym(handle, "node_create_factory11"), nullptr);
  EXPECT_FALSE(np_dso_errdesc(3).isEmpty());
  np_dso_unload(handle);

  // A non-null dummy, to show that a missing file clears the handle; this case leaves nothing to
  // unload.
  handle = reinterpret_cast<NpDso*>(1);
  EXPECT_EQ(np_dso_load(KobString(std::string(folder) + "/libwpmissing.so"), kNpDsoScan, &handle), 2);
  EXPECT_EQ(handle, nullptr);
  std::filesystem::remove_all(folder);
}

TEST(KoplatDso, FixturePluginLoadsResolvesAndUnloads) {
  for (int flags : {kNpDsoScan, kNpDsoUse}) {
    SCOPED_TRACE(flags);
    NpDso* handle = nullptr;
    ASSERT_EQ(np_dso_load(KobString(KOWF_DSO_FIXTURE), flags, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(np_dso_loaderr(handle).isNull());
    using Answer = int (*)();
    auto answer = reinterpret_cast<Answer>(np_dso_getsym(handle, "kowf_dso_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    // The function lives in the library, so it is called before the unload.
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(np_dso_getsym(handle, "node_create_factory11"), nullptr);
    np_dso_unload(handle);
  }
}

TEST(KoplatStamp, DiffIsNormalised) {
  struct Case {
    NpStamp later, earlier, expected;
  };
  // ms and us stay within 0 to 999 and only sec carries the sign: minus one microsecond is -1 s +
  // 999 ms + 999 us. In the last row 1500 ms and 2500 us make 1,502,500 us, hence 1, 502, 500.
  const Case cases[] = {
      {{5, 2, 3}, {3, 1, 1}, {2, 1, 2}},           {{5, 0, 0}, {4, 999, 999}, {0, 0, 1}},  // borrows through ms and us
      {{2, 0, 5}, {1, 500, 5}, {0, 500, 0}},       {{7, 3, 4}, {7, 3, 4}, {0, 0, 0}},
      {{1, 0, 0}, {1, 0, 1}, {-1, 999, 999}},       // negative span
      {{0, 1500, 2500}, {0, 0, 0}, {1, 502, 500}},  // unnormalised input
  };
  for (const Case& c : cases) {
    NpStamp out{99, 99, 99};
    np_stamp_diff(&c.later, &c.earlier, &out);
    EXPECT_EQ(out.sec, c.expected.sec);
    EXPECT_EQ(out.ms, c.expected.ms);
    EXPECT_EQ(out.us, c.expected.us);
  }

  NpStamp first{}, second{}, span{};
  np_stamp_current(&first);
  np_stamp_current(&second);
  np_stamp_diff(&second, &first, &span);
  EXPECT_GE(span.sec, 0);
  EXPECT_GE(span.ms, 0);
  EXPECT_LT(span.ms, 1000);
  EXPECT_GE(span.us, 0);
  EXPECT_LT(span.us, 1000);
}

TEST(KoplatStamp, TixWriteGivesLocalTimeThatReadsBack) {
  for (int64_t t : {int64_t{0}, int64_t{1700000000}, static_cast<int64_t>(time(nullptr))}) {
    KobString text;
    ASSERT_EQ(np_tix_write(t, 0, text), 0);
    // Four digits for the year, five fields of two and five separators make 19.
    ASSERT_EQ(text.length(), 19u) << text.c_str();
    tm local{};
    ASSERT_EQ(sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
                     &local.tm_min, &local.tm_sec),
              6);
    // tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime works out by itself
    // whether summer time applies.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    EXPECT_EQ(static_cast<int64_t>(mktime(&local)), t) << text.c_str();
  }
  KobString text("stale");
  // The year of this time does not fit the int in tm, so the call fails and clears the text.
  EXPECT_NE(np_tix_write(INT64_MAX, 0, text), 0);
  EXPECT_TRUE(text.isNull());
}

}  // namespace
