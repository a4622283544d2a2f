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

// An adapter the engine may still call after its handle is gone: kept, with the others of
// its job, until the run that may call it has ended.
struct Keepsake {
  virtual ~Keepsake() = default;
};
using Keepsakes = std::vector<std::unique_ptr<Keepsake>>;

// The end of one run, told to the host's completion record. Each run has its own adapter,
// which holds its own copy of the record: a refused run leaves the running run's record
// alone, and a job handle freed during the run leaves the adapter to end itself once the
// completion has been told, taking the job's other adapters with it.
class KOWFExecComplete : public WEExecCompleteCB {
 public:
  KOWFExecComplete() noexcept = default;
  // 0. True without a record; otherwise whether the record accepted.
  bool onComplete(bool success, const KobString& text) override;
  // 1.
  virtual ~KOWFExecComplete() = default;

  // Before its run is asked for, with the record that run tells.
  void start(CompletionCallbackRecord* record) noexcept {
    record_ = record;
    state_.fetch_or(kStarted);
  }
  // The run was refused: no completion will come.
  void markRefused() noexcept { state_.fetch_and(~kStarted); }
  // The handle is going: true when the adapter is done and the caller deletes it; false
  // when its run is still to be told, and it then ends itself and keep.
  bool release(std::shared_ptr<Keepsakes> keep) noexcept;

 private:
  static constexpr unsigned kStarted = 1u;
  static constexpr unsigned kTold = 2u;
  static constexpr unsigned kGone = 4u;

  // Written before the run is asked for, read by the run's end
  CompletionCallbackRecord* record_ = nullptr;
  // Written by the handle before it marks itself gone, read only after that mark is seen
  std::shared_ptr<Keepsakes> keep_;
  std::atomic<unsigned> state_{0};
};

// Execution state changes, told to the host's state record given when it was made.
class KOWFExecStateCB : public WEExecStateCB, public Keepsake {
 public:
  explicit KOWFExecStateCB(StateCallbackRecord* record) noexcept : record_(record) {}
  // 0. The state as the host sees it; true without a record.
  bool onStateChange(int state, const KobString& text) override;
  // 1.
  ~KOWFExecStateCB() override = default;

 private:
  StateCallbackRecord* const record_;
};

// The event handle an event record is given: made for one call, valid during it only.
struct EventRecord : EventHandle {
  WEEvent* event = nullptr;
  KobString name;
  KobString source;
  KobString sourceType;
};

// Raised events, told to the host's event record through an event handle of each call's
// own, so that events raised on several threads never share buffers.
class KOWFExecEvent : public WEExecEventCB, public Keepsake {
 public:
  explicit KOWFExecEvent(EventCallbackRecord* record) noexcept : record_(record) {}
  // 0. True without a record or an event; otherwise whether the record accepted.
  bool onEvent(WEEvent* event) override;
  // 1.
  ~KOWFExecEvent() override = default;

 private:
  EventCallbackRecord* const record_;
};

// Lies inside its job handle and is freed with it; its parent is that job handle from the
// start. Its execution stays null until the job's get-execution slot obtains it, and then
// never changes.
struct ExecRecord : ExecHandle, ChainLink {
  ExecRecord() noexcept;
  ~ExecRecord();
  ExecRecord(const ExecRecord&) = delete;
  ExecRecord& operator=(const ExecRecord&) = delete;
  // Releases the open listings; the job's free slot calls it before it releases the job,
  // whose execution the cursors may still read.
  void closeListings() noexcept;
  // The job's free slot, before it releases the job: unregisters the state and event
  // adapters (under the job lock) and moves every adapter the engine may still call into
  // keep. The completion adapters of runs still to be told are handed keep's ownership
  // share and end themselves; the others are put into keep too.
  void detachAdapters(Keepsakes& keep) noexcept;
  // After the job is released: ends the adapters, or leaves that to the last run still to
  // be told.
  void endAdapters(Keepsakes keep) noexcept;

  // Set once by the job's get-execution slot
  WEExec* exec = nullptr;
  // Made by the get-execution slot: runs are told their end only when it could be made
  bool completionAdapters = false;
  // The adapter of the next run, made ahead by the get-execution slot
  KOWFExecComplete* nextComplete = nullptr;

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

  // The host's latest records, as the set-callback and run slots were given them
  CompletionCallbackRecord* completionRecord = nullptr;
  EventCallbackRecord* eventRecord = nullptr;
  StateCallbackRecord* stateRecord = nullptr;

  // Every adapter made, the newest last; the execution may still hold an earlier one, so
  // none goes before the handle
  std::vector<KOWFExecComplete*> completeAdapters;
  std::vector<std::unique_ptr<KOWFExecEvent>> eventAdapters;
  std::vector<std::unique_ptr<KOWFExecStateCB>> stateAdapters;
};

inline ExecRecord* execRecord(ExecHandle* h) noexcept { return static_cast<ExecRecord*>(h); }

// The job's get-execution slot past its job check: the execution handle, obtaining the
// execution from job on the first call. Null on failure, reported through the job handle's
// chain.
ExecHandle* execObtain(ExecRecord& record, WEJob* job) noexcept;

}  // namespace koorx
