#pragma once
// The child side of the out-of-process node runner: the node host's frame loop. The
// engine supplies what a node needs (plugins, input resolution, work tables) through a
// NodeHostBackend, so this layer never reaches into the engine.
//
// Threads. Two threads (the one calling nodeHostServe and one of its own) take turns:
// one reads the channel and serves cancel, status, quit and loads; a run goes to the
// thread that received it, while the other reads on.
#include <cstdint>
#include <utility>
#include <vector>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// What the parent sent for one load. Each row is as wide as its table's columns.
struct NodeHostLoad {
  KobString nodeName;
  KobString nodeType;
  bool reinit = false;
  std::vector<std::pair<KobString, KobString>> jobInputs;
  // NAME VALUE TYPE NULLMACRO INPUTSOURCE
  std::vector<std::vector<KobString>> inputs;
  // NAME VALUE TYPE METRIC
  std::vector<std::vector<KobString>> variables;
};

// Sends the node's reports to the parent. Thread-safe; a report the parent can no longer
// take is dropped.
// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API NodeHostReporter {
 public:
  virtual void variable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) = 0;
  virtual void status(const KobString& key, const KobString& value) = 0;
  virtual void log(const KobString& text) = 0;
  virtual void checkPoint() = 0;
  virtual void event(const KobString& name, const std::vector<std::pair<KobString, KobString>>& data) = 0;
  // state: 4 completed, 3 failed.
  virtual void completion(int state, int childSlot) = 0;

 protected:
  ~NodeHostReporter() = default;
};

// Implemented by the engine. load and run come one at a time, on either thread; cancel
// and status on the thread that reads (also while run goes on).
// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API NodeHostBackend {
 public:
  // Makes the node object ready (a new one, or with reinit the kept one); false with the
  // reason in error.
  virtual bool load(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error) = 0;
  // Runs the loaded node to its end, reporting through the load's reporter.
  virtual void run() = 0;
  virtual void cancel() = 0;
  // The node's status rows; false when it has no node object to ask.
  virtual bool status(std::vector<std::pair<KobString, KobString>>& rows) = 0;

 protected:
  ~NodeHostBackend() = default;
};

// The node host's descriptor of its channel to the parent.
inline constexpr int kNodeHostChannelFd = 3;

// Serves the parent on channel fd until it quits, finishes without keeping the child, or
// goes away (then a running node is cancelled and the process ends within 2 s at most).
// The configuration the parent sends is applied before the first load. Gives the
// process exit code: 0 after a quit, 1 when the channel failed or carried a malformed
// frame (written to stderr).
KO_API int nodeHostServe(int fd, NodeHostBackend* backend);
