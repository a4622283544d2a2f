#pragma once
// Locks, events, atomic words and thread pools for the engine. Handles are plain pointers;
// an atomic word lives in the caller's object.
#include <kosync/ko_atom.h>
#include <kosync/ko_event.h>
#include <kosync/ko_lock.h>
#include <kosync/ko_thread_pool.h>
