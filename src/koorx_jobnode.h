#pragma once
// The job-node handle and the adapter that turns a node's callbacks into calls of the host's
// records.
#include <atomic>

#include <kowf/kowf.h>
#include <kowf/we_exec.h>
#include <kowf/we_jobnode.h>

#include "koorx_exec.h"
#include "koorx_handle.h"

namespace koorx {

struct JobNodeRecord;

// The node callbacks of one job-node handle. Registered with the job node, which copies it
// into the instances it prepares; it therefore outlives its handle: freed with it only when
// nothing was registered, otherwise kept, detached, by the job handle until the job is gone.
class KOWFProcessNodeCB : public WEExecNodeCheckPointCB,
                          public WEExecNodeLogCB,
                          public WEExecNodeStatusCB,
                          public WEExecNodeVariableCB,
                          public Keepsake {
 public:
  explicit KOWFProcessNodeCB(JobNodeRecord* handle) noexcept : handle_(handle) {}
  bool onCheckPoint(const KobString& nodeName, int instance) override;
  ~KOWFProcessNodeCB() override = default;
  bool onLog(const KobString& nodeName, int instance, const KobString& text) override;
  bool onStatus(const KobString& nodeName, int instance, const KobString& key, const KobString& value) override;
  bool onVariable(const KobString& nodeName, int instance, const KobString& name, const KobString& value, int type,
                  bool isPublic, bool isMetric) override;

  // The handle is going; the records stay, as the host keeps them for the job's life.
  void detach() noexcept { handle_ = nullptr; }

  // Set on the host's thread, read on the thread that raises the callback
  std::atomic<CheckPointCallbackRecord*> checkPointRecord{nullptr};
  std::atomic<LogCallbackRecord*> logRecord{nullptr};
  std::atomic<StatusCallbackRecord*> statusRecord{nullptr};
  std::atomic<VariableCallbackRecord*> variableRecord{nullptr};
  // Whether the job node holds the adapter for some kind; host thread only
  bool registered = false;

 private:
  JobNodeRecord* handle_;
};

struct JobNodeRecord : JobNodeHandle, ChainLink {
  // Constant after construction; null for a node that was not found
  WEJobNode* node = nullptr;
  KOWFProcessNodeCB* adapter = nullptr;

  // Written by the handle's own slots: one buffer per returned text
  KobString discoveryXml;
  KobString name;
  KobString type;
  KobString discoveryCell;
  KobString requirementCell;
  CursorField discovery;
  CursorField requirements;
};

inline JobNodeRecord* jobNodeRecord(JobNodeHandle* h) noexcept { return static_cast<JobNodeRecord*>(h); }
// The job node a handle wraps; null for a null handle or one that wraps none.
inline WEJobNode* jobNodeOf(JobNodeHandle* h) noexcept { return h ? jobNodeRecord(h)->node : nullptr; }

// A new job-node handle under parent (a job handle) wrapping node, which may be null; null
// with message 29 sent to the job's and the engine's records when it cannot be made.
JobNodeHandle* jobNodeWrap(ChainLink* parent, WEJobNode* node) noexcept;

}  // namespace koorx
