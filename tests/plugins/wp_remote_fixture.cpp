// libwpremote.so: node types for runs in a separate process (all flags 0, so they run in
// a node host unless a work type says otherwise).
//   REPORT      every input as a variable, a status value per input, a checkpoint, an
//               event REPORTED (COUNT = inputs), then completion on output slot SLOT;
//               with TABLE_IN it counts that table's rows (ROWS) and writes a table of
//               ROWS + 1 rows (variable TABLE_OUT, type TABLE); JOB_X = job input X
//   CRASH       MODE "abort" or "segv"
//   HANG        never ends by itself and ignores cancel
//   WAIT        reports WAITING = 1, then waits for its cancel (or MS milliseconds); its
//               status is TICK = the number of requests
//   FDS         FDS = the descriptors open in the process
//   KEEP        reusable: RUNS counts the runs of this object, PID the process
//   BADFRAME    writes a malformed frame on the node host's channel
//   NOOP        completes at once; reusable (for the benchmarks)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <kotables.h>
#include <kowf/kowf.hpp>

namespace {

class FixtureNode : public WPNode {
 public:
  bool init(WPExecNode* node) override {
    node_ = node;
    return true;
  }
  int reinit() override { return -1; }
  bool isReusable() override { return false; }
  void release() override { delete this; }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }
  void setObject(const KobString&, void*) override {}

 protected:
  virtual ~FixtureNode() = default;
  KobString input(const char* name) { return node_->getInput(KobString(name), nullptr); }
  void done(bool success = true, int slot = 0) { node_->setCompletion(success, slot); }

  WPExecNode* node_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

class ReportNode final : public FixtureNode {
 public:
  void execute() override {
    WECursor* inputs = node_->getInputsCursor();
    int count = 0;
    while (inputs && inputs->next() == 1) {
      const KobString name = inputs->getValue(0);
      int type = 0;
      const KobString value = node_->getInput(name, &type);
      node_->setVariable(name, value, type, true, false);
      node_->setStatus(KobString("STEP"), kobStringFormat("%d", ++count));
    }
    if (inputs) inputs->release();
    node_->setVariable(KobString("JOB_X"), node_->getJobInput(KobString("X")), 0, true, false);
    if (!input("TABLE_IN").isEmpty() && !copyTable()) return done(false);
    node_->checkPoint();
    if (WEEventMake* event = node_->createEvent(KobString("REPORTED"))) {
      event->setData(KobString("COUNT"), kobStringFormat("%d", count));
      event->post();
    }
    done(true, input("SLOT").asInt());
  }

 private:
  bool copyTable() {
    WECursor* rows = node_->openWorkTableCursor(input("TABLE_IN"), 0);
    if (!rows) return false;
    int count = 0;
    while (rows->next() == 1) ++count;
    rows->release();
    node_->setVariable(KobString("ROWS"), kobStringFormat("%d", count), 0, true, false);
    KoWorkTableManager* manager = node_->getWorkTableManager();
    if (!manager) return false;
    KobString error;
    WorkTable* table = manager->createTable(1, 0, 0, error);
    if (!table || !table->defineColumn(0, KobString("N"), 0, 0)) return false;
    for (int i = 0; i <= count; ++i) {
      KobDatavar value;
      value.assign(kobStringFormat("%d", i));
      if (!table->insertRowValues(&value)) return false;
    }
    KobString name;
    table->getName(name);
    const bool closed = table->close();
    table->release();
    node_->setVariable(KobString("TABLE_OUT"), name, 1, true, false);
    return closed;
  }
};

class CrashNode final : public FixtureNode {
 public:
  void execute() override {
    if (input("MODE").compare("segv", true) == 0) raise(SIGSEGV);
    std::abort();
  }
};

class HangNode final : public FixtureNode {
 public:
  void execute() override {
    node_->setStatus(KobString("HANGING"), KobString("1"));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

class WaitNode final : public FixtureNode {
 public:
  void execute() override {
    const int ms = input("MS").isEmpty() ? 60000 : input("MS").asInt();
    node_->setStatus(KobString("WAITING"), KobString("1"));
    std::unique_lock<std::mutex> lock(mutex_);
    const bool cancelled = wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
    lock.unlock();
    done(!cancelled);
  }
  WECursor* getStatus(bool) override {
    ResidentCursor* rows = createResidentCursor();
    rows->addColumn(KobString("key"));
    rows->addColumn(KobString("value"));
    const int row = rows->addRow();
    rows->setCell(0, row, KobString("TICK"));
    rows->setCell(1, row, kobStringFormat("%d", ++ticks_));
    return rows;
  }

 private:
  std::atomic<int> ticks_{0};
};

class FdsNode final : public FixtureNode {
 public:
  void execute() override {
    std::string list;
    if (DIR* dir = opendir("/proc/self/fd")) {
      const int own = dirfd(dir);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own, readdir is unsafe on a shared one
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        if (!list.empty()) list += ",";
        list += entry->d_name;
      }
      closedir(dir);
    }
    node_->setVariable(KobString("FDS"), KobString(list), 0, true, false);
    done();
  }
};

std::atomic<int> keepRuns{0};

class KeepNode final : public FixtureNode {
 public:
  int reinit() override { return 0; }
  bool isReusable() override { return true; }
  void execute() override {
    node_->setVariable(KobString("RUNS"), kobStringFormat("%d", ++runs_), 0, true, false);
    node_->setVariable(KobString("PID"), kobStringFormat("%d", static_cast<int>(getpid())), 0, true, false);
    done();
  }

 private:
  int runs_ = 0;
};

class NoOpNode final : public FixtureNode {
 public:
  int reinit() override { return 0; }
  bool isReusable() override { return true; }
  void execute() override { done(); }
};

class BadFrameNode final : public FixtureNode {
 public:
  void execute() override {
    // A frame claiming a gigabyte: the parent must refuse it without waiting for it.
    const unsigned char frame[] = {0x00, 0x00, 0x00, 0x40, 36, 0, 0, 0, 0};
    if (write(3, frame, sizeof frame) < 0) return done(false);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

template <typename Node>
WPNode* make() {
  return new (std::nothrow) Node();
}

struct TypeRow {
  const char* type;
  WPNodeCreateFn create;
};
constexpr TypeRow kTypes[] = {{"REPORT", make<ReportNode>},     {"CRASH", make<CrashNode>}, {"HANG", make<HangNode>},
                              {"WAIT", make<WaitNode>},         {"FDS", make<FdsNode>},     {"KEEP", make<KeepNode>},
                              {"BADFRAME", make<BadFrameNode>}, {"NOOP", make<NoOpNode>}};
constexpr int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

class Factory final : public WPNodeFactory {
 public:
  int getVersion() override { return kWPNodeFactoryVersion; }
  int getNodeCount() override { return kTypeCount; }
  WPNodeCreateFn getNodeCreateFunction(int i) override { return valid(i) ? kTypes[i].create : nullptr; }
  WPDiscoveryCreateFn getDiscoveryCreateFunction(int) override { return nullptr; }
  KobString getNodeType(int i) override { return KobString(valid(i) ? kTypes[i].type : ""); }
  KobString getNodeDescription(int i) override { return KobString(valid(i) ? kTypes[i].type : ""); }
  int getNodeFlags(int) override { return 0; }
  bool getNodeOption(int, int, KobString*, int*) override { return false; }
  void release() override { delete this; }

 private:
  ~Factory() = default;
  static bool valid(int i) { return i >= 0 && i < kTypeCount; }
};

}  // namespace

KOWF_PLUGIN_EXPORT WPNodeFactory* node_create_factory11() { return new (std::nothrow) Factory(); }
