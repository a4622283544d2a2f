/*
 * Makes real state files by running two small jobs, and loads state files back into the engine,
 * running the job on when asked. baseStateFiles() builds each base once through makeStateFile()
 * and keeps its bytes in memory; writeStateFile() puts such bytes, edited or arbitrary, at one
 * fixed path, and loadStateFile() loads from there. Completion carries the end of a run from the
 * engine's callback to the waiting thread, with a time limit that turns a hanging run into a
 * finding. Since the load folder is cleared on each write, a returned path is good only until the
 * next one.
 */
#include "state_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <kolite.h>
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include "fuzz_support.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace fuzz {
namespace {

using namespace std::chrono_literals;

// START sets COUNT; the fork F runs A and B side by side (B stops at its breakpoint in the
// cut-off run); END adds to COUNT once both are done.
constexpr const char* kJob = R"(<?xml version="1.0"?>
<korvanedocument class="wfjob" version="1">
  <job id="state-fuzz" newnodecounter="0" errbehavior="1" mapfailbehavior="0">
    <vardefset><vardef name="COUNT" description="counter" type="STRING" scope="OUTPUT"/></vardefset>
    <node id="START" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="1">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ASSIGN</col></row></val>
        <val name="PARAMETER" type="STRING" nullmacro="0"><row><col>10</col></row></val>
      </valset>
      <subnodes><subnode id="F" slot="0"/></subnodes>
    </node>
    <node id="F" type="FORK" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <children><child id="A"/><child id="B"/></children>
      <subnodes><subnode id="END" slot="0"/></subnodes>
    </node>
    <node id="A" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
        <val name="PARAMETER" type="STRING" nullmacro="0"><row><col>1</col></row></val>
      </valset>
    </node>
    <node id="B" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
      </valset>
      <mapset><mapping type="STRING" source="START.VALUE" target="PARAMETER"/></mapset>
    </node>
    <node id="END" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
        <val name="PARAMETER" type="STRING" nullmacro="0"><row><col>5</col></row></val>
      </valset>
    </node>
  </job>
</korvanedocument>)";

// L runs three branches, each W then W2; the held run stops every branch at W2.
constexpr const char* kLoopJob = R"(<?xml version="1.0"?>
<korvanedocument class="wfjob" version="1">
  <job id="state-fuzz" newnodecounter="0" errbehavior="1" mapfailbehavior="0">
    <vardefset><vardef name="COUNT" description="counter" type="STRING" scope="OUTPUT"/></vardefset>
    <valset><val name="COUNT" type="STRING" nullmacro="0"><row><col>0</col></row></val></valset>
    <node id="L" type="FORKLOOP" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="1">
      <valset><val name="BRANCH_COUNT" type="STRING" nullmacro="0"><row><col>3</col></row></val></valset>
      <children><child id="W"/></children>
      <subnodes><subnode id="DONE" slot="0"/></subnodes>
    </node>
    <node id="W" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
        <val name="PARAMETER" type="STRING" nullmacro="0"><row><col>1</col></row></val>
      </valset>
      <subnodes><subnode id="W2" slot="0"/></subnodes>
    </node>
    <node id="W2" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
      </valset>
      <mapset><mapping type="STRING" source="W.VALUE" target="PARAMETER"/></mapset>
    </node>
    <node id="DONE" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <valset>
        <val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val>
        <val name="OPERATION" type="STRING" nullmacro="0"><row><col>ADD</col></row></val>
        <val name="PARAMETER" type="STRING" nullmacro="0"><row><col>100</col></row></val>
      </valset>
    </node>
  </job>
</korvanedocument>)";

