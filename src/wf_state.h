#pragma once
// The state file of a run: an SQLite database beside the run's work tables, written while
// the run goes on and read when it is resumed, inspected or cloned.
//
// Row operations take the state's lock for the call (the innermost lock of the engine) and
// give 0 when done, 1 on failure, 2 when the row is already there, -1 when not found; on
// failure the error text (when given) receives the state's last error.
#include <cstdint>
#include <mutex>

#include <kocore.h>

class WorkflowState {
 public:
  WorkflowState();
  virtual ~WorkflowState();
  WorkflowState(const WorkflowState&) = delete;
  WorkflowState& operator=(const WorkflowState&) = delete;

  // Node values (use type: 0 private variable, 1 public variable, 2 resolved input,
  // 3 node state or completion stamp).
  int putKey(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
             const KobString& key, const KobString& value, int valueType, int useType, bool metric);
  // The completion stamp that closes the instance's current run.
  int setComplete(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                  bool success);

  // Execution pointers: one row per context standing on an instance. Virtual so that
  // tests can record what the contexts write.
  virtual int addExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                 const KobString& containerName, int containerInstance, int state, int moveType,
                 int childMoveType);
  virtual int moveExecPtr(KobString* error, const KobString& runName, const KobString& oldNodeName, int oldInstance,
                  const KobString& newNodeName, int newInstance);
  virtual int deleteExecPtr(KobString* error, const KobString& runName, const KobString& nodeName, int instance);
  virtual int updateExecPtrState(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
                         int state, int moveType, int childMoveType);

  // Events.
  int addEvent(KobString* error, const KobString& runName, const KobString& nodeName, int instance,
               const KobString& nodeType, const KobString& name, const KobString& data, int64_t eventId);

  // Job-level values of a run (the execution state, its error text, the run's job document).
  int putJobVar(KobString* error, const KobString& runName, const KobString& jobId, const KobString& key,
                const KobString& value, int valueType);
  int getJobVar(KobString* error, const KobString& runName, const KobString& key, KobString& value,
                int* valueType);

  // The database file's path, its folder's state id, and the last error text.
  KobString getPath() const;
  KobString getStateId() const;
  KobString getErrorText() const;

 private:
  // Guarded by stateLock ------------------------------------------------------------------
  mutable std::mutex stateLock;
  KobString path;
  KobString stateId;
  KobString lastError;
};
