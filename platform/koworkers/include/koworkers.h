#pragma once
// koworkers: the process pool, which counts the node-host children of this process.
#include <kocore/ko_api.h>

// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API KOPool {
 public:
  // The number of node-host children alive now.
  virtual int query() = 0;
  // Drops the reference koppGetProcessPool gave.
  virtual void release() = 0;

 protected:
  ~KOPool() = default;
};

// The process-wide pool, with one more reference for the caller; never null. Thread-safe.
KO_API KOPool* koppGetProcessPool();

// Told by the code that starts and reaps node-host children, so that query() can count
// them. Thread-safe.
KO_API void koppChildStarted() noexcept;
KO_API void koppChildEnded() noexcept;
