#pragma once
// A process job: its nodes, resources, variable definitions, job default values, job
// inputs, property set and its one execution.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>

class WEJobNode;
class WEExec;
class WEResource;
class WEJobDefaultValue;
class WEJobVariableDefinition;
class WECursor;
class PropertySet;

// Reference counted: whoever creates or looks up a job holds one reference and gives it
// back with release(); the job holds one on its engine.
//
// Every operation but release and setContextObject takes a call context first and, unless
// it says otherwise, gives true on success and false on failure with the text in the
// context. Getters hand out borrowed pointers, valid while the job keeps the object.
//
// Two ways in. Reads, the identity and the behaviours hold the job lock and so work while
// a run is under way. Edits of the definition take the job's busy token, which a run keeps
// until it ends and which admits one edit at a time: while it is held elsewhere an edit
// fails at once with message 1624 and changes nothing. An edit called from inside another
// edit of the same job fails that way too.
//
// "null" below means a null KobString, which is not the same as an empty one.
// The slot order is a binary contract with hosts, plugins and the C layer: never reorder.
class KO_API WEJob {
 public:
  // 0. Drops one reference; the last one destroys the job and everything it owns.
  virtual void release() = 0;
  // 1.
  virtual bool getId(WECallCtx* ctx, KobString& out) = 0;
  // 2. Stores id, or a new UUID when id is null; out receives the id now stored.
  virtual bool setId(WECallCtx* ctx, KobString& out, const KobString& id) = 0;
  // 3. Merges a job document into this job; *renames (when given) receives a cursor of the
  // node names that had to change, which the caller releases. Edit.
  virtual bool pasteXml(WECallCtx* ctx, const KobString& xml, WECursor** renames) = 0;
  // 4. The same with another job's document. Edit.
  virtual bool pasteJob(WECallCtx* ctx, WEJob* source, WECursor** renames) = 0;
  // 5. The root node is not counted.
  virtual bool getNodeCount(WECallCtx* ctx, int* count) = 0;
  // 6. Null with message 1625 when there is no such node.
  virtual WEJobNode* getNode(WECallCtx* ctx, const KobString& name) = 0;
  // 7. 0-based; null with message 1625 out of range.
  virtual WEJobNode* getNodeAt(WECallCtx* ctx, int index) = 0;
  // 8. A null name gives "<type>_<counter>" with the first counter value that is free; a
  // name already used fails with 1626. The type is not checked. Edit.
  virtual WEJobNode* addNode(WECallCtx* ctx, const KobString& type, const KobString& name) = 0;
  // 9. Removes the node with every link that touches it. Edit.
  virtual bool deleteNode(WECallCtx* ctx, const KobString& name) = 0;
  // 10. Edit.
  virtual bool deleteNodeAt(WECallCtx* ctx, int index) = 0;
  // 11.
  virtual bool getResourceCount(WECallCtx* ctx, int* count) = 0;
  // 12. Null, without a message, when there is none.
  virtual WEResource* getResource(WECallCtx* ctx, const KobString& id) = 0;
  // 13. Null out of range.
  virtual WEResource* getResourceAt(WECallCtx* ctx, int index) = 0;
  // 14. A null id gives a new UUID; an id already used fails with 1509. Edit.
  virtual WEResource* addResource(WECallCtx* ctx, const KobString& type, const KobString& id) = 0;
  // 15. True also when there is no such resource. Edit.
  virtual bool deleteResource(WECallCtx* ctx, const KobString& id) = 0;
  // 16. True also out of range. Edit.
  virtual bool deleteResourceAt(WECallCtx* ctx, int index) = 0;
  // 17. The fork container "__TLF" at the top of the job; not among the nodes.
  virtual WEJobNode* getRootNode(WECallCtx* ctx) = 0;
  // 18. The job's one execution, made on first use; null when it cannot be made (a later
  // call tries again).
  virtual WEExec* getExec(WECallCtx* ctx) = 0;
  // 19.
  virtual PropertySet* getPropertySet(WECallCtx* ctx) = 0;
  // 20. The job document, without execution state.
  virtual bool getXml(WECallCtx* ctx, KobString& out) = 0;
  // 21. Writes the job document to a file. Edit.
  virtual bool saveToFile(WECallCtx* ctx, const KobString& path) = 0;
  // 22. The state files of this job below a folder as rows STATEFILE, TIMESTAMP; the
  // caller releases the cursor stored in *out. Edit.
  virtual bool getStateFilesCursor(WECallCtx* ctx, const KobString& folder, WECursor** out) = 0;
  // 23. Removes one state file of this job with its run folder. Edit.
  virtual bool deleteStateFile(WECallCtx* ctx, const KobString& path) = 0;
  // 24.
  virtual bool getVariableDefinitionCount(WECallCtx* ctx, int* count) = 0;
  // 25. Null, without a message, when there is none.
  virtual WEJobVariableDefinition* getVariableDefinition(WECallCtx* ctx, const KobString& name) = 0;
  // 26.
  virtual WEJobVariableDefinition* getVariableDefinitionAt(WECallCtx* ctx, int index) = 0;
  // 27. Edit.
  virtual WEJobVariableDefinition* addVariableDefinition(WECallCtx* ctx, const KobString& name) = 0;
  // 28. Edit.
  virtual bool deleteVariableDefinition(WECallCtx* ctx, const KobString& name) = 0;
  // 29. Edit.
  virtual bool deleteVariableDefinitionAt(WECallCtx* ctx, int index) = 0;
  // 30. 0 the default, 1 a failed node ends the run, 2 the flow moves on, 3 the flow stops
  // there. Any value is stored.
  virtual bool setErrorBehavior(WECallCtx* ctx, int behavior) = 0;
  // 31.
  virtual bool getErrorBehavior(WECallCtx* ctx, int* out) = 0;
  // 32. Any value is stored.
  virtual bool setMapFailBehavior(WECallCtx* ctx, int behavior) = 0;
  // 33.
  virtual bool getMapFailBehavior(WECallCtx* ctx, int* out) = 0;
  // 34. Makes this job's definition that of a job document. Edit.
  virtual bool syncFromXml(WECallCtx* ctx, const KobString& xml) = 0;
  // 35. The same with another job's document. Edit.
  virtual bool syncFromJob(WECallCtx* ctx, WEJob* source) = 0;
  // 36. Edit.
  virtual bool setJobInput(WECallCtx* ctx, const KobString& name, const KobString& value) = 0;
  // 37.
  virtual bool getJobInput(WECallCtx* ctx, const KobString& name, KobString& out) = 0;
  // 38.
  virtual bool getJobInputCount(WECallCtx* ctx, int* count) = 0;
  // 39.
  virtual bool getJobInputAt(WECallCtx* ctx, int index, KobString& name, KobString& value) = 0;
  // 40. The running sub-job of a node instance, with one reference for the caller, or null.
  virtual WEJob* getSubJob(WECallCtx* ctx, const KobString& nodeName, int instance) = 0;
  // 41.
  virtual bool getDefaultValueCount(WECallCtx* ctx, int* count) = 0;
  // 42. Null, without a message, when there is none.
  virtual WEJobDefaultValue* getDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 43.
  virtual WEJobDefaultValue* getDefaultValueAt(WECallCtx* ctx, int index) = 0;
  // 44. Edit.
  virtual WEJobDefaultValue* addDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 45. Edit.
  virtual bool deleteDefaultValue(WECallCtx* ctx, const KobString& name) = 0;
  // 46. Edit.
  virtual bool deleteDefaultValueAt(WECallCtx* ctx, int index) = 0;
  // 47. The job's lineage as the repository's lineage analysis writes it. Edit.
  virtual bool exportLineage(WECallCtx* ctx, const KobString& jobPath, KobString& out) = 0;
  // 48. The lineage rows of all nodes; the caller releases the cursor stored in *out.
  virtual bool getLineageCursor(WECallCtx* ctx, WECursor** out) = 0;
  // 49. Reads a node document into *node (made when null). Edit.
  virtual bool readNodeXml(WECallCtx* ctx, const KobString& xml, WEJobNode** node) = 0;
  // 50. A named object handed to the job's plugin node objects; not owned. While the busy
  // token is held elsewhere nothing is stored and nothing is reported.
  virtual void setContextObject(const KobString& name, void* object) = 0;

 protected:
  // Only release() destroys a job.
  ~WEJob() = default;
};
