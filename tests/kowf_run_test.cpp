// The sample host as a user runs it: its command line, and a run killed with SIGKILL and
// taken up again with --resume.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kChain = std::string(KOWF_EXAMPLES) + "/sleep_chain.kjf";

// One run of the tool, its output read through pipes. Every wait is bounded: a tool that
// does not end is killed when the run object goes.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    std::string tool = KOWF_RUN_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads standard output until a line equals `line` (spaces at the end aside); false when
  // the output ended or the time ran out first.
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        std::string got = pending_.substr(0, at);
        out_text_ += pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        while (!got.empty() && got.back() == ' ') got.pop_back();
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(out_, pending_, static_cast<int>(left.count()))) return false;
    }
  }

  void killHard() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

  // Waits for the end (killing the tool when it takes longer than limit) and reads the rest
  // of both outputs. The exit code, or 128 + the signal.
  int finish(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) kill(pid_, SIGKILL);
      readSome(out_, pending_, 20);
      readSome(err_, err_text_, 0);
    }
    pid_ = -1;
    while (readSome(out_, pending_, 0)) {
    }
    while (readSome(err_, err_text_, 0)) {
    }
    out_text_ += pending_;
    pending_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }
  // The lines of standard output, spaces at their ends taken off.
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out_text_);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      all.push_back(line);
    }
    return all;
  }

 private:
  // What is there within waitMs; false at the end of the output or when nothing came.
  static bool readSome(int fd, std::string& into, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::string out_text_;
  std::string err_text_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class KowfRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = fs::temp_directory_path() / ("kowf_run_test_" + std::to_string(getpid()) + "_" + test->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The state files under the folder.
  std::vector<fs::path> stateFiles() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".wfs") found.push_back(entry.path());
    }
    return found;
  }

  fs::path folder;
};

TEST_F(KowfRunTest, TheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // what standard output begins with, or null for nothing
    const char* err;  // what standard error holds, or null for nothing
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "usage: kowf-run", nullptr},
      {"help among other options", {"--state", "/nowhere", "-h"}, 0, "usage: kowf-run", nullptr},
      {"an unknown state mode",
       {"--state", "STATES", "--state-mode", "FAST", kChain},
       2,
       nullptr,
       "kowf-run: unknown state mode 'FAST' (FULL, LAST or STATS)"},
      {"a state mode without a state folder", {"--state-mode", "LAST", kChain}, 2, nullptr, "needs --state"},
      {"an unknown option", {"--fast", kChain}, 2, nullptr, "usage: kowf-run"},
      {"no job file", {}, 2, nullptr, "usage: kowf-run"},
      {"a resume with a job file too", {"--resume", "x.wfs", kChain}, 2, nullptr, "--resume takes no JOBFILE"},
      {"a resume of a file that is not there", {"--resume", "missing.wfs"}, 1, nullptr, "kowf-run: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "STATES" || arg == "missing.wfs") arg = (folder / arg).string();
    }
    Tool tool(args);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.finish(), c.exitCode) << tool.err();
    if (c.out) {
      EXPECT_EQ(tool.out().rfind(c.out, 0), 0u) << tool.out();
    } else {
      EXPECT_EQ(tool.out(), "");
    }
    if (c.err) {
      EXPECT_NE(tool.err().find(c.err), std::string::npos) << tool.err();
    } else {
      EXPECT_EQ(tool.err(), "");
    }
  }
  // An unknown mode made no state folder.
  EXPECT_FALSE(fs::exists(folder / "STATES"));
}

// Killed while its second step sleeps, the run is taken up from its state file: it goes on
// where it stood (the first step does not run again, no step counts twice) and ends as a
// run that was never killed ends.
TEST_F(KowfRunTest, AKilledRunIsResumedFromItsStateFile) {
  const std::string states = (folder / "states").string();
  {
    Tool killed({"--state", states, kChain});
    ASSERT_TRUE(killed.started());
    ASSERT_TRUE(killed.waitForLine("node     B[0] RUNNING")) << killed.out() << killed.err();
    std::this_thread::sleep_for(100ms);
    killed.killHard();
    EXPECT_EQ(killed.finish(), 128 + SIGKILL);
  }
  const std::vector<fs::path> files = stateFiles();
  ASSERT_EQ(files.size(), 1u);

  Tool resumed({"--resume", files[0].string()});
  ASSERT_TRUE(resumed.started());
  EXPECT_EQ(resumed.finish(), 0) << resumed.out() << resumed.err();
  const std::vector<std::string> lines = resumed.lines();
  EXPECT_EQ(resumed.err(), "");
  EXPECT_FALSE(contains(lines, "node     A[0] RUNNING")) << resumed.out();
  EXPECT_TRUE(contains(lines, "node     C[0] COMPLETED")) << resumed.out();
  ASSERT_GE(lines.size(), 5u) << resumed.out();
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  const std::vector<std::string> expected = {"job      ENDING", "job      COMPLETED", "jobvar   COUNT = 3",
                                             "state    " + files[0].string(), "result   completed"};
  EXPECT_EQ(tail, expected) << resumed.out();
  EXPECT_EQ(lines.front(), "job      RUNNING");

  // A fresh run of the job ends with the same lines.
  Tool fresh({"--state", states, kChain});
  ASSERT_TRUE(fresh.started());
  EXPECT_EQ(fresh.finish(), 0) << fresh.err();
  const std::vector<std::string> freshLines = fresh.lines();
  ASSERT_GE(freshLines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(freshLines.end() - 5, freshLines.end() - 2),
            std::vector<std::string>(expected.begin(), expected.begin() + 3));
  EXPECT_EQ(freshLines.back(), expected.back());

  // The run has ended: resuming it again runs nothing and tells how it ended.
  Tool again({"--resume", files[0].string()});
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"job      COMPLETED", "jobvar   COUNT = 3",
                                                     "state    " + files[0].string(), "result   completed"}));
}

}  // namespace
