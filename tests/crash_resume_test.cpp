// Crash and resume: a job mixing a chain, a FORKLOOP and job-variable counters runs with a
// state file in a child process (this program started again), is killed with SIGKILL at a
// random moment, and is then restored in this process, cancelled, given its move types back
// and run on, as a host resumes a run. Every file must pass SQLite's integrity check, every
// restore must succeed (or be refused only for a file the run had made but not yet given
// its job document and execution state), every resumed run must complete, and every counter
// must end exact: no node lost, none run twice. In each of the three state modes.
//
// KOWF_CRASH_SEED replays a sequence of kill moments; KOWF_CRASH_KILLS sets the kills per
// mode (default 18). The seed is printed first.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kolite.h>
#include <kowf/kowf.hpp>

#include "crash_fixture.h"
#include "impl_we_engine.h"
#include "run_waits.h"
#include "scoped_env.h"
#include "state_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildFlag = "--crash-child";
constexpr const char* kJobId = "CRASH";

// ---- The job

constexpr int kChainCounters = 30;  // CHAIN: one ADD per chain node
constexpr int kBranches = 24;       // LOOP: three ADDs per branch
constexpr int kBranchCounters = 3;

std::string val(const std::string& name, const std::string& value) {
  return "<val name=\"" + name + "\" type=\"STRING\" nullmacro=\"0\"><row><col>" + value + "</col></row></val>";
}
std::string nodeXml(const std::string& id, const std::string& type, const std::string& body, bool top = false) {
  return "<node id=\"" + id + "\" type=\"" + type +
         "\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"0\" skipexecflag=\"0\" istoplevel=\"" +
         (top ? "1" : "0") + "\">" + body + "</node>";
}
std::string linkTo(const std::string& id) {
  return id.empty() ? "" : "<subnodes><subnode id=\"" + id + "\" slot=\"0\"/></subnodes>";
}
std::string adder(const std::string& id, const std::string& variable, const std::string& next, bool top = false) {
  return nodeXml(
      id, "JOBVARIABLE",
      "<valset>" + val("NAME", variable) + val("OPERATION", "ADD") + val("PARAMETER", "1") + "</valset>" + linkTo(next),
      top);
}
std::string sleeper(const std::string& id, int ms, const std::string& next) {
  return nodeXml(id, "SLEEP", "<valset>" + val("MS", std::to_string(ms)) + "</valset>" + linkTo(next));
}

