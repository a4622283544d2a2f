#pragma once
// What the two work-table node types share (plugin_wtappender.cpp, plugin_wtpublisher.cpp):
// the node object's slots and status steps, the reading of a typed input, the guard of a
// reserved work-table name, and the discovery object, which describes a type with constant
// tables.
#include <new>

#include <kocore.h>
#include <kotables.h>
#include <kotrace.h>
#include <kowf/wp_discovery.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>

#include "catalog.h"
#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "plugin_kind_discovery.h"

namespace worktable_node {

inline constexpr int kMsgInputEmpty = 1663;      // the input's name
inline constexpr int kMsgInputWrongType = 1681;  // the input's name, the type it needs
inline constexpr const char* kJobObject = "__WE_JOB__";
inline constexpr const char* kStatusOverall = "__OVERALL";
inline constexpr const char* kStatusPercent = "__PCT_COMPLETE";

inline constexpr const char* kTextNoExecution = "the work-table node has no execution to work in";
inline constexpr const char* kTextNoManager = "the execution has no work-table manager";
inline constexpr const char* kTextNoMemory = "out of memory in the work-table node";

// Where a bad input is reported from.
struct InputCheck {
  const char* name;
  int type;              // the WEVariableType the input must have
  const char* typeText;  // "String" or "Table"
  int emptyLine;
  int typeLine;
};

// The input's value, or false with the catalog text of an empty or mistyped input in error.
inline bool readInput(WPExecNode* node, const InputCheck& check, const char* sourceFile, KobString& value,
                      KobString& error) {
  int type = -1;
  value = node->getInput(KobString(check.name), &type);
  if (value.isEmpty()) {
    error = catalogMessage(sourceFile, kMsgInputEmpty, check.emptyLine, {check.name});
    return false;
  }
  if (type != check.type) {
    error = catalogMessage(sourceFile, kMsgInputWrongType, check.typeLine, {check.name, check.typeText});
    return false;
  }
  return true;
}

// Holds a name reserved in a work-table manager and gives it back once, on every path. A
// name that could not be reserved belongs to another writer and is left alone.
class NameReservation {
 public:
  explicit NameReservation(KoWorkTableManager* manager) : manager_(manager) {}
  ~NameReservation() { release(); }
  NameReservation(const NameReservation&) = delete;
  NameReservation& operator=(const NameReservation&) = delete;

  bool reserve(const KobString& name, KobString& error) {
    if (!manager_->reserveName(name, error)) return false;
    name_ = name;
    held_ = true;
    return true;
  }
  void release() {
    if (held_) manager_->releaseName(name_);
    held_ = false;
  }

 private:
  KoWorkTableManager* manager_;
  KobString name_;
  bool held_ = false;
};

}  // namespace worktable_node

// The node object's slots. Derived gives `static constexpr const char* kLoggerName`,
// `static constexpr bool kInitClearsJob` and `void run()`, the body execute guards (it may
// throw). A kept object keeps the job and execution of its first setObject.
template <typename Derived>
class WorkTableNode : public WPNode {
 public:
  // ---- WPNode, in slot order
  bool init(WPExecNode* execNode) override {
    if (Derived::kInitClearsJob) {
      job = nullptr;
      exec = nullptr;
    }
    node = execNode;
    logger = kologGetLogger(Derived::kLoggerName);
    return reinit() == 0;
  }
  int reinit() override { return 0; }
  bool isReusable() override { return true; }
  void release() override { delete static_cast<Derived*>(this); }
  void execute() override {
    if (!node) return;
    try {
      static_cast<Derived*>(this)->run();
    } catch (...) {
      failQuietly();
    }
  }
  WECursor* getStatus(bool /*clear*/) override { return nullptr; }
  // A running append or copy is not interrupted: a cancelled run waits for it.
  void cancel() override {}
  void setObject(const KobString& name, void* object) override {
    if (name.compare(worktable_node::kJobObject, false) != 0) return;
    // The launcher passes the job as its WEJob face.
    job = object ? static_cast<WEJobImpl*>(static_cast<WEJob*>(object)) : nullptr;
    if (!job) {
      exec = nullptr;
      return;
    }
    try {
      WECallCtx ctx;
      exec = job->ensureExec(&ctx);
    } catch (...) {
      exec = nullptr;
    }
  }

  // A new object, or null when it cannot be allocated.
  static WPNode* create() { return new (std::nothrow) Derived(); }

 protected:
  WorkTableNode() = default;
  ~WorkTableNode() = default;

  // The status values a run starts with.
  void reportStart(const char* overall) {
    node->setStatus(KobString(worktable_node::kStatusOverall), KobString(overall));
    node->setStatus(KobString(worktable_node::kStatusPercent), KobString("0"));
  }

  // The work-table manager of the run, or null once the run is failed for want of it or of
  // an execution to work in.
  KoWorkTableManager* managerOrFail() {
    KoWorkTableManager* manager = node->getWorkTableManager();
    if (!manager) {
      fail(KobString(worktable_node::kTextNoManager));
      return nullptr;
    }
    if (!exec) {
      fail(KobString(worktable_node::kTextNoExecution));
      return nullptr;
    }
    return manager;
  }

  // Completes the run with its final status values.
  void succeed(const char* overall) {
    node->setStatus(KobString(worktable_node::kStatusOverall), KobString(overall));
    node->setStatus(KobString(worktable_node::kStatusPercent), KobString("100"));
    node->setCompletion(true, 0);
  }

  // Fails the run with text as the node's error; the status values stay as set at the start.
  void fail(const KobString& text) {
    node->setErrorMessage(text);
    node->setCompletion(false, 0);
  }

  // After an exception in execute: without a completion report the engine fails the node
  // all the same.
  void failQuietly() noexcept {
    try {
      fail(KobString(worktable_node::kTextNoMemory));
    } catch (...) {
    }
  }

  // Set by init and setObject on the run thread, read by execute on a pool thread after it --
  WPExecNode* node = nullptr;  // borrowed
  Logger* logger = nullptr;    // no line is logged through it
  WEJobImpl* job = nullptr;    // borrowed
  WEExecImpl* exec = nullptr;  // borrowed; the job's
};

// The discovery object of both types: the tables "__INPUTS" and "__OUTPUTS", filled from
// Derived's `static bool fillInputs(WPDiscoveryCursor*)` and `fillOutputs`. Used by one
// thread at a time.
template <typename Derived>
class WorkTableDiscovery : public DiscoveryBody<Derived> {
  friend class DiscoveryBody<Derived>;

 protected:
  WorkTableDiscovery() = default;
  ~WorkTableDiscovery() = default;

  static constexpr const char* kNoMemoryText = worktable_node::kTextNoMemory;
  // The node objects are kept between runs.
  static constexpr bool kReusable = true;

  // An id that is not offered is declined without an error text.
  int openTable(WPDiscoveryNode* discoveryNode, const KobString& id, bool* handled) {
    if (id.compare("__INPUTS", true) != 0 && id.compare("__OUTPUTS", true) != 0) return 2;
    if (handled) *handled = true;
    this->tableId = id;
    this->node = discoveryNode;
    return 1;
  }

  // The columns always; the rows of the table open selected.
  bool fillOpenTable(WPDiscoveryCursor* table) {
    kind_discovery::addStandardColumns(table);
    if (this->tableId.compare("__INPUTS", true) == 0) return Derived::fillInputs(table);
    if (this->tableId.compare("__OUTPUTS", true) == 0) return Derived::fillOutputs(table);
    return true;
  }
};
