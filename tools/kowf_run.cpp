// kowf-run: runs one job file through the public C++ interface and reports what happens.
//
//   kowf-run [--plugins DIR] [--temp DIR] [--state DIR [--state-mode FULL|LAST|STATS]]
//            [--set KEY=VALUE]... JOBFILE
//   kowf-run [--plugins DIR] [--temp DIR] [--set KEY=VALUE]... --resume STATEFILE
//
// --plugins names the plugin folder; without it the build's example plugin folder is used.
// Prints the execution's state changes, each node's state changes and the variables and
// status values nodes report, then the job variables at the end. Exits 0 only when the
// run completed, 2 on a bad command line.
//
// --resume shows how a host takes up a run that was cut off (killed, crashed): the engine
// loads the job from its state file, the loaded run is cancelled (it has no run thread),
// the move types are set back to normal and the run is started again; it goes on where its
// flow stood, into the same state file.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <kowf/kowf.hpp>

namespace {

const char* const kExecStates[] = {"IDLE", "RUNNING", "ENDING", "COMPLETED", "FAILED", "CANCELLED"};
const char* const kNodeStates[] = {"IDLE", "BREAKPOINT", "RUNNING", "FAILED", "COMPLETED", "SKIPPED"};
const char* const kStateModes[] = {"FULL", "LAST", "STATS"};

constexpr int kExitBadCommandLine = 2;

const char* stateText(const char* const* texts, int count, int state) {
  return state >= 0 && state < count ? texts[state] : "?";
}

// Callbacks run on the run thread and on node threads: printing is serialised.
std::mutex printMutex;

class Completion : public WEExecCompleteCB {
 public:
  bool onComplete(bool success, const KobString& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    success_ = success;
    message_ = message;
    cv_.notify_all();
    return true;
  }
  bool wait(KobString& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    message = message_;
    return success_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool success_ = false;
  KobString message_;
};

class ExecState : public WEExecStateCB {
 public:
  bool onStateChange(int state, const KobString& lastError) override {
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("job      %-10s%s%s\n", stateText(kExecStates, 6, state), lastError.isEmpty() ? "" : "  ",
                lastError.c_str());
    std::fflush(stdout);
    return true;
  }
};

class NodeReports : public WEExecNodeStateCB, public WEExecNodeVariableCB, public WEExecNodeStatusCB {
 public:
  bool onStateChange(const KobString& node, int instance, int state, const KobString& message) override {
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("node     %s[%d] %s%s%s\n", node.c_str(), instance, stateText(kNodeStates, 6, state),
                message.isEmpty() ? "" : "  ", message.c_str());
    std::fflush(stdout);
    return true;
  }
  bool onVariable(const KobString& node, int instance, const KobString& name, const KobString& value, int,
                  bool isPublic, bool) override {
    if (!isPublic || name.startsWith("__", true)) return true;  // engine-reserved timing values
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("variable %s[%d] %s = %s\n", node.c_str(), instance, name.c_str(), value.c_str());
    return true;
  }
  bool onStatus(const KobString& node, int instance, const KobString& key, const KobString& value) override {
    if (key.startsWith("__", true)) return true;  // engine-reserved progress values
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("status   %s[%d] %s = %s\n", node.c_str(), instance, key.c_str(), value.c_str());
    return true;
  }
};

const char* const kUsage =
    "usage: kowf-run [--plugins DIR] [--temp DIR] [--state DIR [--state-mode FULL|LAST|STATS]]\n"
    "                [--set KEY=VALUE]... JOBFILE\n"
    "       kowf-run [--plugins DIR] [--temp DIR] [--set KEY=VALUE]... --resume STATEFILE\n";

int usage() {
  std::fputs(kUsage, stderr);
  return kExitBadCommandLine;
}

int refuse(const std::string& text) {
  std::fprintf(stderr, "kowf-run: %s\n", text.c_str());
  return kExitBadCommandLine;
}

// The command line; parse() gives -1 to go on, else the exit code.
struct Options {
  KobString pluginFolder;
  KobString stateFolder;
  KobString stateMode;
  KobString resumeFile;
  const char* jobFile = nullptr;

