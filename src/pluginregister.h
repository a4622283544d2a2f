#pragma once
// The registry of node types: the nine compiled into the library and those of the plugin
// libraries in the plugin folder, with on-demand loading of a plugin library the first
// time one of its node or discovery objects is needed.
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

#include <kocore.h>
#include <kotrace.h>
#include <kowf/multi_container.h>
#include <kowf/wp_plugin.h>

struct NpDso;

// Set while the plugin cache is being created (workflowEngineCreatePluginsCache):
// registration then always scans the folder and writes the cache instead of reading it.
// Defined beside that export.
extern std::atomic<bool> creatingPluginsCache;

// --- Plugin cache (pluginregister_cache.cpp) ---
// The cache file of the plugin folder: BASE/PLUGIN_PATH joined with "wfEngine.bin", or a
// null text when the key is absent.
KobString getCacheFullFileName();
// --- end plugin cache ---

// One plugin library found by registration. Loaded only once one of its types is used.
struct PluginLibrary {
  KobString path;                    // full path
  NpDso* handle = nullptr;           // null while not loaded
  WPNodeFactory* factory = nullptr;  // null while not loaded
};

// One node type. pluginIndex and indexInPlugin are -1 for the compiled-in types, whose
// creation functions are set at registration; those of a plugin type stay null until it
// is first resolved (haveExec and haveDiscovery tell what the factory offered).
struct NodeTypeInfo {
  KobString type;
  KobString description;
  bool haveExec = false;
  bool haveDiscovery = false;
  WPNodeCreateFn createNode = nullptr;            // guarded by the registrar's mutex
  WPDiscoveryCreateFn createDiscovery = nullptr;  // guarded by the registrar's mutex
  int indexInPlugin = -1;
  int pluginIndex = -1;
  int flags = 0;  // kWPFlag* bits
  // The factory's (name, value) option pairs in factory order.
  std::vector<KobString> optionNames;
  std::vector<int> optionValues;
};

// Registration runs on the host's thread before any job runs; it changes the lists that
// every other operation reads, and pointers handed out before it are invalid after it.
// Resolution (resolveNodeType, createNode, createDiscovery) may run on many threads at
// once: it holds the registrar's mutex while it resolves and loads, so a library is loaded
// once however many threads first use its types, and calls the creation function outside
// it. The type records' fields other than the two creation functions are constant between
// registrations and may be read through getNodeTypeAt / findNodeType without the mutex.
class PluginRegistrar {
 public:
  PluginRegistrar();
  ~PluginRegistrar();  // unloadAll()
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  // Registers the compiled-in types, then the plugin types of BASE/PLUGIN_PATH (from the
  // plugin cache when one is readable, else by scanning the folder). False with the
  // reason in error only when the folder is not configured or cannot be listed, or, while
  // creatingPluginsCache is set, when a library failed or the cache was not written.
  // Libraries that fail are logged and skipped. Earlier types are kept (same ids are
  // replaced in place) and the libraries found are appended.
  bool registerPlugins(KobString& error);

  // A new node object of the type, or null with the reason (message 284 for an unknown
  // type or one without node objects) in *error (when given) and in getLastError(). A
  // creation function that itself gives null leaves both alone. The last error is shared by
  // every job of the engine and may be another call's by the time it is read: a caller
  // that reports the failure takes it from *error.
  WPNode* createNode(const KobString& type, KobString* error = nullptr);
  // A new discovery object of the type, or null. *failed (when given) is true when the
  // registrar failed (the reason, message 284 for an unknown type, no discovery objects or
  // a library not loadable, in *error when given and in getLastError()); false when the
  // creation function itself gave null.
  WPDiscovery* createDiscovery(bool* failed, const KobString& type, KobString* error = nullptr);
  // The type's record with at least one creation function set, loading its library when
  // needed; null with *failed (when given) true and message 284 in getLastError().
  NodeTypeInfo* resolveNodeType(const KobString& type, bool* failed);

  KobString getLastError() const;

  // Registration order; null at or past the end (and for a negative position).
  NodeTypeInfo* getNodeTypeAt(int position);
  NodeTypeInfo* findNodeType(const KobString& type);
  size_t getNodeTypeCount() const { return nodeTypes_.count(); }
  // Null when negative or past the end. For registration and tests: the handle and
  // factory change under the mutex when the library is loaded.
  PluginLibrary* getPluginLibrary(int position);
  size_t getPluginLibraryCount() const { return libraries_.size(); }

  // Forgets every type and library, releasing the factories and unloading the libraries
  // that were loaded. Every node and discovery object must have been released before.
  void unloadAll();

  // --- Plugin cache "wfEngine.bin" (pluginregister_cache.cpp) ---
  // Writes the cache from the current libraries and types; false with the reason in
  // getLastError() (and logged as an error), leaving no file behind.
  bool toCacheFile();
  // Registers the libraries and types of the cache of `folder` (the compiled-in types
  // come first). The file is outside input: a missing, unreadable, oversized, truncated
  // or malformed cache, or one naming a library that is not a plugin file of the folder,
  // is refused whole with an information line and false, and nothing is registered,
  // so that registration scans instead.
  bool fromCacheFile(const KobString& folder);
  // --- end plugin cache ---

 private:
  // Reads the factory's types into the registry under libraryPosition; false for a
  // factory of another version or without types.
  bool registerFactoryNodeTypes(WPNodeFactory* factory, int libraryPosition);
  void registerBuiltinTypes();
  // One entry of the folder listing; false when it counts as a failure.
  bool registerLibrary(const KobString& entry);
  NodeTypeInfo* resolveLocked(const KobString& type, bool* failed);
  // createNode and createDiscovery: finds type's creation function `which` under the
  // mutex and calls it outside. Any failure is the last error and *error (if given) and
  // sets *failed (if given).
  template <typename CreateFn>
  std::invoke_result_t<CreateFn> createObject(CreateFn NodeTypeInfo::*which, int lineNoFunction, const KobString& type,
                                              bool* failed, KobString* error);
  bool loadLibraryLocked(PluginLibrary& library);
  // --- Plugin cache (pluginregister_cache.cpp) ---
  // Whether the loaded factory still offers info's type at its recorded index: a library
  // replaced since the cache was written must not hand out another type's objects, nor
  // be asked for an index it does not have.
  bool factoryStillOffers(const PluginLibrary& library, const NodeTypeInfo& info);
  // --- end plugin cache ---
  void setLastErrorLocked(const KobString& text) noexcept;

  // Constant after construction
  Logger* logger_ = nullptr;

  // Guarded by mutex_. Registration and unloadAll hold it too; what they change may only
  // be read without it (getNodeTypeAt, findNodeType) when no registration runs.
  // Recursive: registration holds it while it runs the cache operations, which take it too
  mutable std::recursive_mutex mutex_;
  KobString lastError_{""};
  std::vector<PluginLibrary> libraries_;
  multi_container<KobString, NodeTypeInfo> nodeTypes_;
};
