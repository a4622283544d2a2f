// libwpexample.so: a node plugin with two node types, written to be read first by anyone
// who writes a plugin.
//
//   ECHO   copies every input into a public variable of the same name and type, and reports
//          its progress as status values ("PROGRESS" = "2/3", "LAST" = the input's name).
//   SLEEP  waits MS milliseconds (input MS, at most a day), then sets the public variable
//          SLEPT_MS. A cancel wakes it at once.
//
// How the engine uses a plugin:
// - At registration it loads every libwp*.so of the plugin folder (BASE/PLUGIN_PATH), calls
//   node_create_factory11, asks the factory for its types and unloads the library again.
// - When a node of one of these types first runs, the library is loaded again and stays
//   loaded; the type's creation function makes one node object per execution node.
// - The object is bound by init(), runs execute() on a thread of the run's node thread pool,
//   reports through its WPExecNode and ends by setCompletion(success, output slot).
// - cancel() comes from another thread while execute() runs (or just before it starts).
//
// The plugin includes kowf.hpp only and links libkowf.so; the one exported symbol is the
// factory. Nothing here may let an exception out: the engine's interfaces are not C++
// exception boundaries.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <kowf/kowf.hpp>

namespace {

// What every node object of this library shares: the binding to its execution node and the
// parts of the contract these types do not need.
class ExampleNode : public WPNode {
 public:
  bool init(WPExecNode* node) override {
    node_ = node;
    return true;
  }
  // Not kept between runs (isReusable false), so reinit is never asked; -1 would make the
  // engine release the object and make a new one anyway.
  int reinit() override { return -1; }
  bool isReusable() override { return false; }
  void release() override { delete this; }
  void execute() override {
    try {
      run();
    } catch (const std::exception& e) {
      fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
      fail("unexpected failure");
    }
  }
  // Status values are pushed with setStatus while the node runs; nothing is kept to pull.
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  // Named context objects ("__WE_ENGINE__", "__WE_JOB__", ...); these types use none.
  void setObject(const KobString&, void*) override {}

 protected:
  virtual ~ExampleNode() = default;
  virtual void run() = 0;

  void fail(const std::string& text) {
    node_->setErrorMessage(KobString(node_->getType().str() + " " + node_->getName().str() + ": " + text));
    node_->setCompletion(false, 0);
  }

  WPExecNode* node_ = nullptr;
};

class EchoNode final : public ExampleNode {
 private:
  void run() override {
    // The inputs as the engine resolved them: mappings first, then default values, with
    // %%macros%% expanded.
    WECursor* inputs = node_->getInputsCursor();
    if (!inputs) return fail("its inputs cannot be read");
    std::vector<KobString> names;
    int row = 0;
    while ((row = inputs->next()) == 1) names.push_back(inputs->getValue(0));
    const KobString error = inputs->getErrorText();
    inputs->release();
    if (row == 2) return fail("its inputs cannot be read: " + error.str());

    for (size_t i = 0; i < names.size(); ++i) {
      if (node_->isCancelled()) return;  // the engine fails a cancelled node itself
      int type = 0;
      const KobString value = node_->getInput(names[i], &type);
      // Public variables are what later nodes can map from ("ECHO_NODE.NAME").
      node_->setVariable(names[i], value, type, true, false);
      node_->setStatus(KobString("PROGRESS"), kobStringFormat("%zu/%zu", i + 1, names.size()));
      node_->setStatus(KobString("LAST"), names[i]);
    }
    node_->setCompletion(true, 0);
  }
};

class SleepNode final : public ExampleNode {
 public:
  void cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }

 private:
  void run() override {
    const KobString text = node_->getInput(KobString("MS"), nullptr);
    bool ok = false;
    const int64_t ms = text.toInt64(&ok);
    // Bounded, so that the deadline cannot overflow the clock.
    constexpr int64_t kMaxMs = 24LL * 60 * 60 * 1000;
    if (!ok || ms < 0 || ms > kMaxMs) {
      return fail("MS must be a whole number of milliseconds from 0 to 86400000, not '" + text.str() + "'");
    }

    node_->setStatus(KobString("SLEEPING"), kobStringFormat("%lld ms", static_cast<long long>(ms)));
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; })) return;
    lock.unlock();
    node_->setVariable(KobString("SLEPT_MS"), kobStringFormat("%lld", static_cast<long long>(ms)), 0, true, false);
    node_->setCompletion(true, 0);
  }

  // Guarded by mutex_; cancel() runs on another thread than execute().
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

WPNode* createEcho() { return new (std::nothrow) EchoNode(); }
WPNode* createSleep() { return new (std::nothrow) SleepNode(); }

// One row per node type. kWPFlagInProcessByDefault: the node runs on the node thread pool
// of this process unless the job node's work type or ORX/WORKTYPE asks for a separate
// process. No discovery objects: designers then know the type by its name only.
struct TypeRow {
  const char* type;
  const char* description;
  WPNodeCreateFn createNode;
  int flags;
};
constexpr TypeRow kTypes[] = {
    {"ECHO", "Copies its inputs into public variables", createEcho, kWPFlagInProcessByDefault},
    {"SLEEP", "Waits MS milliseconds", createSleep, kWPFlagInProcessByDefault},
};
constexpr int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

class ExampleFactory final : public WPNodeFactory {
 public:
  int getVersion() override { return kWPNodeFactoryVersion; }
  int getNodeCount() override { return kTypeCount; }
  WPNodeCreateFn getNodeCreateFunction(int i) override { return valid(i) ? kTypes[i].createNode : nullptr; }
  WPDiscoveryCreateFn getDiscoveryCreateFunction(int) override { return nullptr; }
  KobString getNodeType(int i) override { return KobString(valid(i) ? kTypes[i].type : ""); }
  KobString getNodeDescription(int i) override { return KobString(valid(i) ? kTypes[i].description : ""); }
  int getNodeFlags(int i) override { return valid(i) ? kTypes[i].flags : 0; }
  bool getNodeOption(int, int, KobString*, int*) override { return false; }
  void release() override { delete this; }

 private:
  ~ExampleFactory() = default;
  static bool valid(int i) { return i >= 0 && i < kTypeCount; }
};

}  // namespace

// The engine asks each call for a new factory and releases it when done.
KOWF_PLUGIN_EXPORT WPNodeFactory* node_create_factory11() { return new (std::nothrow) ExampleFactory(); }
