// A run killed while a sub-job node runs: a parent job runs a child job as a sub-job, with
// a state file, in a child process (this program started again); the process is killed
// with SIGKILL while the child job sleeps between two counters. Restored from the state
// file in this process, cancelled, given its move types back and run on, the run completes
// inside the restored sub-job: the counter before the kill is not counted again, the one
// after it is, and the parent's node before the JOB node does not run again either.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kolite.h>
#include <kowf/kowf.hpp>

#include "crash_fixture.h"
#include "impl_we_engine.h"
#include "impl_we_job.h"
#include "run_waits.h"
#include "state_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFlag = "--subjob-crash-child";
constexpr const char* kSubRunName = "[ROOT][PARENT_RUN_0]";

std::string val(const std::string& name, const std::string& value) {
  return "<val name=\"" + name + "\" type=\"STRING\" nullmacro=\"0\"><row><col>" + value + "</col></row></val>";
}
std::string node(const std::string& id, const std::string& type, const std::string& body, bool top = false) {
  return "<node id=\"" + id + "\" type=\"" + type +
         "\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"0\" skipexecflag=\"0\" istoplevel=\"" +
         (top ? "1" : "0") + "\">" + body + "</node>";
}
std::string next(const std::string& id) { return "<subnodes><subnode id=\"" + id + "\" slot=\"0\"/></subnodes>"; }
std::string adder(const std::string& id, const std::string& variable, const std::string& amount,
                  const std::string& rest, bool top = false) {
  return node(
      id, "JOBVARIABLE",
      "<valset>" + val("NAME", variable) + val("OPERATION", "ADD") + val("PARAMETER", amount) + "</valset>" + rest,
      top);
}
std::string document(const std::string& id, const std::vector<std::string>& variables, const std::string& nodes) {
  std::string definitions;
  std::string defaults;
  for (const std::string& name : variables) {
    definitions += "<vardef name=\"" + name + "\" type=\"STRING\" scope=\"OUTPUT\"/>";
    defaults += val(name, "0");
  }
  return "<?xml version=\"1.0\"?><korvanedocument class=\"wfjob\" version=\"1\"><job id=\"" + id +
         "\" newnodecounter=\"0\" errbehavior=\"1\" mapfailbehavior=\"1\"><vardefset>" + definitions +
         "</vardefset><valset>" + defaults + "</valset>" + nodes + "</job></korvanedocument>";
}

// The child job: COUNT + 1, a nap of NAP_MS milliseconds, COUNT + 10.
std::string childJob() {
  return document("NAPPER", {"COUNT"},
                  adder("STEP1", "COUNT", "1", next("NAP"), true) +
                      node("NAP", "SLEEP", "<valset>" + val("MS", "%%NAP_MS%%") + "</valset>" + next("STEP2")) +
                      adder("STEP2", "COUNT", "10", ""));
}
// The parent: BEFORE + 1, the child, then TOTAL := the child's COUNT.
std::string parentJob() {
  return document("PARENT", {"BEFORE", "TOTAL"},
                  adder("FIRST", "BEFORE", "1", next("RUN"), true) +
                      node("RUN", "JOB", "<valset>" + val("FILENAME", "napper.kjf") + "</valset>" + next("RESULT")) +
                      node("RESULT", "JOBVARIABLE",
                           "<valset>" + val("NAME", "TOTAL") + val("OPERATION", "ASSIGN") +
                               "</valset><mapset><mapping type=\"STRING\" source=\"RUN.COUNT\" "
                               "target=\"PARAMETER\"/></mapset>"));
}

// The child process: the parent job from its file, into a new state file, with a nap far
// longer than the test waits. It only ever ends by the kill.
int childMain(const std::string& jobFile, const std::string& stateDir) {
  kobGetConfigOptions("")->set("NAP_MS", KobString("60000"));
  WEEngineImpl* engine = newExampleEngine();
  if (!engine) return 2;
  WEJob* job = engine->loadJobFile(KobString(jobFile), nullptr);
  if (!job) return 3;
  WECallCtx ctx;
  job->setJobInput(&ctx, KobString("STATE_DIR"), KobString(stateDir));
  WEExec* exec = job->getExec(&ctx);
  CompleteCB done;
  if (!exec || !exec->run(&ctx, &done)) return 4;
  done.waitDone(std::chrono::seconds(120));
  std::_Exit(5);
}