// Lets a thread wait for the end of a run. done_ is guarded by mutex_ and is never reset, so a
// wait that starts after the callback returns at once, and each run needs an object of its own.
class Completion final : public WEExecCompleteCB {
 public:
  bool onComplete(bool, const KobString&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    // Notified with the lock held, so the waiting thread cannot leave wait() and destroy this
    // object while notify_all() still uses it.
    changed_.notify_all();
    return true;
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups as well as a run that ended before the wait began;
    // the result is false only when the limit passes with done_ still unset.
    return changed_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Releases the job on every way out of the scope; a failed load leaves job null, which is skipped.
struct Released {
  WEJob* job;
  ~Released() {
    if (job) job->release();
  }
};

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows of sql counted through a connection of its own.
int countRows(const std::string& path, const char* sql) {
  SqliteDatabase* db = openSqliteDatabase(KobString(path), 0);
  if (!db) return -1;
  // Stays -1 when the query fails, as when the file does not open; the polling caller reads that
  // as too few rows and tries again.
  int count = -1;
  if (SqliteResultSet* rows = db->queryBuffered(KobString(sql), -1)) {
    count = static_cast<int>(rows->getRowCount());
    rows->close();
  }
  db->close(false);
  return count;
}

// A self-contained copy of the state file as it stands (what a crash leaves).
std::string copyOf(const std::string& path, const std::string& copy) {
  std::error_code ec;
  // VACUUM INTO refuses a target that already has content, so an earlier copy has to go first.
  std::filesystem::remove(copy, ec);
  // Copying through SQLite gives one complete database, where the plain bytes of a file in use
  // could lack rows still kept in a side file.
  SqliteDatabase* db = openSqliteDatabase(KobString(path), 0);
  if (!db) finding("the state file does not open", path);
  // Small pages keep the copies (and the raw target's seeds) small.
  const bool copied =
      db->execute(KobString("PRAGMA page_size = 512"), 0) && db->execute(KobString("VACUUM INTO '" + copy + "'"), 0);
  db->close(false);
  if (!copied) finding("the state file does not copy", path);
  return readAll(copy);
}

std::string statePathOf(WEJob* job) {
  WECallCtx ctx;
  KobString path;
  WEExec* exec = job->getExec(&ctx);
  if (!exec || !exec->getStateFilePath(&ctx, path) || path.isEmpty()) finding("the run has no state file");
  return path.str();
}

// What a base file is made of: the job, and the node whose breakpoint holds the run with
// that many instances stopped there (none: the run goes to its end).
struct BaseRun {
  const char* job;
  const char* holdNode;
  int heldInstances;
};

// Runs the job into a state file under folder; held, it stops at the breakpoint, posts an
// event, copies the file, then cancels the run. The copy's bytes.
std::string makeStateFile(const std::string& folder, const BaseRun& base) {
  WEEngineImpl* engine = fuzz::engine();
  Released job{engine->loadJobXml(KobString(base.job), nullptr)};
  if (!job.job) finding("the state job does not load", engine->getErrorText().str());
  auto* impl = static_cast<WEJobImpl*>(job.job);
  WECallCtx ctx;
  const bool hold = base.holdNode != nullptr;
  WEJobNodeImpl* held = nullptr;
  if (hold) {
    // The breakpoint is set before run(), otherwise the node could be passed before anyone holds
    // it.
    held = static_cast<WEJobNodeImpl*>(job.job->getNode(&ctx, KobString(base.holdNode)));
    held->setBreakpointFlags(&ctx, 1);
  }
  std::filesystem::create_directories(folder);
  job.job->setJobInput(&ctx, KobString("STATE_DIR"), KobString(folder));
  WEExec* exec = job.job->getExec(&ctx);
  Completion done;
  if (!exec || !exec->run(&ctx, &done)) finding("the state job does not run", ctx.getErrorText().str());
  const std::string copy = folder + "/copy.wfs";
  std::string bytes;
  if (hold) {
    // One deadline serves both waits below: if the breakpoint takes 25 seconds to reach, 5 remain
    // for the rows to arrive.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto atBreakpoint = [&] {
      // The lock keeps execNodes still while it is read, and is dropped when the lambda returns,
      // so the run can go on during the sleep between two polls.
      JobLockGuard lock(impl);
      // Checked first because the loop indexes up to heldInstances. For the loop base that means
      // three instances of W2, one for each branch, and all three must be at the breakpoint.
      if (held->execNodes.size() < static_cast<size_t>(base.heldInstances)) return false;
      for (int i = 0; i < base.heldInstances; ++i) {
        if (held->execNodes[static_cast<size_t>(i)]->getState() != WE_NODE_BREAKPOINT) return false;
      }
      return true;
    };
    while (!atBreakpoint()) {
      if (std::chrono::steady_clock::now() > deadline) finding("the state job never stops at its breakpoint");
      std::this_thread::sleep_for(5ms);
    }
    // A null event is not reported here; the wait for a wfs_event row below is what can notice it.
    if (WEEventMake* event =
            exec->createEvent(&ctx, KobString("FUZZ"), KobString(base.holdNode), 0, KobString("JOBVARIABLE"))) {
      event->setData(KobString("K"), KobString("V"));
      event->post();
    }
    const std::string path = statePathOf(job.job);
    // Rows reach the file a commit at a time: wait until the last ones are there.
    const std::string pointers = std::string("SELECT ID FROM wfs_exeptr WHERE NID = '") + base.holdNode + "'";
    while (countRows(path, pointers.c_str()) < base.heldInstances || countRows(path, "SELECT ID FROM wfs_event") < 1) {
      if (std::chrono::steady_clock::now() > deadline) finding("the held run's rows never reach its state file");
      std::this_thread::sleep_for(20ms);
    }
    // Copied before the cancel, so that the bytes show the run as held and not its cancellation.
    bytes = copyOf(path, copy);
    exec->cancel(&ctx, false);
    // The callback refers to the local done, so the function must not return before the run has
    // ended; finding() does not return either.
    if (!done.wait(30s)) finding("the held state job does not end when cancelled");
  } else {
    if (!done.wait(30s)) finding("the state job does not end");
    // Copied only after the completion, so that the file is that of a run that has ended.
    bytes = copyOf(statePathOf(job.job), copy);
  }
  return bytes;
}

}  // namespace

