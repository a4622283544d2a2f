// Registration of the node types, and the on-demand loading of plugin libraries.
#include "pluginregister.h"

#include <exception>
#include <new>

#include <kofiles.h>
#include <koplat.h>
#include <kowf/log.h>

#include "builtin_types.h"
#include "catalog.h"

namespace {

constexpr const char* kSource = "pluginregister";
constexpr const char* kLoggerName = "KO.WorkFlow.PluginRegistrar";
constexpr const char* kPluginPathKey = "BASE/PLUGIN_PATH";

constexpr int kMsgUnknownType = 284;
constexpr int kMsgOutOfMemory = 444;
constexpr int kMsgNotAFolder = 465;
constexpr int kMsgAccessDenied = 466;
constexpr int kMsgListingFailed = 467;
constexpr int kMsgNoPluginFolder = 468;

// Fixed numbers handed to catalogMessage and KOWF_LOG; moving a statement does not change them.
// They tell apart failures that share a message: 468 comes with 108 when the folder key is missing
// and with 132 when the folder is not found.
constexpr int kLineNoFolderKey = 108;
constexpr int kLineFolderNotFound = 132;
constexpr int kLineNotAFolder = 136;
constexpr int kLineAccessDenied = 140;
constexpr int kLineListingFailed = 149;
constexpr int kLineOutOfMemory = 164;
constexpr int kLineListingBroken = 171;
constexpr int kLineLogicalName = 181;
constexpr int kLineLibName = 183;
constexpr int kLinePluginLoad = 195;
constexpr int kLineLoadFailed = 215;
constexpr int kLineLoaderText = 220;
constexpr int kLineNoFactory = 231;
constexpr int kLineRegisterPlugin = 240;
constexpr int kLineFactoryNull = 246;
constexpr int kLineRegisterThrew = 250;
constexpr int kLineNodeId = 269;
constexpr int kLineNoNodeFunction = 490;
constexpr int kLineNoDiscoveryFunction = 506;
constexpr int kLineUseLoadFailed = 540;
constexpr int kLineUseLoaderText = 544;
constexpr int kLineUseFactoryFailed = 552;
constexpr int kLineUnresolved = 566;

constexpr const char* kCacheNotWrittenFailures =
    "Plugin libraries failed to load or register; the plugin cache was not written.";

KobString registrarMessage(int number, int line, std::initializer_list<KobMsgArg> args = {}) {
  return catalogMessage(kSource, number, line, args);
}

// The compiled-in node types, in registration order; the empty row ends the table.
struct BuiltinType {
  const char* type;
  const char* description;
  WPNodeCreateFn createNode;
  WPDiscoveryCreateFn createDiscovery;
  int flags;
};

constexpr BuiltinType kBuiltinTypes[] = {
    {"FORK", "Fork container", nullptr, createForkDiscovery, 0x1},
    {"FORKLOOP", "Parallelizing container", nullptr, createForkLoopDiscovery, 0x1},
    {"EVENTSINK", "Event sink", nullptr, createEventSinkDiscovery, 0x1},
    {"JOBVARIABLE", "Global variable", nullptr, createGlobalVariableDiscovery, 0x1},
    {"JOB", "Job", createSubJobNode, createSubJobDiscovery, 0x9},
    {"TERMINATE", "Terminate", nullptr, createTerminateDiscovery, 0x1},
    {"WORKTABLEPUBLISHER", "Work Table Publisher", createWorkTablePublisherNode, createWorkTablePublisherDiscovery,
     0x1},
    {"WORKTABLEAPPENDER", "Work Table Appender", createWorkTableAppenderNode, createWorkTableAppenderDiscovery, 0x1},
    {"JOBVARIABLEMULTI", "Global variable multi", nullptr, createGlobalVariableMultiDiscovery, 0x1},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

struct DirCloser {
  NpDir* dir;
  ~DirCloser() { np_dir_close(dir); }
};

// Releases a factory of a library that is about to be unloaded, also on the way out of an
// exception thrown by the plugin.
struct FactoryReleaser {
  WPNodeFactory* factory;
  ~FactoryReleaser() {
    if (factory) factory->release();
  }
};

// Falls back to the whole path when it cannot be split or has no file name, so callers get a text
// to work with either way.
KobString fileNameOf(const KobString& path) {
  KobString folder;
  KobString name;
  if (np_fio_pparse(path, folder, name) != 0 || name.isEmpty()) return path;
  return name;
}

KobString loadFailedText(const KobString& fileName, int code) {
  return KobString("Load library failed for ") + fileName + ": " + np_dso_errdesc(code) + ".";
}

// Rethrows to find out the type. The text is copied out of the exception here, because what() of a
// plugin's exception may need the plugin's code, which is unmapped soon after.
KobString exceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return KobString(e.what());
  } catch (...) {
  }
  return KobString("unknown exception");
}

}  // namespace