// Whether the file shows the sub-job napping: STEP1's end and NAP's start committed, and
// a context of the sub-job standing on NAP.
bool nappingInFile(const std::string& path) {
  RawDb db{KobString(path)};
  if (!db.ok()) return false;
  const std::string run = std::string("JLID = '") + kSubRunName + "'";
  const auto lastState = [&](const char* nodeName) {
    const std::vector<std::string> rows = db.rows("SELECT VAL FROM wfs_keyval WHERE " + run + " AND NID = '" +
                                                  nodeName + "' AND KEY = '__WFS_STATE__' ORDER BY ID DESC LIMIT 1");
    return rows.empty() ? std::string() : rows[0];
  };
  return lastState("STEP1") == std::to_string(WE_NODE_COMPLETED) &&
         lastState("NAP") == std::to_string(WE_NODE_RUNNING) &&
         db.rows("SELECT NID FROM wfs_exeptr WHERE " + run + " AND NID = 'NAP'").size() == 1;
}

class SubJobCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { kobGetConfigOptions("")->clear(); }
};

TEST_F(SubJobCrashTest, AKilledRunResumesInsideItsSubJob) {
  TempFolder dir("kowf_subjob_crash");
  const fs::path folder(dir.path().str());
  const std::string jobFile = (folder / "parent.kjf").string();
  std::ofstream(jobFile) << parentJob();
  std::ofstream((folder / "napper.kjf").string()) << childJob();
  const std::string states = (folder / "states").string();
  fs::create_directories(states);

  const pid_t pid = spawnSelf({kChildFlag, jobFile, states});
  ASSERT_GT(pid, 0);
  std::string path;
  bool napping = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !napping && std::chrono::steady_clock::now() < until;) {
    if (path.empty()) {
      const std::vector<std::string> files = stateFilesOf(states, "PARENT");
      if (!files.empty()) path = files[0];
    }
    napping = !path.empty() && nappingInFile(path);
    if (!napping) std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!napping && !path.empty()) {
    RawDb db{KobString(path)};
    for (const std::string& row : db.rows("SELECT JLID, NID, KEY, VAL FROM wfs_keyval WHERE KEY = '__WFS_STATE__'")) {
      ADD_FAILURE() << row;
    }
    for (const std::string& row : db.rows("SELECT JLID, NID, STATE FROM wfs_exeptr")) ADD_FAILURE() << row;
  }
  ASSERT_TRUE(napping) << "the sub-job never napped in " << path;

  // The resumed nap is short.
  kobGetConfigOptions("")->set("NAP_MS", KobString("1"));
  WEEngineImpl* engine = newExampleEngine();
  ASSERT_NE(engine, nullptr);
  WEJob* job = engine->loadJobFromStateFile(KobString(path));
  ASSERT_NE(job, nullptr) << engine->getErrorText().str();
  WECallCtx ctx;
  WEExec* exec = job->getExec(&ctx);
  int state = -1;
  KobString message;
  exec->getExecState(&ctx, &state, message);
  EXPECT_EQ(state, WE_EXEC_RUNNING);
  WEJob* sub = job->getSubJob(&ctx, KobString("RUN"), 0);
  EXPECT_NE(sub, nullptr) << ctx.getErrorText().str();
  if (sub) sub->release();

  CompleteCB cancelled;
  CompleteCB done;
  ASSERT_TRUE(exec->setCompleteCallback(&ctx, &cancelled)) << ctx.getErrorText().str();
  ASSERT_TRUE(exec->cancel(&ctx, false)) << ctx.getErrorText().str();
  ASSERT_TRUE(exec->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL));
  ASSERT_TRUE(exec->run(&ctx, &done)) << ctx.getErrorText().str();
  const bool ended = done.waitDone(30s);
  if (!ended) {
    exec->cancel(&ctx, true);
    done.waitDone(30s);
  }
  ASSERT_TRUE(ended) << "the resumed run never ended";
  EXPECT_TRUE(done.success()) << done.message().str();
  for (const auto& [name, expected] : {std::pair<const char*, const char*>{"TOTAL", "11"}, {"BEFORE", "1"}}) {
    KobString value;
    int type = 0;
    EXPECT_TRUE(exec->getJobVariable(&ctx, KobString(name), value, &type));
    EXPECT_EQ(value.str(), expected) << name;
  }
  job->release();
  engine->release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kChildFlag) return childMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
