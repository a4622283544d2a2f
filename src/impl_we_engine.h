#pragma once
// The engine object and the free functions that live beside it: the embedded-run
// counters, reading a whole file and resolving a job reference to a local file.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <flowcommon.h>
#include <kocore.h>
#include <kosync.h>
#include <kowf/we_engine.h>

#include "pluginregister.h"

class KOPool;

// A failure text per calling thread: an engine is shared by host threads that load jobs
// at the same time, and each must read the reason of its own failure.
class PerThreadText {
 public:
  // "" for a thread that never failed.
  KobString get() const;
  // Out of memory the previous text stays.
  void set(const KobString& text) noexcept;

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, KobString> texts_;
};

class WEEngineImpl final : public WEEngine {
 public:
  // Null when the engine or one of its parts (lock, property set) cannot be made.
  // deferStepEngine leaves the step engine to its first getStepEngine().
  static WEEngineImpl* create(bool deferStepEngine);

  WEEngineImpl(const WEEngineImpl&) = delete;
  WEEngineImpl& operator=(const WEEngineImpl&) = delete;

  KobString getErrorText() override;
  void release() override;
  WEJob* createJob() override;
  WEJob* loadJobFile(const KobString& path, bool* converted) override;
  WEJob* loadJobXml(const KobString& text, bool* converted) override;
  bool registerPlugins(KobString& error) override;
  WECursor* createNodeTypeCursor() override;
  StepEngine* getStepEngine() override;
  void setWorkType(int type) override;
  int queryProcessPool() override;
  WEJob* loadJobFromStateFile(const KobString& path) override;
  bool getStateFilesCursor(const KobString& jobId, const KobString& folder, WECursor** out) override;
  bool deleteStateFile(const KobString& jobId, const KobString& path) override;
  KobString getDiscoveryXml(bool save, KobString& error) override;

  // For jobs: one more reference, counted under the engine lock. A job takes it in its
  // initialisation and gives it back with release().
  void addReference();
  // The engine lock, innermost of all locks and held only for a few steps: it guards the
  // engine's and the jobs' reference counts, the embedded-run counters and the first
  // taking of the process pool. Recursive.
  KoLock* getEngineLock() const { return lock_; }

  // The node types. Registration runs before jobs do; nothing guards it against jobs.
  PluginRegistrar& getRegistrar() { return registrar_; }
  // 0 unset, 1 thread pool, 2 separate process.
  int getWorkType() const { return workType_.load(); }
  // The process pool, taken from the platform on first use under the engine lock and
  // kept until the engine is destroyed; null when the platform gives none.
  KOPool* getProcessPool();
  // ORX/MAX_EMBED_COUNT; 0 or less counts nothing.
  int getMaxEmbedCount() const { return maxEmbedCount_; }

  // The calling thread's failure text, as getErrorText() gives it back.
  void setLastError(const KobString& text) noexcept { lastError_.set(text); }

 private:
  explicit WEEngineImpl(bool deferStepEngine);
  // Runs only from the last release(); the registrar goes first, unloading the plugins.
  ~WEEngineImpl();

  // Hands a job loaded from a file its file inputs (jobFileInputs); failures are ignored.
  void setJobFileInputs(WEJob* job, const KobString& path);

  // Makes and initialises the step engine; on failure the last error says why and no
  // step engine is kept. Call with the engine lock held.
  bool createStepEngineLocked();

  friend bool enterEmbeddedJob(WEEngineImpl* engine, const KobString& jobId, KobString& error);
  friend void leaveEmbeddedJob(WEEngineImpl* engine, const KobString& jobId);

  // Constant after construction
  KoLock* lock_ = nullptr;
  PropertySet* propertySet_ = nullptr;
  int maxEmbedCount_ = 0;
  bool deferStepEngine_ = false;

  // Guarded by its own mutex
  PerThreadText lastError_;

  // Atomic; set by the host before runs, read by the node launcher
  std::atomic<int> workType_{0};

  // Guarded by lock_
  int refCount_ = 1;
  StepEngine* stepEngine_ = nullptr;
  KOPool* processPool_ = nullptr;
  std::map<KobString, int> embeddedCounts_;  // running embedded instances per job id

  // Used by the host's thread only (filled by the discovery document)
  KobString discoveryXml_{""};

  // Registration runs on the host's thread before jobs; declared last so that it is
  // destroyed first
  PluginRegistrar registrar_;
};

// Counts one more embedded run of a job id, refused when ORX/MAX_EMBED_COUNT runs of it
// already exist. Nothing is counted while the maximum is 0 or less.
bool enterEmbeddedJob(WEEngineImpl* engine, const KobString& jobId, KobString& error);
// Gives back what enterEmbeddedJob counted. The counter of a job id stays, at 0.
void leaveEmbeddedJob(WEEngineImpl* engine, const KobString& jobId);

// The local file of a job reference. Plain paths and file: URIs resolve locally;
// http and https references are refused unless configuration key KOINTL_QRT_BATCH or
// METAUSER admits them, and no reference is ever fetched. *relative (when given) tells
// whether the file name is relative.
bool resolveJobFileName(const KobString& reference, const KobString& repository, KobString& fileName, bool* relative,
                        KobString& error);

// The job file a sub-job reference names, the same for the JOB node, its discovery and a
// restore: the reference resolved; when the resolver declines without a text, the
// reference itself. A relative result is joined to jobPath when jobPath is not empty,
// else it is the reference as given. False with the resolver's text in error (a web
// reference without permission, a scheme the repository library does not serve); true
// with a null file when there is no reference.
bool resolveSubJobFile(const KobString& reference, const KobString& repository, const KobString& jobPath,
                       KobString& file, KobString& error);

// The job inputs of a job loaded from a file: JOBPATH (its folder) and JOBFILENAME (its
// name) when the path splits, then FILENAME, the path as given.
struct JobInput {
  KobString name;
  KobString value;
};
std::vector<JobInput> jobFileInputs(const KobString& path);

// The whole file up to its first zero byte, or a null text with the reason in error.
KobString readFileToString(const KobString& path, KobString& error);

// The state files of a job below folder as a cursor with the columns STATEFILE and
// TIMESTAMP, for the engine's and the job's listing slots (impl_we_engine_state.cpp).
// 0 with *out set (the caller releases it; with out null the cursor is released here);
// 1 the listing failed (error says why); 2 the cursor could not be made.
int makeStateFilesCursor(const KobString& jobId, const KobString& folder, WECursor** out, KobString& error);
// Deletes the state file at path and the run's files beside it, for the engine's and the
// job's delete slots. With the job id expected, a file of another job is refused and stays.
// False with the reason in error.
bool deleteJobStateFile(const KobString& jobId, const KobString& path, KobString& error);