PluginRegistrar::PluginRegistrar() : logger_(kologGetLogger(kLoggerName)) {}

PluginRegistrar::~PluginRegistrar() { unloadAll(); }

// Fills the registry from the built-in table and then from the cache file or a scan of the folder.
// The result depends on the mode: with one bad library among ten, a normal run returns true with
// the types of the other nine, while a cache-creating run returns false and writes no cache.
bool PluginRegistrar::registerPlugins(KobString& error) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Read once, so that the whole run works in one mode even if the flag changes meanwhile.
  const bool creatingCache = creatingPluginsCache.load();
  try {
    KobString folder;
    KobConfigOptions* options = kobGetConfigOptions("");
    if (!options || !options->get(kPluginPathKey, folder)) {
      error = registrarMessage(kMsgNoPluginFolder, kLineNoFolderKey);
      return false;
    }

    // Comes before the folder is opened, so the built-in types are registered even when the folder
    // cannot be read and the result is false.
    registerBuiltinTypes();
    // A cache-creating run passes over the existing cache, so that the new one comes from a real
    // scan. If the cache cannot be used, the scan below takes its place.
    if (!creatingCache && fromCacheFile(folder)) return true;

    NpDir* dir = nullptr;
    const int openCode = np_dir_open(folder, kNpDirFiles, &dir);
    if (openCode != kNpOk) {
      switch (openCode) {
        case kNpNotFound:
          error = registrarMessage(kMsgNoPluginFolder, kLineFolderNotFound);
          break;
        case kNpNotFolder:
          error = registrarMessage(kMsgNotAFolder, kLineNotAFolder);
          break;
        case kNpAccessDenied:
          error = registrarMessage(kMsgAccessDenied, kLineAccessDenied);
          break;
        default:
          error = registrarMessage(kMsgListingFailed, kLineListingFailed, {folder, openCode});
          break;
      }
      return false;
    }
    // Made only after a successful open; closes the listing on every way out, exceptions included.
    DirCloser closer{dir};

    int failures = 0;
    KobString entry;
    int nextCode = kNpOk;
    while ((nextCode = np_dir_next(dir, entry)) == kNpOk) {
      if (!registerLibrary(entry)) ++failures;
    }
    // The loop stops on any code but kNpOk, so a normal end must be told from a broken listing.
    // The latter counts as a failure, which keeps an incomplete set of types out of the cache.
    if (nextCode != kNpEndOfListing) {
      KOWF_LOG(logger_, 3, kSource, kLineListingBroken, "Directory read failed, rc=%d", nextCode);
      ++failures;
    }

    if (!creatingCache) return true;
    if (failures > 0) {
      error = KobString(kCacheNotWrittenFailures);
      return false;
    }
    if (!toCacheFile()) {
      error = lastError_;
      return false;
    }
    // bad_alloc is caught ahead of std::exception, its base class, which would otherwise take it
    // and lose the catalog text.
    return true;
  } catch (const std::bad_alloc&) {
    error = registrarMessage(kMsgOutOfMemory, kLineOutOfMemory);
  } catch (const std::exception& e) {
    error = KobString(e.what());
  }
  return false;
}

void PluginRegistrar::registerBuiltinTypes() {
  for (const BuiltinType* row = kBuiltinTypes; row->type; ++row) {
    NodeTypeInfo info;
    info.type = KobString(row->type);
    info.description = KobString(row->description);
    info.haveExec = row->createNode != nullptr;
    info.haveDiscovery = row->createDiscovery != nullptr;
    info.createNode = row->createNode;
    info.createDiscovery = row->createDiscovery;
    info.flags = row->flags;
    // A copy, because info is moved from in the same call and its own type could be empty by the
    // time the key is read.
    const KobString key = info.type;
    nodeTypes_.set(key, std::move(info));
  }
}

