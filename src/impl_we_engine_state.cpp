// The engine's state-file operations: load a job from a state file, list and delete the
// state files of a job. The listing cursor and the delete serve the job's slots too.
#include <memory>
#include <new>

#include <flowcommon.h>
#include <koplat.h>
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include "catalog.h"
#include "impl_we_engine.h"
#include "wf_state.h"

namespace {

constexpr const char* kSource = "impl_we_engine";
constexpr int kMsgNoStateObject = 444;
constexpr int kMsgCannotOpen = 1597;  // {1}: the state's text
constexpr int kMsgNoMemory = 1585;    // {1}: what could not be made
constexpr int kLineNoStateObject = 304;
constexpr int kLineOpen = 310;
constexpr int kLineNoDocument = 319;
constexpr int kLineNoCursor = 374;

constexpr const char* kRootRunName = "[ROOT]";
constexpr const char* kVarJobDocument = "__WFS_JOB__";
constexpr const char* kInputRepository = "REPOSITORY";
constexpr const char* kTextNoDocument = "the state file holds no job document";
constexpr const char* kTextNoStateObject = "the state file object cannot be made: out of memory";

// A listing time as the cursor shows it: local "YYYY-MM-DD HH:MM:SS".
KobString timestampText(int64_t seconds) {
  // The conversion goes through text: np_tix_write turns the seconds into a string, KobDate parses
  // that string, and its asString gives the form shown in the cursor.
  KobString written;
  np_tix_write(seconds, 0, written);
  KobDate date;
  date.assign(written);
  return date.asString(false);
}

// Releases a job on every path that does not hand it out.
struct JobReleaser {
  // unique_ptr calls its deleter just for a non-null pointer, so release() needs no null test
  // here.
  void operator()(WEJob* job) const { job->release(); }
};

}  // namespace

// Returns 0 on success, 1 when the search failed and its text is in error, and 2 when no cursor
// could be made, in which case error holds nothing useful. Exceptions pass through to the caller,
// which has to catch them.
int makeStateFilesCursor(const KobString& jobId, const KobString& folder, WECursor** out, KobString& error) {
  std::vector<KobString> paths;
  std::vector<int64_t> times;
  // paths[i] and times[i] describe the same file. The search runs before the cursor exists, so a
  // failed search leaves nothing to release.
  if (findStateFiles(folder, jobId, paths, times, &error) != 0) return 1;
  ResidentCursor* cursor = createResidentCursor();
  if (!cursor) return 2;
  // The cursor is a raw pointer, so an exception while columns or rows are added would leak it
  // unless the handler releases it before throwing on.
  try {
    cursor->addColumn(KobString("STATEFILE"));
    cursor->addColumn(KobString("TIMESTAMP"));
    for (size_t i = 0; i < paths.size(); ++i) {
      const int row = cursor->addRow();
      cursor->setCell(0, row, paths[i]);
      cursor->setCell(1, row, timestampText(times[i]));
    }
  } catch (...) {
    cursor->release();
    throw;
  }
  // With a null out nobody takes over the cursor, so it is released here and the result is still
  // 0.
  if (out) {
    *out = cursor;
  } else {
    cursor->release();
  }
  return 0;
}

bool deleteJobStateFile(const KobString& jobId, const KobString& path, KobString& error) {
  return removeStateFileOf(jobId, path, &error) == 0;
}

// The file is read in two passes: first the job document and repository, from which the job is
// rebuilt, then the snapshot, loaded into that job's execution. A null result means failure; on
// success the caller receives the job and must release it.
WEJob* WEEngineImpl::loadJobFromStateFile(const KobString& path) {
  try {
    KobString document;
    KobString repository;
    {
      // The enclosing block ends the life of this WorkflowState before loadSnapshot is given the
      // same path. Just the two strings declared above outlive it.
      std::unique_ptr<WorkflowState> state(new (std::nothrow) WorkflowState());
      if (!state) {
        setLastError(catalogMessage(kSource, kMsgNoStateObject, kLineNoStateObject));
        return nullptr;
      }
      KobString error;
      if (state->open(&error, path, nullptr) != 0) {
        setLastError(catalogMessage(kSource, kMsgCannotOpen, kLineOpen, {error}));
        return nullptr;
      }
      const int rc = state->getJobVar(&error, KobString(kRootRunName), KobString(kVarJobDocument), document, nullptr);
      // Read while the state object still exists; the value is used further down, after the block
      // has closed it.
      repository = state->getRepository();
      if (rc != 0) {
        // A result of -1 means the variable is not there, so a fixed text is used. Another
        // non-zero result reports the text that getJobVar left in error.
        setLastError(
            catalogMessage(kSource, kMsgCannotOpen, kLineNoDocument, {rc == -1 ? KobString(kTextNoDocument) : error}));
        return nullptr;
      }
    }

    std::unique_ptr<WEJob, JobReleaser> job(loadJobXml(document, nullptr));
    if (!job) return nullptr;
    // A context of its own keeps whatever this call reports out of ctx, whose text becomes the
    // engine's last error below.
    WECallCtx inputCtx;
    job->setJobInput(&inputCtx, KobString(kInputRepository), repository);
    WECallCtx ctx;
    WEExec* exec = job->getExec(&ctx);
    // getExec and loadSnapshot share ctx, so one error text serves whichever of them failed. The
    // job's deleter then releases the job on return.
    if (!exec || !exec->loadSnapshot(&ctx, path, 1)) {
      setLastError(ctx.getErrorText());
      return nullptr;
    }
    // This is unique_ptr's release, not the job's: it gives up the pointer without running
    // JobReleaser, so the reference passes to the caller.
    return job.release();
  } catch (...) {
    setLastError(KobString(kTextNoStateObject));
    return nullptr;
  }
}

bool WEEngineImpl::getStateFilesCursor(const KobString& jobId, const KobString& folder, WECursor** out) {
  // Cleared first, so that a failure or an exception leaves the caller with null instead of an old
  // pointer.
  if (out) *out = nullptr;
  try {
    KobString error;
    // Result 1 brings its own text. Result 2 brings none, so the default branch builds the
    // out-of-memory message, as the handler for exceptions does.
    switch (makeStateFilesCursor(jobId, folder, out, error)) {
      case 0:
        return true;
      case 1:
        setLastError(error);
        return false;
      default:
        setLastError(catalogMessage(kSource, kMsgNoMemory, kLineNoCursor, {"state files cursor"}));
        return false;
    }
  } catch (...) {
    setLastError(catalogMessage(kSource, kMsgNoMemory, kLineNoCursor, {"state files cursor"}));
    return false;
  }
}

bool WEEngineImpl::deleteStateFile(const KobString& jobId, const KobString& path) {
  try {
    KobString error;
    if (!deleteJobStateFile(jobId, path, error)) {
      setLastError(error);
      return false;
    }
    return true;
  } catch (...) {
    setLastError(KobString(kTextNoStateObject));
    return false;
  }
}