// Beside each other under the root: a chain of counters with a short sleep after every
// third, and a FORKLOOP whose branches count three times around a sleep, followed by one
// more counter.
std::string jobDocument() {
  std::string nodes;
  for (int i = 0; i < kChainCounters; ++i) {
    const std::string id = "C" + std::to_string(i);
    const std::string next = i + 1 < kChainCounters ? "C" + std::to_string(i + 1) : "";
    if (i % 3 == 2 && !next.empty()) {
      nodes += adder(id, "CHAIN", "S" + std::to_string(i), i == 0);
      nodes += sleeper("S" + std::to_string(i), 3, next);
    } else {
      nodes += adder(id, "CHAIN", next, i == 0);
    }
  }
  nodes += nodeXml("LOOP", "FORKLOOP",
                   "<valset>" + val("BRANCH_COUNT", std::to_string(kBranches)) +
                       "</valset><children><child id=\"W1\"/></children>" + linkTo("AFTER"),
                   true);
  nodes += adder("W1", "LOOP", "WS");
  nodes += sleeper("WS", 2, "W2");
  nodes += adder("W2", "LOOP", "W3");
  nodes += adder("W3", "LOOP", "");
  nodes += adder("AFTER", "AFTER", "");
  std::string definitions;
  std::string defaults;
  for (const char* name : {"CHAIN", "LOOP", "AFTER"}) {
    definitions += std::string("<vardef name=\"") + name + "\" type=\"STRING\" scope=\"OUTPUT\"/>";
    defaults += val(name, "0");
  }
  return std::string("<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"") + kJobId +
         "\" newnodecounter=\"0\" errbehavior=\"1\" mapfailbehavior=\"1\"><vardefset>" + definitions +
         "</vardefset><valset>" + defaults + "</valset>" + nodes + "</job></korvanedocument>";
}

const std::map<std::string, int> kExpected = {
    {"CHAIN", kChainCounters}, {"LOOP", kBranches* kBranchCounters}, {"AFTER", 1}};

// ---- The child: one run into a new state file under the folder given, to its end

int childMain(const std::string& stateDir, const std::string& mode) {
  WEEngineImpl* engine = newExampleEngine();
  if (!engine) return 2;
  WEJob* job = engine->loadJobXml(KobString(jobDocument()), nullptr);
  if (!job) return 3;
  WECallCtx ctx;
  job->setJobInput(&ctx, KobString("STATE_DIR"), KobString(stateDir));
  job->setJobInput(&ctx, KobString("STATE_MODE"), KobString(mode));
  WEExec* exec = job->getExec(&ctx);
  CompleteCB done;
  if (!exec || !exec->run(&ctx, &done)) return 4;
  if (!done.waitDone(std::chrono::seconds(60))) return 5;
  // Quick, and without leak reports: this process only ever runs or is killed.
  std::_Exit(done.success() ? 0 : 6);
}

// ---- The parent

// The environment's value of name as a number, or fallback.
uint64_t envNumber(const char* name, uint64_t fallback) {
  const std::optional<std::string> text = envValue(name);
  if (!text || text->empty()) return fallback;
  return std::strtoull(text->c_str(), nullptr, 10);
}

pid_t spawnChild(const std::string& stateDir, const std::string& mode) {
  return spawnSelf({kChildFlag, stateDir, mode});
}

// The state files under a folder (one per run folder).
std::vector<std::string> stateFiles(const std::string& folder) { return stateFilesOf(folder, kJobId); }

std::string integrity(const std::string& path) {
  RawDb db{KobString(path)};
  if (!db.ok()) return "cannot be opened";
  const std::vector<std::string> rows = db.rows("PRAGMA integrity_check");
  if (rows.size() == 1 && rows[0] == "ok") return "";
  std::string text;
  for (const std::string& row : rows) text += row + "; ";
  return text;
}

// Why a refusal of the file is right, or "" when it is not: the run was cut off after it
// made its (whole) file but before it wrote its job document and execution state into it.
// A file without its schema and version is never right: files are made whole or not at all.
std::string unfinishedCreation(const std::string& path) {
  RawDb db{KobString(path)};
  if (!db.ok()) return "";
  if (db.rows("SELECT KEY FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_JOB__'").size() != 1) {
    return "no job document yet";
  }
  if (db.rows("SELECT KEY FROM wfs_jobvars WHERE JLID = '[ROOT]' AND KEY = '__WFS_STATE__'").size() != 1) {
    return "no execution state yet";
  }
  return "";
}

struct Tally {
  int kills = 0;
  int noFile = 0;      // killed before the state file was made
  int unfinished = 0;  // refused: cut off before the run's first rows
  std::map<std::string, int> unfinishedWhy;
  int finished = 0;                     // the run had ended before the kill
  int resumed = 0;                      // restored as running, cancelled and run on
  std::map<std::string, int> failures;  // by kind
  std::vector<std::string> details;
};

void fail(Tally& tally, const std::string& kind, const std::string& detail) {
  ++tally.failures[kind];
  if (tally.details.size() < 12) tally.details.push_back(kind + ": " + detail);
}

class CrashResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = newExampleEngine();
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    if (engine) engine->release();
    kobGetConfigOptions("")->clear();
  }

  // One uncut run in a child: when its state file appears and when it exits, from spawn.
  struct Span {
    int64_t fileMs = 0;
    int64_t endMs = 0;
  };
  Span calibrate(const std::string& mode) {
    TempFolder dir("kowf_crash");
    const auto start = Clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
    const pid_t pid = spawnChild(dir.path().str(), mode);
    EXPECT_GT(pid, 0);
    Span span;
    int status = 0;
    for (;;) {
      if (span.fileMs == 0 && !stateFiles(dir.path().str()).empty()) span.fileMs = since();
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    span.endMs = since();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uncut run status " << status;
    EXPECT_EQ(stateFiles(dir.path().str()).size(), 1u);
    if (span.fileMs == 0) span.fileMs = span.endMs;
    return span;
  }

  // Restores the file, resumes it when it was cut off while running, and checks it.
  void restoreAndCheck(const std::string& path, Tally& tally) {
    const std::string damaged = integrity(path);
    if (!damaged.empty()) fail(tally, "integrity after the kill", damaged);

    WEJob* job = engine->loadJobFromStateFile(KobString(path));
    if (!job) {
      const std::string why = unfinishedCreation(path);
      if (!why.empty()) {
        ++tally.unfinished;
        ++tally.unfinishedWhy[why];
      } else {
        fail(tally, "restore refused", engine->getErrorText().str());
      }
      return;
    }
    WECallCtx ctx;
    WEExec* exec = job->getExec(&ctx);
    int state = -1;
    KobString message;
    exec->getExecState(&ctx, &state, message);
    if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) {
      ++tally.resumed;
      CompleteCB cancelled;
      CompleteCB done;
      if (!exec->setCompleteCallback(&ctx, &cancelled) || !exec->cancel(&ctx, false) ||
          !exec->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL) || !exec->run(&ctx, &done)) {
        fail(tally, "resume refused", ctx.getErrorText().str());
        job->release();
        return;
      }
      if (!done.waitDone(std::chrono::seconds(60))) {
        // A wedged run: it is cancelled hard, which always ends it, before the job goes.
        fail(tally, "resumed run never ended", path);
        WECallCtx c;
        exec->cancel(&c, true);
        done.waitDone(std::chrono::seconds(60));
        job->release();
        return;
      }
      if (!done.success()) fail(tally, "resumed run failed", done.message().str());
    } else if (state == WE_EXEC_COMPLETED) {
      ++tally.finished;
    } else {
      fail(tally, "restored in state " + std::to_string(state), message.str());
    }
    for (const auto& [name, expected] : kExpected) {
      KobString value;
      int type = 0;
      WECallCtx c;
      exec->getJobVariable(&c, KobString(name), value, &type);
      if (value.str() != std::to_string(expected)) {
        fail(tally, "counter " + name, value.str() + " instead of " + std::to_string(expected));
      }
    }
    job->release();
    const std::string after = integrity(path);
    if (!after.empty()) fail(tally, "integrity after the resumed run", after);
  }

  WEEngineImpl* engine = nullptr;
};