// True means "no failure", not "registered": files without a library name, libraries whose name
// lacks the "wp" prefix and libraries without a factory entry also return true. The library is
// loaded only to read its types and is unloaded again; loadLibraryLocked loads it for use when a
// type is first resolved.
bool PluginRegistrar::registerLibrary(const KobString& entry) {
  const KobString fileName = fileNameOf(entry);
  KobString logicalName;
  const int nameCode = np_dso_mklname(fileName, logicalName);
  KOWF_LOG(logger_, 1, kSource, kLineLogicalName, "%d=np_dso_mklname()", nameCode);
  // The cache and discovery files beside the plugins have no library name: skipped here.
  if (nameCode != 0) return true;
  KOWF_LOG(logger_, 1, kSource, kLineLibName, "libname=%s", logicalName.c_str());
  if (!logicalName.startsWith("wp", false)) return true;

  KOWF_LOG(logger_, 2, kSource, kLinePluginLoad, "Plugin load %s", entry.c_str());
  NpDso* handle = nullptr;
  const int loadCode = np_dso_load(entry, kNpDsoScan, &handle);
  if (loadCode != kNpDsoOk) {
    KOWF_LOG(logger_, 2, kSource, kLineLoadFailed, "%s", loadFailedText(fileName, loadCode).c_str());
    if (loadCode == kNpDsoLoaderError) {
      const KobString detail = np_dso_loaderr(handle);
      if (!detail.isNull()) KOWF_LOG(logger_, 2, kSource, kLineLoaderText, "%s", detail.c_str());
    }
    // The handle is given back after a failed load too, but only once the loader's text has been
    // read through it.
    np_dso_unload(handle);
    return false;
  }

  // Whatever the plugin throws is caught while its code is still mapped.
  bool registered = false;
  try {
    auto entryPoint = reinterpret_cast<WPNodeFactoryEntry>(np_dso_getsym(handle, kWPNodeFactorySymbol));
    if (!entryPoint) {
      KOWF_LOG(logger_, 2, kSource, kLineNoFactory, "Couldn't find plugin factory for %s", entry.c_str());
      registered = true;  // not a plugin: no failure
    } else {
      KOWF_LOG(logger_, 2, kSource, kLineRegisterPlugin, "%s", (KobString("Register plugin ") + fileName).c_str());
      // The releaser lives in this inner block, so the factory is released before the unload
      // below. Its release is code of the library and could not run afterwards.
      FactoryReleaser factory{entryPoint()};
      if (!factory.factory) {
        KOWF_LOG(logger_, 2, kSource, kLineFactoryNull, "Plugin factory for %s returned null", entry.c_str());
      } else {
        // Room first, so that recording the library after its types cannot fail and leave
        // types pointing at a library that is not there.
        if (libraries_.size() == libraries_.capacity()) libraries_.reserve(libraries_.size() * 2 + 8);
        // Recorded with its path alone; handle and factory stay null until a type of this library
        // is needed.
        PluginLibrary library{entry, nullptr, nullptr};
        // The position is the size before the push: with three libraries recorded, the new types
        // get index 3, which is where push_back then puts the library. If registration fails,
        // nothing is pushed and the next library gets the same position.
        if (registerFactoryNodeTypes(factory.factory, static_cast<int>(libraries_.size()))) {
          libraries_.push_back(std::move(library));
          for (int i = 0; i < factory.factory->getNodeCount(); ++i) {
            KOWF_LOG(logger_, 2, kSource, kLineNodeId, "   Node Id[%d]: %s", i,
                     factory.factory->getNodeType(i).c_str());
          }
          registered = true;
        }
      }
    }
  } catch (...) {
    const KobString reason = exceptionText(std::current_exception());
    KOWF_LOG(logger_, 2, kSource, kLineRegisterThrew, "Register plugin %s failed: %s", entry.c_str(), reason.c_str());
    registered = false;
  }
  // The factory and any caught exception are gone by now, and the registry keeps no pointers into
  // the library, so nothing refers to its code.
  np_dso_unload(handle);
  return registered;
}

