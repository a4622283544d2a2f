#pragma once
// What a node object sees of the run: its execution node (inputs, variables, status,
// events, completion) and the events it raises.
// Slot order is the binary contract with plugins and the node host: never reorder.
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECursor;
class KoWorkTableManager;

// An event being made: fill its data, then raise it.
class KO_API WEEventMake {
 public:
  // 0. The value of key; a key already set keeps its place.
  virtual void setData(const KobString& key, const KobString& value) = 0;
  // 1. Raises the event through its execution.
  virtual void post() = 0;

 protected:
  ~WEEventMake() = default;
};

// A raised event as sinks and callbacks see it.
class KO_API WEEvent {
 public:
  // 0.
  virtual KobString getName() = 0;
  // 1. The node name (or any text a host gave) that raised it.
  virtual KobString getSource() = 0;
  // 2. The node type that raised it.
  virtual KobString getSourceType() = 0;
  // 3. Columns "KEY" and "VALUE", one row per data pair in order; null when the cursor
  // cannot be made. The caller releases it.
  virtual WECursor* createDataCursor() = 0;

 protected:
  ~WEEvent() = default;
};

// The execution node a node object reports through. Called without a call context; the
// object is borrowed for the node object's life.
class KO_API WPExecNode {
 public:
  // 0. The job node's name.
  virtual KobString getName() = 0;
  // 1. The job node's type.
  virtual KobString getType() = 0;
  // 2. Columns "NAME", "VALUE", "TYPE", one row per resolved input; null when it cannot be
  // made. The caller releases it.
  virtual WECursor* getInputsCursor() = 0;
  // 3. The resolved input's value and, when type is given, its variable type; an absent
  // name gives "" and leaves *type alone.
  virtual KobString getInput(const KobString& name, int* type) = 0;
  // 4. The execution's work-table manager, or null.
  virtual KoWorkTableManager* getWorkTableManager() = 0;
  // 5. A cursor over a work table (name or reference) of the execution; null on failure,
  // with the reason as the node's error text. The caller releases it.
  virtual WECursor* openWorkTableCursor(const KobString& table, int64_t id) = 0;
  // 6. Columns "NAME", "VALUE", "TYPE", "METRIC", "PUBLIC"; null when it cannot be made.
  virtual WECursor* getVariablesCursor() = 0;
  // 7. The variable's value with its type and public mark; "" with the outputs untouched
  // when absent.
  virtual KobString getVariable(const KobString& name, int* type, bool* isPublic) = 0;
  // 8.
  virtual void setVariable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) = 0;
  // 9.
  virtual void clearVariables(bool keepStart) = 0;
  // 10.
  virtual bool checkPoint() = 0;
  // 11. Reports the end of the node's work and the output slot to follow.
  virtual void setCompletion(bool success, int childSlot) = 0;
  // 12. The node's error text.
  virtual void setErrorMessage(const KobString& text) = 0;
  // 13.
  virtual void setStatus(const KobString& key, const KobString& value) = 0;
  // 14. Whether a cancel was asked.
  virtual bool isCancelled() = 0;
  // 15. A new event named `name` with this node as its source; fill it and post it.
  virtual WEEventMake* createEvent(const KobString& name) = 0;
  // 16. The job input's value; "" when absent.
  virtual KobString getJobInput(const KobString& name) = 0;

 protected:
  ~WPExecNode() = default;
};
