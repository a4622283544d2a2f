#pragma once
// The contract between the engine and a node plugin: a shared library in the plugin
// folder whose logical name begins with "wp" and that exports node_create_factory11.
// The factory tells the engine which node types the library offers; per type it gives
// the creation functions of node objects (which do the work) and of discovery objects
// (which describe the type).
//
// A plugin includes <kowf/kowf.hpp> only, links libkowf.so and is built with hidden
// visibility; the one symbol it exports is the factory:
//
//   KOWF_PLUGIN_EXPORT WPNodeFactory* node_create_factory11() { ... }
//
// Every interface below is an abstract class without data whose virtuals are declared in
// their slot order, the binary contract with plugins: never reorder, add new ones last.
// Objects are freed by their release(), never by delete.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECursor;
class WPExecNode;
class WPDiscoveryNode;
class WPDiscoveryCursor;

// A node object: runs one node of its type, reporting through its execution node.
class KO_API WPNode {
 public:
  // 0. Binds the object to its execution node. False means failed; the object has set
  // the node's error text itself.
  virtual bool init(WPExecNode* node) = 0;
  // 1. Prepares a kept object for another run: 0 ready, 1 failed, -1 not supported (the
  // object is released and a new one made). Any other value counts as ready.
  virtual int reinit() = 0;
  // 2. Whether the object may be kept for further runs.
  virtual bool isReusable() = 0;
  // 3. Destroys the object.
  virtual void release() = 0;
  // 4. Runs the node to its end on the calling pool thread.
  virtual void execute() = 0;
  // 5. (key, value) rows of the node's status, or null; the caller releases the cursor.
  virtual WECursor* getStatus(bool clear) = 0;
  // 6. Asks a running execute() to stop; called on another thread.
  virtual void cancel() = 0;
  // 7. A named context object, borrowed.
  virtual void setObject(const KobString& name, void* object) = 0;

 protected:
  ~WPNode() = default;
};

// A discovery object: describes its node type as tables named by a discovery id.
class KO_API WPDiscovery {
 public:
  // 0. Text of the last failure.
  virtual KobString getErrorText() = 0;
  // 1. Selects table `id` for the node: 1 selected, 2 not offered, 0 failure. Sets
  // *handled to true when the node may keep the object for this id and reuse it.
  virtual int open(WPDiscoveryNode* node, const KobString& id, bool* handled) = 0;
  // 2. Called when a kept object is used again for the same id.
  virtual void reset() = 0;
  // 3. Fills the node's variable requirements.
  virtual bool getRequirements(WPDiscoveryCursor* table) = 0;
  // 4. A named parameter for the next fill.
  virtual void setParameter(const KobString& name, const KobString& value) = 0;
  // 5. Fills the selected table.
  virtual bool fillTable(WPDiscoveryCursor* table) = 0;
  // 6. Destroys the object.
  virtual void release() = 0;
  // 7. A named context object, borrowed ("__WE_ENGINE__", "__WE_JOB__", ...).
  virtual void setObject(const KobString& name, void* object) = 0;
  // 8. Whether the type's node objects may serve more than one run (bit 0 is tested).
  virtual bool isReusable() = 0;

 protected:
  ~WPDiscovery() = default;
};

// Creation functions of one node type; each call gives a new object or null.
using WPNodeCreateFn = WPNode* (*)();
using WPDiscoveryCreateFn = WPDiscovery* (*)();

// Node-type flags (getNodeFlags).
inline constexpr int kWPFlagInProcess = 0x1;           // always runs in process
inline constexpr int kWPFlagInProcessOnRunFlag = 0x2;  // in process when the run asks for it
inline constexpr int kWPFlagInProcessByDefault = 0x4;  // in process unless a work type says otherwise
inline constexpr int kWPFlagDynamicDiscovery = 0x8;

// The version a factory must report.
inline constexpr int kWPNodeFactoryVersion = 1;

// What a plugin library offers: its node types, indexed from 0.
class KO_API WPNodeFactory {
 public:
  // 0. Must be kWPNodeFactoryVersion.
  virtual int getVersion() = 0;
  // 1.
  virtual int getNodeCount() = 0;
  // 2. Null when type i has no node objects.
  virtual WPNodeCreateFn getNodeCreateFunction(int i) = 0;
  // 3. Null when type i has no discovery objects.
  virtual WPDiscoveryCreateFn getDiscoveryCreateFunction(int i) = 0;
  // 4. The type id, e.g. "MYNODE".
  virtual KobString getNodeType(int i) = 0;
  // 5.
  virtual KobString getNodeDescription(int i) = 0;
  // 6. kWPFlag* bits.
  virtual int getNodeFlags(int i) = 0;
  // 7. The k-th (name, value) option pair of type i; false past the last.
  virtual bool getNodeOption(int i, int k, KobString* name, int* value) = 0;
  // 8. Frees the factory.
  virtual void release() = 0;

 protected:
  ~WPNodeFactory() = default;
};

// The factory export: no arguments, a new factory or null (a failure).
using WPNodeFactoryEntry = WPNodeFactory* (*)();
inline constexpr const char* kWPNodeFactorySymbol = "node_create_factory11";

// Marks the one symbol a plugin exports.
#define KOWF_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Declared here so that a plugin's definition is checked against it; the engine never
// links it, it finds it in each library by name.
KOWF_PLUGIN_EXPORT WPNodeFactory* node_create_factory11();
