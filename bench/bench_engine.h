#pragma once
// The engine the run benchmarks share: kNoOpType's compiled-in record taken over in process
// by node objects that complete at once, as a plugin library would provide them; an empty
// plugin folder; one job and its execution, wired before the timed loop. A failure is kept
// as a text, for the benchmark to skip with.
#include <kosync.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "impl_we_engine.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "pluginregister.h"

namespace bench {

inline constexpr const char* kNoOpType = "WORKTABLEAPPENDER";

// The CPU time of the whole process (getrusage: all threads, user and system).
inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// prefix followed by n (built by appending: GCC 12 warns falsely on "x" + std::string).
inline std::string numbered(const char* prefix, long n) {
  std::string text(prefix);
  text.append(std::to_string(n));
  return text;
}

// A node object made fresh for every run that ignores status, cancel and objects; what it
// does is Self's execute(). Self is deleted as what it is (WPNode has no virtual destructor).
template <class Self>
class NodeBase : public WPNode {
 public:
  bool init(WPExecNode* n) override {
    node_ = n;
    return true;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override { delete static_cast<Self*>(this); }
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 protected:
  WPExecNode* node_ = nullptr;
};

class NoOpNode final : public NodeBase<NoOpNode> {
 public:
  void execute() override { node_->setCompletion(true, 0); }
};

inline WPNode* makeNoOpNode() { return new NoOpNode(); }

class Done final : public WEExecCompleteCB {
 public:
  Done() : event_(koEventCreate(0)) {}
  ~Done() { koEventDestroy(event_); }
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  bool onComplete(bool ok, const KobString& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ok_ = ok;
      text_ = text;
    }
    koEventPost(event_, 0);
    return true;
  }
  // False with the run's text when it failed or did not end within limit. The wait spins
  // before it blocks, as a host that waits for short runs would: a blocked host's wake-up
  // is not the engine's to measure.
  bool wait(std::chrono::minutes limit, std::string& error) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (!event_ || koEventWait(1, &event_, 0, ms, nullptr) != 0) {
      error = "run did not end";
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok_) error = "run failed: " + text_.str();
    return ok_;
  }

 private:
  KoEvent* event_;
  std::mutex mutex_;
  bool ok_ = false;
  KobString text_;
};

// The folder is made empty for the plugin path and removed again with the engine; options
// (a thread limit) are set before the engine is made.
class Engine {
 public:
  explicit Engine(const std::filesystem::path& folder,
                  std::initializer_list<std::pair<const char*, const char*>> options = {})
      : folder_(folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_);
    KobConfigOptions* config = kobGetConfigOptions("");
    config->set("BASE/PLUGIN_PATH", KobString(folder_.string()));
    for (const auto& [key, value] : options) config->set(key, KobString(value));
    WEEngineImpl* engine = WEEngineImpl::create(true);
    if (!engine) {
      fail("no engine");
      return;
    }
    KobString error("");
    NodeTypeInfo* info =
        engine->registerPlugins(error) ? engine->getRegistrar().findNodeType(KobString(kNoOpType)) : nullptr;
    if (!info) {
      engine->release();
      fail("no type record to take over: " + error.str());
      return;
    }
    info->createNode = &makeNoOpNode;
    info->flags = kWPFlagInProcess;
    job_ = new WEJobImpl();
    WECallCtx ctx;
    const bool ok = job_->init(engine, &ctx);
    engine->release();  // the job holds its own
    if (!ok) {
      fail("job: " + ctx.getErrorText().str());
      return;
    }
    exec_ = static_cast<WEExecImpl*>(job_->getExec(&ctx));
    if (!exec_) fail("execution: " + ctx.getErrorText().str());
  }
  ~Engine() {
    if (job_) job_->release();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ok() const { return error_.empty(); }
  // The first failure; empty while there is none.
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }
  WEJobImpl* job() { return job_; }
  WEExecImpl* exec() { return exec_; }

  // A node of the job; null once anything has failed.
  WEJobNodeImpl* add(const char* type, const std::string& name) {
    if (!ok()) return nullptr;
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job_->addNode(&ctx, KobString(type), KobString(name.c_str())));
    if (!node) fail("addNode: " + ctx.getErrorText().str());
    return node;
  }
  void contain(WEJobNodeImpl* container, WEJobNodeImpl* child) {
    WECallCtx ctx;
    if (container && child && !container->addChild(&ctx, child, nullptr)) fail("addChild: " + ctx.getErrorText().str());
  }
  void link(WEJobNodeImpl* from, WEJobNodeImpl* to) {
    WECallCtx ctx;
    if (from && to && !from->addSubnode(&ctx, to, nullptr)) fail("addSubnode: " + ctx.getErrorText().str());
  }
  // A text default value of node.
  void input(WEJobNodeImpl* node, const char* name, const std::string& text) {
    WECallCtx ctx;
    WEJobNodeDefaultValue* value = node ? node->addDefaultValue(&ctx, KobString(name)) : nullptr;
    if (!value || !value->setType(&ctx, WE_VAR_STRING) || !value->setValue(&ctx, KobString(text.c_str()), 0, 0)) {
      fail("default value: " + ctx.getErrorText().str());
    }
  }
  // n no-op nodes N0 -> N1 -> ... in a chain, N0 in the root container.
  void chain(int n) {
    WEJobNodeImpl* previous = nullptr;
    for (int i = 0; i < n && ok(); ++i) {
      WEJobNodeImpl* node = add(kNoOpType, numbered("N", i));
      if (previous) {
        link(previous, node);
      } else {
        contain(job_->rootNode, node);
      }
      previous = node;
    }
  }

  // One run to its end; false with the reason in error when it fails.
  bool runOnce(std::chrono::minutes limit, std::string& error) {
    Done done;
    WECallCtx ctx;
    if (!exec_->run(&ctx, &done)) {
      error = "run: " + ctx.getErrorText().str();
      return false;
    }
    return done.wait(limit, error);
  }

  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

 private:
  std::filesystem::path folder_;
  WEJobImpl* job_ = nullptr;
  WEExecImpl* exec_ = nullptr;
  std::string error_;
};

}  // namespace bench