  int parse(int argc, char** argv) {
    KobConfigOptions* config = kobGetConfigOptions("");
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      const bool takesValue = arg == "--plugins" || arg == "--temp" || arg == "--state" || arg == "--state-mode" ||
                              arg == "--set" || arg == "--resume";
      if (takesValue && i + 1 < argc) {
        const std::string value = argv[++i];
        if (arg == "--plugins") pluginFolder = KobString(value);
        if (arg == "--state") stateFolder = KobString(value);
        if (arg == "--state-mode") stateMode = KobString(value);
        if (arg == "--resume") resumeFile = KobString(value);
        if (arg == "--temp") config->set("BASE/TEMP", KobString(value));
        if (arg == "--set") {
          const size_t eq = value.find('=');
          if (eq == std::string::npos || eq == 0) return usage();
          config->set(value.substr(0, eq), KobString(value.substr(eq + 1)));
        }
      } else if (!arg.empty() && arg[0] != '-' && !jobFile) {
        jobFile = argv[i];
      } else {
        return usage();
      }
    }
    if (!stateMode.isEmpty()) {
      bool known = false;
      // The engine reads the mode without regard to case.
      for (const char* mode : kStateModes) known = known || stateMode.compare(mode, false) == 0;
      if (!known) return refuse("unknown state mode '" + stateMode.str() + "' (FULL, LAST or STATS)");
      if (stateFolder.isEmpty()) return refuse("--state-mode needs --state");
    }
    if (!resumeFile.isEmpty()) {
      // The resumed run goes on in its own state file.
      if (jobFile || !stateFolder.isEmpty()) return refuse("--resume takes no JOBFILE and no --state");
      return -1;
    }
    if (!jobFile) return usage();
    return -1;
  }
};

void printJobVariables(WEExec* exec) {
  WECallCtx ctx;
  WECursor* rows = exec->getJobVariablesCursor(&ctx);
  if (!rows) return;
  while (rows->next() == 1) std::printf("jobvar   %s = %s\n", rows->getValue(0).c_str(), rows->getValue(1).c_str());
  rows->release();
}

// A run loaded from its state file as it was cut off stands in RUNNING or ENDING without a
// run thread: cancelling it ends that, and normal move types let its contexts go on. A run
// that had ended is left as it is. cancelled hears the cancel and must outlive the
// execution's use of it (until the run replaces it). The loaded state, or -1 with the text
// in error.
int takeUpLoadedRun(WEExec* exec, Completion& cancelled, KobString& error) {
  WECallCtx ctx;
  int state = -1;
  KobString message;
  if (!exec->getExecState(&ctx, &state, message)) {
    error = ctx.getErrorText();
    return -1;
  }
  if (state != WE_EXEC_RUNNING && state != WE_EXEC_ENDING) return state;
  if (!exec->setCompleteCallback(&ctx, &cancelled) || !exec->cancel(&ctx, false) ||
      !exec->setMoveTypes(&ctx, WE_MOVE_NORMAL, WE_MOVE_NORMAL)) {
    error = ctx.getErrorText();
    return -1;
  }
  return state;
}

void printResult(bool success, const KobString& message) {
  std::printf("result   %s%s%s\n", success ? "completed" : "failed", message.isEmpty() ? "" : ": ", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int exitCode = options.parse(argc, argv); exitCode >= 0) return exitCode;
  const bool resuming = !options.resumeFile.isEmpty();

  // Without --plugins: the folder of this build's example plugin (ECHO, SLEEP).
  KobString pluginFolder = options.pluginFolder;
  if (pluginFolder.isEmpty()) pluginFolder = KobString(KOWF_RUN_DEFAULT_PLUGINS);
  kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", pluginFolder);

  WEEngine* engine = createWorkflowEngine(1);
  if (!engine) {
    std::fprintf(stderr, "kowf-run: the engine cannot be made\n");
    return 1;
  }
  int result = 1;
  KobString error;
  WEJob* job = nullptr;
  if (!engine->registerPlugins(error)) {
    std::fprintf(stderr, "kowf-run: %s\n", error.c_str());
  } else if (!(job = resuming ? engine->loadJobFromStateFile(options.resumeFile)
                              : engine->loadJobFile(KobString(options.jobFile), nullptr))) {
    std::fprintf(stderr, "kowf-run: %s\n", engine->getErrorText().c_str());
  } else {
    WECallCtx ctx;
    WEExec* exec = job->getExec(&ctx);
    Completion cancelled;
    const int loaded = exec && resuming ? takeUpLoadedRun(exec, cancelled, error) : WE_EXEC_RUNNING;
    NodeReports reports;
    int count = 0;
    job->getNodeCount(&ctx, &count);
    for (int i = 0; i < count; ++i) {
      WEJobNode* node = job->getNodeAt(&ctx, i);
      if (!node) continue;
      node->setStateCallback(&ctx, &reports);
      node->setVariableCallback(&ctx, &reports);
      node->setStatusCallback(&ctx, &reports);
    }
    // The run records itself in a state file under --state (the job inputs a host sets).
    if (!options.stateFolder.isEmpty()) {
      std::error_code made;
      std::filesystem::create_directories(options.stateFolder.str(), made);  // the run makes its own folder inside
      job->setJobInput(&ctx, KobString("STATE_DIR"), options.stateFolder);
      if (!options.stateMode.isEmpty()) job->setJobInput(&ctx, KobString("STATE_MODE"), options.stateMode);
    }
    ExecState states;
    Completion completion;
    if (!exec || loaded < 0) {
      std::fprintf(stderr, "kowf-run: %s\n", (exec ? error : ctx.getErrorText()).c_str());
    } else if (loaded != WE_EXEC_RUNNING && loaded != WE_EXEC_ENDING) {
      // The stored run had ended: there is nothing to take up, only its end to tell.
      int state = loaded;
      KobString message;
      exec->getExecState(&ctx, &state, message);
      states.onStateChange(state, message);
      printJobVariables(exec);
      std::printf("state    %s\n", options.resumeFile.c_str());
      printResult(state == WE_EXEC_COMPLETED, message);
      result = state == WE_EXEC_COMPLETED ? 0 : 1;
    } else if (!exec->setStateCallback(&ctx, &states) || !exec->run(&ctx, &completion)) {
      std::fprintf(stderr, "kowf-run: %s\n", ctx.getErrorText().c_str());
    } else {
      KobString message;
      const bool success = completion.wait(message);
      printJobVariables(exec);
      KobString statePath;
      if ((resuming || !options.stateFolder.isEmpty()) && exec->getStateFilePath(&ctx, statePath) &&
          !statePath.isEmpty()) {
        std::printf("state    %s\n", statePath.c_str());
      }
      printResult(success, message);
      result = success ? 0 : 1;
    }
    job->release();
  }
  engine->release();
  return result;
}
