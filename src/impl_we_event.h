#pragma once
// One event of a run: made by its execution, filled by whoever raises it (a node object, a
// host), then raised; or read back from the event store's spill file.
#include <cstdint>

#include <kocore.h>
#include <kowf/wp_execnode.h>

#include "event_dispatch.h"

class WEExecImpl;

// Ownership: the raiser owns the event until post(); from then on the event store owns it
// (or, with an event callback set, the execution frees it once the callback returns).
// An event is filled by one thread before post(); once stored it is read under the
// event-store lock only.
class WEEventImpl final : public WEEventMake, public WEEvent {
 public:
  static constexpr const char* kSource = "impl_we_event";
  static constexpr int kLineBadData = 64;
  static constexpr int kLinePostedTwice = 78;

  WEEventImpl(WEExecImpl* owner, const KobString& runId, int64_t id, const KobString& eventName,
              const KobString& source, int sourceInstance, const KobString& sourceType);
  ~WEEventImpl() = default;
  WEEventImpl(const WEEventImpl&) = delete;
  WEEventImpl& operator=(const WEEventImpl&) = delete;

  // ---- WEEventMake, in slot order
  // A key or value holding the data separator 0x07 would not survive the one-text form:
  // the pair is refused with a logged error and not set.
  void setData(const KobString& key, const KobString& value) override;
  void post() override;

  // ---- WEEvent, in slot order
  KobString getName() override { return name; }
  KobString getSource() override { return nid; }
  KobString getSourceType() override { return ntype; }
  WECursor* createDataCursor() override;

  KobString getJobRunId() const { return jlid; }
  // Whether every filter that is not null equals the event's value (ignoring ASCII case).
  bool matches(const KobString& nameFilter, const KobString& sourceFilter, const KobString& typeFilter) const;

  // Constant after construction
  WEExecImpl* exec;  // the owner; none for an event read back from the spill file
  KobString jlid;    // run name of the job that raised it
  // Written by the store under its lock when it numbers the event; -1 until then
  int64_t evid;
  // Constant after construction
  KobString name;
  KobString nid;    // the source: a node name, or any text a host gives
  int ninst;        // the source instance
  KobString ntype;  // the source type
  // Filled before post(), read-only afterwards
  EventData data;
  bool posted = false;
};
