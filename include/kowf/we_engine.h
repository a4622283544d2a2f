#pragma once
// The engine: where hosts enter. It makes jobs, registers the node types of the plugin
// folder and lists and deletes state files.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WEJob;
class WECursor;
class StepEngine;

// The slot order is the binary contract with hosts and the C layer: never reorder, add
// new operations last. Reference counted: the creator holds one reference and every job
// holds one, so a host may release the engine while its jobs live on.
//
// Operations that make a job (createJob, loadJobFile, loadJobXml, loadJobFromStateFile)
// fail with null, getStateFilesCursor and deleteStateFile with false; the text is then
// in getErrorText(), read on the thread that failed. registerPlugins reports through
// its argument.
class KO_API WEEngine {
 public:
  // The last failure text of the calling thread's engine operations ("" when none).
  virtual KobString getErrorText() = 0;
  // Drops one reference; the last one destroys the engine.
  virtual void release() = 0;
  // A new empty job bound to this engine.
  virtual WEJob* createJob() = 0;
  // A job from a job document file. *converted (when given) tells whether the file was
  // a legacy job document that was converted.
  virtual WEJob* loadJobFile(const KobString& path, bool* converted) = 0;
  // A job from job document text; *converted as for loadJobFile.
  virtual WEJob* loadJobXml(const KobString& text, bool* converted) = 0;
  // Registers the node types of the plugin folder (configuration key BASE/PLUGIN_PATH).
  virtual bool registerPlugins(KobString& error) = 0;
  // A cursor over the registered node types; the caller releases it.
  virtual WECursor* createNodeTypeCursor() = 0;
  // The data-flow step engine, or null. Owned by the engine.
  virtual StepEngine* getStepEngine() = 0;
  // 0 unset, 1 thread pool, 2 separate process: where nodes whose own work type is unset run.
  virtual void setWorkType(int type) = 0;
  // The process pool's answer (live node-host processes); 0 without a pool.
  virtual int queryProcessPool() = 0;
  // A job restored from its state file.
  virtual WEJob* loadJobFromStateFile(const KobString& path) = 0;
  // The state files of a job below a folder as rows STATEFILE, TIMESTAMP; the caller
  // releases the cursor stored in *out.
  virtual bool getStateFilesCursor(const KobString& jobId, const KobString& folder, WECursor** out) = 0;
  // Removes a state file of the job; one of another job is refused.
  virtual bool deleteStateFile(const KobString& jobId, const KobString& path) = 0;
  // The discovery document of all node types; with save set it is rebuilt and written to
  // the plugin folder. Null or empty on failure, with the reason in error.
  virtual KobString getDiscoveryXml(bool save, KobString& error) = 0;

 protected:
  ~WEEngine() = default;
};

extern "C" {
// A new engine holding one reference, or null when it cannot be made. Flag bit 0 defers
// creating the step engine to its first use; other bits are ignored.
KO_API WEEngine* createWorkflowEngine(int flags);
// Scans the plugin folder and rewrites the plugin cache and the discovery document
// beside it. True only when both were written.
KO_API bool workflowEngineCreatePluginsCache();
}