const std::vector<std::string>& baseStateFiles() {
  static const std::vector<std::string> files = [] {
    // Kept apart from the load folder, which writeStateFile() deletes as a whole.
    const std::string folder = scratchFolder() + "/base";
    // The order is a contract: callers pick by index (0 held in the fork, 1 finished, 2 held in
    // the loop), and the seed names below follow it.
    std::vector<std::string> made{makeStateFile(folder + "/held", {kJob, "B", 1}),
                                  makeStateFile(folder + "/finished", {kJob, nullptr, 0}),
                                  makeStateFile(folder + "/loop", {kLoopJob, "W2", 3})};
    // Unedited, every one loads: what the restore refuses must be damage, not a real run.
    for (const std::string& bytes : made) {
      // The job is released at the end of each pass, before the next writeStateFile() clears the
      // folder it was loaded from.
      Released loaded{fuzz::engine()->loadJobFromStateFile(KobString(writeStateFile(bytes)))};
      if (!loaded.job) finding("a base state file does not load", fuzz::engine()->getErrorText().str());
    }
    // To refresh the raw target's seeds: KOWF_FUZZ_WRITE_STATE_SEEDS=<folder>.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the run threads of the bases have ended.
    if (const char* out = std::getenv("KOWF_FUZZ_WRITE_STATE_SEEDS")) {
      const char* names[] = {"held.wfs", "finished.wfs", "held_in_loop.wfs"};
      for (size_t i = 0; i < made.size(); ++i)
        std::ofstream(std::string(out) + "/" + names[i], std::ios::binary) << made[i];
    }
    return made;
  }();
  return files;
}

// Every call reuses the same path and removes what the last one left, so a job loaded from it
// should be released before the next call.
std::string writeStateFile(const std::string& bytes) {
  const std::string folder = scratchFolder() + "/load";
  std::string path = folder + "/" + kStateJobId + ".wfs";
  std::error_code ec;
  // A run on may have left work tables and side files beside the state file.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is handed back. Errors are not reported here.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A refused load is an accepted outcome, as is a run() that declines to start; the one finding
// raised here is a started run that does not end. With runOn false the job is just loaded and
// released.
void loadStateFile(const std::string& path, bool runOn) {
  WEEngineImpl* engine = fuzz::engine();
  Released job{engine->loadJobFromStateFile(KobString(path))};
  if (!job.job || !runOn) return;
  WECallCtx ctx;
  WEExec* exec = job.job->getExec(&ctx);
  if (!exec) return;
  int state = 0;
  KobString message;
  exec->getExecState(&ctx, &state, message);
  // A job restored as running or ending is cancelled and has both move types set to normal before
  // run() is called; one in another state goes to run() as it was loaded.
  if (state == WE_EXEC_RUNNING || state == WE_EXEC_ENDING) {
    exec->cancel(&ctx, false);
    exec->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL);
  }
  Completion done;
  if (!exec->run(&ctx, &done)) return;
  if (!done.wait(20s)) {
    // The abort leaves the state file in place at path, and keeps done from being destroyed while
    // the run could still call it.
    finding("a run on from a state file does not end", path);
  }
}

}  // namespace fuzz