TEST_F(CrashResumeTest, KilledRunsResumeToExactCounts) {
  const uint64_t seed = envNumber("KOWF_CRASH_SEED", static_cast<uint64_t>(std::random_device{}()));
  const int killsPerMode = static_cast<int>(envNumber("KOWF_CRASH_KILLS", 18));
  std::cout << "crash-and-resume seed " << seed << " (KOWF_CRASH_SEED), " << killsPerMode
            << " kills per mode (KOWF_CRASH_KILLS)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  bool anyFailure = false;
  for (const std::string mode : {"FULL", "LAST", "STATS"}) {
    const Span span = calibrate(mode);
    ASSERT_FALSE(HasFailure()) << "the uncut run in mode " << mode << " failed";
    // From a little before the file is made to a little after the run would have ended.
    std::uniform_int_distribution<int64_t> moment(span.fileMs * 9 / 10, span.endMs + span.endMs / 10);
    Tally tally;
    for (int k = 0; k < killsPerMode; ++k) {
      TempFolder dir("kowf_crash");
      const pid_t pid = spawnChild(dir.path().str(), mode);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ++tally.kills;
      const std::vector<std::string> files = stateFiles(dir.path().str());
      if (files.empty()) {
        ++tally.noFile;
        continue;
      }
      restoreAndCheck(files[0], tally);
    }
    int failed = 0;
    for (const auto& [kind, count] : tally.failures) failed += count;
    std::cout << "mode " << mode << ": " << tally.kills << " kills (uncut run: file at " << span.fileMs
              << " ms, end at " << span.endMs << " ms): " << tally.resumed << " resumed, " << tally.finished
              << " finished before the kill, " << tally.noFile << " before the file existed, " << tally.unfinished
              << " cut off before the run's first rows; " << failed << " failures" << std::endl;
    for (const auto& [why, count] : tally.unfinishedWhy) {
      std::cout << "  cut off: " << count << " x " << why << std::endl;
    }
    for (const auto& [kind, count] : tally.failures) std::cout << "  " << count << " x " << kind << std::endl;
    for (const std::string& detail : tally.details) std::cout << "    " << detail << std::endl;
    anyFailure = anyFailure || failed > 0;
  }
  EXPECT_FALSE(anyFailure) << "replay with KOWF_CRASH_SEED=" << seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kChildFlag) return childMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