bool PluginRegistrar::registerFactoryNodeTypes(WPNodeFactory* factory, int libraryPosition) {
  // Asked before the other slots, whose layout is known only for this version.
  if (factory->getVersion() != kWPNodeFactoryVersion) return false;
  const int count = factory->getNodeCount();
  if (count <= 0) return false;

  // Read completely before anything is stored, so that a plugin failing half-way leaves
  // the registry as it was.
  std::vector<NodeTypeInfo> found;
  for (int i = 0; i < count; ++i) {
    NodeTypeInfo info;
    info.type = factory->getNodeType(i);
    info.flags = factory->getNodeFlags(i);
    KobString optionName;
    int optionValue = 0;
    // Options are numbered from 0 until the plugin returns false. Names and values are parallel
    // lists: the same index in both belongs to one option.
    for (int k = 0; factory->getNodeOption(i, k, &optionName, &optionValue); ++k) {
      info.optionNames.push_back(optionName);
      info.optionValues.push_back(optionValue);
    }
    // Only the presence of the functions is kept. Their addresses would dangle after the scan
    // unloads the library, so resolveLocked fetches them again from the library loaded for use.
    info.haveExec = factory->getNodeCreateFunction(i) != nullptr;
    info.haveDiscovery = factory->getDiscoveryCreateFunction(i) != nullptr;
    if (!info.haveExec && !info.haveDiscovery) continue;
    info.description = factory->getNodeDescription(i);
    // The plugin's own numbering, not the position in found: if type 0 is skipped above, type 1 is
    // found[0] but keeps index 1, which the factory expects later.
    info.indexInPlugin = i;
    info.pluginIndex = libraryPosition;
    found.push_back(std::move(info));
  }
  for (NodeTypeInfo& info : found) {
    const KobString key = info.type;
    nodeTypes_.set(key, std::move(info));
  }
  return true;
}

// Turns an exception into a null result with failed and the last error set. The pointer refers to
// the registry's own entry, so it must not be used after unloadAll.
NodeTypeInfo* PluginRegistrar::resolveNodeType(const KobString& type, bool* failed) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    return resolveLocked(type, failed);
  } catch (...) {
    if (failed) *failed = true;
    setLastErrorLocked(exceptionText(std::current_exception()));
    return nullptr;
  }
}

// Needs the mutex held. The first use of a plugin type loads its library and stores the creation
// functions in the entry; later calls return at the first check.
NodeTypeInfo* PluginRegistrar::resolveLocked(const KobString& type, bool* failed) {
  if (failed) *failed = false;
  NodeTypeInfo* info = nodeTypes_.find(type);
  if (info) {
    // One function is enough to count as resolved. A caller that needs a particular one must check
    // it, as createObject does.
    if (info->createNode || info->createDiscovery) return info;
    PluginLibrary* library = getPluginLibrary(info->pluginIndex);
    // A factory already present means another type has loaded this library, so it is not loaded
    // twice.
    if (library && (library->factory || loadLibraryLocked(*library))) {
      // Plugin cache: the library may have changed since it was registered.
      if (factoryStillOffers(*library, *info)) {
        info->createNode = library->factory->getNodeCreateFunction(info->indexInPlugin);
        info->createDiscovery = library->factory->getDiscoveryCreateFunction(info->indexInPlugin);
        if (info->createNode || info->createDiscovery) return info;
      }
    }
  }
  // An unknown type, a library that cannot be loaded and a type no longer offered all end here
  // with message 284; the loader's reason goes only to the log.
  if (failed) *failed = true;
  setLastErrorLocked(registrarMessage(kMsgUnknownType, kLineUnresolved, {type}));
  return nullptr;
}

// On failure the library's fields are left untouched, so the next resolve of one of its types
// tries the load again. On success the library stays loaded until unloadAll.
bool PluginRegistrar::loadLibraryLocked(PluginLibrary& library) {
  const KobString fileName = fileNameOf(library.path);
  NpDso* handle = nullptr;
  const int loadCode = np_dso_load(library.path, kNpDsoUse, &handle);
  if (loadCode != kNpDsoOk) {
    KOWF_LOG(logger_, 4, kSource, kLineUseLoadFailed, "%s", loadFailedText(fileName, loadCode).c_str());
    if (loadCode == kNpDsoLoaderError) {
      const KobString detail = np_dso_loaderr(handle);
      if (!detail.isNull()) KOWF_LOG(logger_, 4, kSource, kLineUseLoaderText, "%s", detail.c_str());
    }
    np_dso_unload(handle);
    return false;
  }
  WPNodeFactory* factory = nullptr;
  try {
    auto entryPoint = reinterpret_cast<WPNodeFactoryEntry>(np_dso_getsym(handle, kWPNodeFactorySymbol));
    factory = entryPoint ? entryPoint() : nullptr;
    // The library may have been replaced since registration; a factory of another version
    // has another slot layout and must not be asked for creation functions.
    if (factory && factory->getVersion() != kWPNodeFactoryVersion) {
      // Released while the library is still mapped; the null then leads to the common failure path
      // below.
      factory->release();
      factory = nullptr;
    }
  } catch (...) {
    factory = nullptr;
  }
  if (!factory) {
    KOWF_LOG(logger_, 4, kSource, kLineUseFactoryFailed, "No usable plugin factory in %s", library.path.c_str());
    np_dso_unload(handle);
    return false;
  }
  // Set only after every check has passed, so a non-null factory stands for a loaded library of
  // the right version. resolveLocked relies on this.
  library.handle = handle;
  library.factory = factory;
  return true;
}

