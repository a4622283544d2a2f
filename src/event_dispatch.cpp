// Life cycle of the event store. Posting, numbering, spilling and matching come with the
// event store's own work; nothing holds an event before then.
#include "event_dispatch.h"

EventDispatch::~EventDispatch() {
  if (lock) koLockDestroy(lock);
}

bool EventDispatch::init(WEExecImpl* owner) {
  exec = owner;
  if (!lock) lock = koLockCreate(0, 0);
  return lock != nullptr;
}

void EventDispatch::reset() {}
