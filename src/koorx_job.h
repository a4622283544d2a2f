#pragma once
// The job handle and the execution handle that lies inside it.
#include <kowf/kowf.h>
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include "koorx_handle.h"

namespace koorx {

// Lies inside its job handle and is freed with it; its parent is that job handle from the
// start, its execution stays null until the job's get-execution slot obtains it.
struct ExecRecord : ExecHandle, ChainLink {
  WEExec* exec = nullptr;
};

// Owns one job reference (null when the engine gave no job), given back by jobFree.
struct JobRecord : JobHandle, ChainLink {
  WEJob* job = nullptr;
  // 1 when the engine loaded the job from the legacy job format.
  unsigned char converted = 0;
  ExecRecord exec;
};

inline JobRecord* jobRecord(JobHandle* h) noexcept { return static_cast<JobRecord*>(h); }

// A new job handle under parent (an engine handle) wrapping job, which may be null. When
// the record cannot be made, message 29 goes to the parent's record and null comes back;
// the job then stays with the caller.
JobHandle* jobWrap(ChainLink* parent, WEJob* job) noexcept;

}  // namespace koorx
