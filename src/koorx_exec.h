#pragma once
// The execution handle, which lies inside its job handle, and the adapters that turn the
// execution's callbacks into calls of the host's records.
#include <atomic>
#include <memory>
#include <vector>

#include <kowf/kowf.h>
#include <kowf/we_exec.h>
#include <kowf/we_job.h>
#include <kowf/wp_execnode.h>

#include "koorx_handle.h"

namespace koorx {

struct ExecRecord;

// The run's end, told to the host's completion record.
class KOWFExecComplete : public WEExecCompleteCB {
 public:
  explicit KOWFExecComplete(ExecRecord* exec) noexcept : exec_(exec) {}
  // 0. True without a record; otherwise whether the record accepted.
  bool onComplete(bool success, const KobString& text) override;
  // 1.
  virtual ~KOWFExecComplete() = default;

 private:
  ExecRecord* exec_;
};

// Execution state changes, told to the host's state record.
class KOWFExecStateCB : public WEExecStateCB {
 public:
  explicit KOWFExecStateCB(ExecRecord* exec) noexcept : exec_(exec) {}
  // 0. The state as the host sees it; true without a record.
  bool onStateChange(int state, const KobString& text) override;
  // 1.
  virtual ~KOWFExecStateCB() = default;

 private:
  ExecRecord* exec_;
};

// The event handle an event record is given: valid during that call only.
struct EventRecord : EventHandle {
  WEEvent* event = nullptr;
  KobString name;
  KobString source;
  KobString sourceType;
};

// Raised events, told to the host's event record through the event handle it holds.
class KOWFExecEvent : public WEExecEventCB {
 public:
  explicit KOWFExecEvent(ExecRecord* exec) noexcept;
  // 0. True without a record or an event; otherwise whether the record accepted.
  bool onEvent(WEEvent* event) override;
  // 1.
  virtual ~KOWFExecEvent() = default;

 private:
  ExecRecord* exec_;
  // Written by the callback in progress only
  EventRecord handle_;
};

// Lies inside its job handle and is freed with it, after the job is released, so that the
// execution never holds a deleted adapter; its parent is that job handle from the start. Its execution stays null until
// the job's get-execution slot obtains it, and then never changes.
struct ExecRecord : ExecHandle, ChainLink {
  ExecRecord() noexcept;
  ~ExecRecord();
  ExecRecord(const ExecRecord&) = delete;
  ExecRecord& operator=(const ExecRecord&) = delete;
  // Releases the open listings; the job's free slot calls it before it releases the job,
  // whose execution the cursors may still read.
  void closeListings() noexcept;

  // Set once by the job's get-execution slot
  WEExec* exec = nullptr;
  std::unique_ptr<KOWFExecComplete> completeAdapter;

  // Written by the slots on the host's thread: one buffer per returned text
  KobString snapshotXml;
  KobString stateMessage;
  CursorField allStatus;
  KobString statusNodeId;
  KobString statusExecId;
  KobString statusName;
  KobString statusValue;
  CursorField jobVariables;
  KobString variableAtName;
  KobString variableAtValue;
  KobString variableValue;
  KobString resolvedValue;
  KobString clonedPath;
  KobString stateFilePath;
  KobString tableXml;

  // Host records: set on the host's thread, read by the adapters on the thread that raises
  // the callback
  std::atomic<CompletionCallbackRecord*> completionRecord{nullptr};
  std::atomic<EventCallbackRecord*> eventRecord{nullptr};
  std::atomic<StateCallbackRecord*> stateRecord{nullptr};

  // Every adapter the set-callback slots made, the newest last; kept until the handle is
  // freed, since the execution may still hold an earlier one
  std::vector<std::unique_ptr<KOWFExecEvent>> eventAdapters;
  std::vector<std::unique_ptr<KOWFExecStateCB>> stateAdapters;
};

inline ExecRecord* execRecord(ExecHandle* h) noexcept { return static_cast<ExecRecord*>(h); }

// The job's get-execution slot past its job check: the execution handle, obtaining the
// execution from job on the first call and making the completion adapter with it. Null on
// failure, reported through the job handle's chain.
ExecHandle* execObtain(ExecRecord& record, WEJob* job) noexcept;

}  // namespace koorx
