#pragma once
// The job handle and the execution handle that lies inside it.
#include <kowf/kowf.h>
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include "koorx_exec.h"
#include "koorx_handle.h"

namespace koorx {

// Owns one job reference (null when the engine gave no job), given back by jobFree. Used by
// one host thread at a time: nothing here is guarded.
struct JobRecord : JobHandle, ChainLink {
  // Constant after construction; the handle holds one reference
  WEJob* job = nullptr;
  // Set once by the engine handle's loader: 1 when the job came from the legacy job format
  unsigned char converted = 0;

  // Written by the handle's own slots: one buffer per returned text
  KobString setIdText;
  KobString idText;
  KobString documentText;
  KobString optionValue;
  KobString optionAtName;
  KobString optionAtValue;
  CursorField stateFiles;
  KobString stateFile;
  KobString timestamp;
  KobString variableDefinitionsXml;
  KobString lineageText;
  // Node adapters of freed job-node handles that the job's nodes may still call
  Keepsakes detachedNodeAdapters;

  // Last, after the job's own fields
  ExecRecord exec;
};

inline JobRecord* jobRecord(JobHandle* h) noexcept { return static_cast<JobRecord*>(h); }

// A new job handle under parent (an engine handle) wrapping job, which may be null. When
// the record cannot be made, message 29 goes to the parent's record and null comes back;
// the job then stays with the caller.
JobHandle* jobWrap(ChainLink* parent, WEJob* job) noexcept;

}  // namespace koorx