// Serves createNode and createDiscovery: which selects the function in the type's entry, and
// lineNoFunction is the line reported when the type exists without it. The type is resolved under
// the mutex and the object is made after the mutex is released.
template <typename CreateFn>
std::invoke_result_t<CreateFn> PluginRegistrar::createObject(CreateFn NodeTypeInfo::*which, int lineNoFunction,
                                                             const KobString& type, bool* failed, KobString* error) {
  // The failure's own text, taken while the mutex still holds the last error it set.
  auto fail = [&](const KobString& text) {
    if (failed) *failed = true;
    // Writes lastError_, so each caller of fail must hold the mutex.
    setLastErrorLocked(text);
    if (error) {
      // Copying the text may itself throw; that is swallowed so that the caller still gets its
      // null result.
      try {
        *error = text;
      } catch (...) {
      }
    }
  };
  CreateFn create = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    try {
      NodeTypeInfo* info = resolveLocked(type, failed);
      if (!info) {
        // Copied under the same lock that covered the resolve, so another thread's error cannot
        // take its place.
        if (error) *error = lastError_;
        return nullptr;
      }
      if (!(info->*which)) {
        fail(registrarMessage(kMsgUnknownType, lineNoFunction, {type}));
        return nullptr;
      }
      // Copied out, so that the registry entry is not read once the mutex is released.
      create = info->*which;
    } catch (...) {
      fail(exceptionText(std::current_exception()));
      return nullptr;
    }
  }
  // Outside the mutex: making an object may take long and may itself describe other types.
  try {
    return create();
  } catch (...) {
    // The first lock ended with its block, so it is taken again for the last error.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    fail(exceptionText(std::current_exception()));
    return nullptr;
  }
}

WPNode* PluginRegistrar::createNode(const KobString& type, KobString* error) {
  // Without a failed flag, the caller sees a failure as null, with the reason in error.
  return createObject(&NodeTypeInfo::createNode, kLineNoNodeFunction, type, nullptr, error);
}

// failed becomes true for an unresolved type, a missing function or an exception. A null returned
// by the creation function itself leaves it false.
WPDiscovery* PluginRegistrar::createDiscovery(bool* failed, const KobString& type, KobString* error) {
  if (failed) *failed = false;
  return createObject(&NodeTypeInfo::createDiscovery, kLineNoDiscoveryFunction, type, failed, error);
}

KobString PluginRegistrar::getLastError() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return lastError_;
}

// Needs the mutex held. It is called from catch handlers and must not throw, so a failed copy is
// dropped.
void PluginRegistrar::setLastErrorLocked(const KobString& text) noexcept {
  try {
    lastError_ = text;
  } catch (...) {
  }
}

NodeTypeInfo* PluginRegistrar::getNodeTypeAt(int position) {
  // Checked before the cast, which would turn -1 into the largest size_t.
  if (position < 0) return nullptr;
  return nodeTypes_.valueAt(static_cast<size_t>(position));
}

NodeTypeInfo* PluginRegistrar::findNodeType(const KobString& type) { return nodeTypes_.find(type); }

// Returns null for any position outside the list. The pointer leads into a vector, so it is no
// longer valid once a registration makes the vector grow.
PluginLibrary* PluginRegistrar::getPluginLibrary(int position) {
  if (position < 0 || static_cast<size_t>(position) >= libraries_.size()) return nullptr;
  return &libraries_[static_cast<size_t>(position)];
}

// Entries go first, since they hold function addresses inside the libraries. Each factory is then
// released before its library is unloaded, because the release runs the library's code. Objects
// made by a plugin depend on that code too and must be gone before this call.
void PluginRegistrar::unloadAll() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  nodeTypes_.clear();
  for (PluginLibrary& library : libraries_) {
    // A library that was registered but never loaded for use has nothing to give back.
    if (!library.handle) continue;
    if (library.factory) library.factory->release();
    np_dso_unload(library.handle);
    library.factory = nullptr;
    library.handle = nullptr;
  }
  libraries_.clear();
}
