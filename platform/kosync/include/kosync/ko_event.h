#pragma once
// Manual-reset events: once posted an event stays set until it is cleared, so a waiter
// that wakes late still sees it. Callers wait, then test or clear the event themselves.
#include <kocore/ko_api.h>

#include <cstdint>

struct KoEvent;

// A cleared event, or null when out of memory. The flag means nothing.
KO_API KoEvent* koEventCreate(int flags);
// Sets the event; the value is ignored. 0; -1 for null.
KO_API int koEventPost(KoEvent* event, int value);
KO_API int koEventClear(KoEvent* event);
// 0 when set (*flag 1), 1 when clear (*flag 0), -1 for a null event. flag may be null.
KO_API int koEventTest(KoEvent* event, int* flag);
// Waits until one of count events is set or ms milliseconds pass (negative: no limit).
// 0 when one is set, with *index (when given) the lowest set position; 1 on time-out.
// count 0 sleeps ms milliseconds and gives 1. The flag is ignored. -1 for bad arguments:
// a negative count, a missing or null event, or no events and no time limit.
// A wait spins for up to some tens of microseconds (less where that keeps failing) before
// it blocks; a post wakes the waiters of its own event only.
KO_API int koEventWait(int count, KoEvent** events, int flag, int64_t ms, int* index);
// Nobody may be waiting on the event; a post still returning is waited for.
KO_API void koEventDestroy(KoEvent* event);
