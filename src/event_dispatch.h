#pragma once
// The event store of an execution: numbers raised events and keeps them for the event
// sinks. Storing and matching arrive with the event store's own work; until then it holds
// nothing and posting refuses (event_dispatch.cpp).
#include <cstdint>

#include <kocore.h>
#include <kosync.h>

class WEExecImpl;

class EventDispatch {
 public:
  EventDispatch() = default;
  ~EventDispatch();
  EventDispatch(const EventDispatch&) = delete;
  EventDispatch& operator=(const EventDispatch&) = delete;

  // Once, from the execution's initialisation; false when the store cannot be made.
  bool init(WEExecImpl* owner);
  // Drops every event held (start of a run's root fork, the execution's destruction).
  void reset();

  // Constant after init() -----------------------------------------------------------------
  WEExecImpl* exec = nullptr;
  KoLock* lock = nullptr;  // the event-store lock; taken alone, after the job lock
};
