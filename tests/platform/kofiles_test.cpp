/*
 * Runs the folder, file, stat and temporary-name calls of kofiles.h against a real file system.
 * Calls that open, list, stat or remove return a status, 0 for success, a small number for a
 * common failure or 1000 plus errno, and hand results back through out parameters; reads and
 * writes return byte counts. The fixture gives its tests a private folder that is filled, listed
 * and removed again. The pipe test needs no folder, but two helper threads and a strict order of
 * closing and joining.
 */
#include <kofiles.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"

namespace {

class KofilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/kofiles_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // root_ is set only after mkdtemp succeeded. Without this return, a failed SetUp would go on
    // to work on "/locked" and an empty path.
    if (root_.empty()) return;
    std::error_code ignored;
    // A folder with mode 0000 cannot be read by its owner, so remove_all would fail on it. Tests
    // without such a folder just leave an error in the ignored code.
    std::filesystem::permissions(root_ + "/locked", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  void touch(const std::string& name) const { std::ofstream(at(name)) << name; }

  // Collects a whole listing. The result of the open goes to code, so a caller can tell an empty
  // folder (code 0) from a refused call, which also returns no paths.
  std::vector<std::string> list(const std::string& folder, int mode, int* code) const {
    std::vector<std::string> paths;
    NpDir* dir = nullptr;
    *code = np_dir_open(KobString(folder), mode, &dir);
    if (*code != 0) return paths;
    KobString entry;
    while (np_dir_next(dir, entry) == 0) paths.emplace_back(entry.view());
    EXPECT_EQ(np_dir_next(dir, entry), kNpEndOfListing);  // stays at the end
    EXPECT_TRUE(entry.isNull());
    np_dir_close(dir);
    return paths;
  }

  std::string root_;
};

// The order is by byte value: "C.txt" comes before "a.txt" because 'C' is 0x43 and 'a' is 0x61.
// Links are sorted by their own name but classed by their target, so the dangling link and the
// fifo appear in neither listing.
TEST_F(KofilesTest, ListingsAreSortedFullPathsAndFollowSymlinks) {
  touch("b.txt");
  touch("a.txt");
  touch("C.txt");
  ASSERT_EQ(mkdir(at("sub2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("sub1").c_str(), 0700), 0);
  ASSERT_EQ(symlink("a.txt", at("link-file").c_str()), 0);
  ASSERT_EQ(symlink("sub1", at("link-folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

  int code = -1;
  EXPECT_EQ(list(root_, kNpDirFiles, &code),
            (std::vector<std::string>{at("C.txt"), at("a.txt"), at("b.txt"), at("link-file")}));
  EXPECT_EQ(code, 0);
  // The extra slash must not show up as a double slash in the returned paths.
  EXPECT_EQ(list(root_ + "/", kNpDirFolders, &code),
            (std::vector<std::string>{at("link-folder"), at("sub1"), at("sub2")}));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(list(at("sub1"), kNpDirFiles, &code).empty());
  EXPECT_EQ(code, 0);
  for (int mode : {0, 1, 7, 21}) {
    list(root_, mode, &code);
    EXPECT_EQ(code, 1000 + EINVAL) << mode;
  }
}

// Walks a table of failing calls. 2 is a missing path, 3 a path that needs a folder where a file
// stands, 4 a denied access and 5 the end of a listing; other failures carry errno above 1000.
TEST_F(KofilesTest, CodesForMissingNotAFolderDeniedAndEnd) {
  touch("file");
  ASSERT_EQ(mkdir(at("locked").c_str(), 0000), 0);
  const bool root = geteuid() == 0;  // permission bits do not stop root
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
    bool needsNonRoot;
  };
  // The table's lambdas capture these by reference, so a case that left a handle behind would also
  // spoil the checks of the cases after it.
  NpFile* file = nullptr;
  NpDir* dir = nullptr;
  NpStat st{};
  // The hidden NUL case passes six characters, "file", a NUL and "x". Cut at the NUL, it would
  // name plain "file", so it has to be refused as a whole.
  const Case cases[] = {
      {"list missing", [&] { return np_dir_open(KobString(at("missing")), 6, &dir); }, 2, false},
      {"open missing", [&] { return np_fio_open(KobString(at("missing")), 1, &file); }, 2, false},
      {"stat missing", [&] { return np_fio_stat(KobString(at("missing")), &st); }, 2, false},
      {"unlink missing", [&] { return np_fio_unlink(KobString(at("missing"))); }, 2, false},
      {"list a file", [&] { return np_dir_open(KobString(at("file")), 20, &dir); }, 3, false},
      {"open below a file", [&] { return np_fio_open(KobString(at("file/x")), 1, &file); }, 3, false},
      {"list locked", [&] { return np_dir_open(KobString(at("locked")), 6, &dir); }, 4, true},
      {"create in locked", [&] { return np_fio_open(KobString(at("locked/x")), 70, &file); }, 4, true},
      {"folder as file", [&] { return np_fio_open(KobString(root_), 1, &file); }, 1000 + EISDIR, false},
      {"no access mode", [&] { return np_fio_open(KobString(at("file")), 64, &file); }, 1000 + EINVAL, false},
      {"hidden NUL", [&] { return np_fio_open(KobString(std::string_view("file\0x", 6)), 1, &file); }, 1000 + EINVAL,
       false},
      {"rmdir not empty", [&] { return np_dir_unlink(KobString(root_)); }, 1000 + ENOTEMPTY, false},
      {"end of listing",
       [&] {
         KobString entry;
         // root_ holds one file and one folder here, so a listing of a single kind has one entry
         // and the second np_dir_next meets the end.
         EXPECT_EQ(np_dir_open(KobString(root_), 6, &dir), 0);
         EXPECT_EQ(np_dir_next(dir, entry), 0);
         int end = np_dir_next(dir, entry);
         np_dir_close(dir);
         // np_dir_close gets the pointer by value and cannot clear it, and the loop below expects
         // dir to be null after each call.
         dir = nullptr;
         return end;
       },
       5, false},
  };
  for (const Case& c : cases) {
    if (c.needsNonRoot && root) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(dir, nullptr);
    EXPECT_FALSE(np_fio_errdesc(c.expected).isEmpty());
  }
  // Above 1000 the description is the system's own text for the errno, here that of ENOENT.
  EXPECT_EQ(np_dir_errdesc(1000 + ENOENT), KobString(std::generic_category().message(ENOENT)));
  EXPECT_NE(np_dir_errdesc(2), np_dir_errdesc(3));
}

TEST_F(KofilesTest, OpenReadWriteSeekStatAndSplit) {
  NpFile* file = nullptr;
  ASSERT_EQ(np_fio_open(KobString(at("data")), 70, &file), 0);
  EXPECT_EQ(np_fio_putb(file, "hello world", 11), 11);
  ASSERT_EQ(np_fio_close(file), 0);
  // 70 truncates an existing file.
  ASSERT_EQ(np_fio_open(KobString(at("data")), 70, &file), 0);
  // Three bytes over the earlier eleven: without truncation the size would stay 11 and the checks
  // below would not find 3.
  EXPECT_EQ(np_fio_putb(file, "abc", 3), 3);
  np_fio_close(file);

  ASSERT_EQ(np_fio_open(KobString(at("data")), 1, &file), 0);
  // An offset of 0 from the end returns the file size, and the next call goes back to the start so
  // that the read sees all three bytes.
  EXPECT_EQ(np_fio_seek(file, 0, 2), 3);
  EXPECT_EQ(np_fio_seek(file, 0, 0), 0);
  char buffer[16] = {};
  EXPECT_EQ(np_fio_getb(file, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(np_fio_getb(file, buffer, sizeof buffer), 0);
  np_fio_close(file);

  NpStat st{};
  ASSERT_EQ(np_fio_stat(KobString(at("data")), &st), 0);
  EXPECT_EQ(st.size, 3);
  EXPECT_EQ(st.kind, kNpKindFile);
  EXPECT_GT(st.mtime, 0);
  ASSERT_EQ(np_fio_stat(KobString(root_), &st), 0);
  EXPECT_EQ(st.kind, kNpKindFolder);

  // The last slash divides the path. "/c" keeps "/" as its folder, "a/" has an empty name, and a
  // path without a slash gets a folder that is empty but not null.
  struct Split {
    const char *path, *folder, *name;
  };
  for (const Split& s :
       {Split{"a/b/c", "a/b", "c"}, Split{"c", "", "c"}, Split{"/c", "/", "c"}, Split{"a/", "a", ""}}) {
    KobString folder, name;
    ASSERT_EQ(np_fio_pparse(KobString(s.path), folder, name), 0);
    EXPECT_EQ(folder, s.folder) << s.path;
    EXPECT_FALSE(folder.isNull());
    EXPECT_EQ(name, s.name) << s.path;
  }
  EXPECT_EQ(np_fio_unlink(KobString(at("data"))), 0);
}

// Does nothing on purpose. The default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt a write.
void onSignal(int) {}

TEST(KofilesPipe, PartialWritesAndReadsDeliverEveryByte) {
  // Signals without SA_RESTART cut blocking pipe writes short (or fail them with EINTR)
  // while a slower reader drains the other end.
  struct sigaction action {
  }, previous{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  NpFile* reader = nullptr;
  NpFile* writer = nullptr;
  // np_fio_open takes a path, so the pipe ends are reopened through /proc. The original
  // descriptors stay open until both opens are done, since opening one end of a pipe waits for the
  // other.
  ASSERT_EQ(np_fio_open(KobString("/proc/self/fd/" + std::to_string(fds[0])), 1, &reader), 0);
  ASSERT_EQ(np_fio_open(KobString("/proc/self/fd/" + std::to_string(fds[1])), 2, &writer), 0);
  close(fds[0]);
  // With this copy of the write end left open, the reader would never see end of file and
  // drain.join() would hang.
  close(fds[1]);

  std::string data(4 << 20, '\0');
  // The i / 4096 term shifts the pattern by one per 4096 bytes: byte 0 is 0 and byte 4096 is 1. A
  // lost or repeated block therefore shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);

  std::string received;
  std::thread drain([&] {
    std::vector<char> block(100000);
    for (;;) {
      int64_t n = np_fio_getb(reader, block.data(), block.size());
      if (n <= 0) break;
      received.append(block.data(), static_cast<size_t>(n));
    }
  });
  std::atomic<bool> writing{true};
  // Taken on the test's own thread, so the signals hit the thread that is blocked in np_fio_putb.
  const pthread_t self = pthread_self();
  std::thread interrupter([&] {
    while (writing.load()) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const int64_t written = np_fio_putb(writer, data.data(), data.size());
  writing.store(false);
  // The interrupter has to be finished before the old SIGUSR1 action is restored, or a late signal
  // could kill the process.
  interrupter.join();
  // Closing the writer gives the drain thread its end of file, so this must come before the join.
  np_fio_close(writer);
  drain.join();
  np_fio_close(reader);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(written, static_cast<int64_t>(data.size()));
  ASSERT_EQ(received.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 4 MiB of data.
  EXPECT_TRUE(received == data);
}

TEST_F(KofilesTest, TmpdirIsOwnerOnlyAndRefusesPrefixesThatLeaveTheBase) {
  KobString made;
  NpDir* dir = nullptr;
  ASSERT_EQ(np_dir_tmpdir(KobString(root_), KobString("job_"), 8, made, &dir), 0);
  ASSERT_NE(dir, nullptr);
  KobString entry;
  EXPECT_EQ(np_dir_next(dir, entry), kNpEndOfListing);
  np_dir_close(dir);
  const std::string prefix = at("job_");
  ASSERT_TRUE(made.startsWith(prefix, true)) << made.c_str();
  // What follows the prefix is the random part, whose length is the 8 passed in.
  const std::string suffix(made.view().substr(prefix.size()));
  EXPECT_EQ(suffix.size(), 8u);
  EXPECT_EQ(suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << suffix;
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  KobString second;
  ASSERT_EQ(np_dir_tmpdir(KobString(root_), KobString("job_"), 8, second, nullptr), 0);
  EXPECT_NE(second, made);

  // Slashes and control characters, DEL (0x7f) included, are refused. The out string starts as
  // "stale" to show that a failure resets it to null.
  for (const char* bad : {"a/b", "../x", "/abs", "a\nb", "a\x01", "tab\t", "del\x7f"}) {
    KobString out("stale");
    EXPECT_EQ(np_dir_tmpdir(KobString(root_), KobString(bad), 8, out, nullptr), 1000 + EINVAL) << bad;
    EXPECT_TRUE(out.isNull());
  }
  int code = -1;
  // The two folders are made and second, so the refused prefixes left none behind.
  EXPECT_EQ(list(root_, kNpDirFolders, &code).size(), 2u);  // nothing else was made

  touch("plain");
  EXPECT_EQ(np_dir_tmpdir(KobString(at("missing")), KobString("x"), 8, made, nullptr), 2);
  EXPECT_EQ(np_dir_tmpdir(KobString(at("plain")), KobString("x"), 8, made, nullptr), 3);
  EXPECT_EQ(np_dir_unlink(second), 0);
}

// Finds the open descriptor whose /proc link equals path and returns its close-on-exec flag. The
// handle must still be open at the call; with no match the test fails.
bool closeOnExec(const std::string& path) {
  for (int fd = 3; fd < 1024; ++fd) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    // readlink does not add a terminating NUL, so the text is built from the returned length.
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  ADD_FAILURE() << "no descriptor for " << path;
  return false;
}

TEST_F(KofilesTest, TmpfileIsOwnerOnlyAndCloseOnExec) {
  KobString path;
  NpFile* file = nullptr;
  ASSERT_EQ(np_fio_tmpfile(KobString(root_), KobString("spill"), path, &file), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(path.startsWith(at("spill"), true)) << path.c_str();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(closeOnExec(std::string(path.view())));
  EXPECT_EQ(np_fio_putb(file, "x", 1), 1);
  np_fio_close(file);

  KobString out("stale");
  // file still holds the closed handle from above, so the null check below proves that the failing
  // call clears it.
  EXPECT_EQ(np_fio_tmpfile(KobString(root_), KobString("a/b"), out, &file), 1000 + EINVAL);
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(file, nullptr);

  // No folder and no prefix: $TMPDIR or /tmp, kept after the handle-less call.
  ASSERT_EQ(np_fio_tmpfile(nullptr, nullptr, out, nullptr), 0);
  // An empty TMPDIR counts as unset.
  const std::string tmp = envValue("TMPDIR").value_or("");
  const std::string base = !tmp.empty() ? tmp : "/tmp";
  EXPECT_TRUE(out.startsWith(base + (base.back() == '/' ? "" : "/") + "kowf", true)) << out.c_str();
  // This file lies outside root_, so TearDown would not remove it.
  EXPECT_EQ(np_fio_unlink(out), 0);
}

}  // namespace
