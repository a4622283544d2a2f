// The plugin cache "wfEngine.bin": the plugin libraries of the folder and their node types,
// so that a registration can fill the registry without loading any library.
#include <kofiles.h>
#include <koplat.h>
#include <kowf/log.h>
#include <koxml.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "pluginregister.h"

namespace {

constexpr const char* kSource = "pluginregister";
constexpr const char* kPluginPathKey = "BASE/PLUGIN_PATH";
constexpr const char* kCacheFileName = "wfEngine.bin";

// The document is a root element carrying the format version, one "p" element per library with its
// file name, and inside it one "n" element per node type. An "n" element has its index and two 0/1
// marks as attributes, and its id, description, flags and options as children.
constexpr const char* kRootElement = "wfEngine";
constexpr const char* kLibraryElement = "p";
constexpr const char* kTypeElement = "n";
constexpr const char* kTypeIdElement = "i";
constexpr const char* kDescriptionElement = "d";
constexpr const char* kFlagsElement = "fg";
constexpr const char* kOptionElement = "f";
constexpr const char* kVersionAttribute = "v";
// The short names are reused by place: "f" is the file attribute on a library but the option
// element under a type, "i" is both the index attribute and the id element, and "v" is the version
// on the root but the value on an option.
constexpr const char* kFileAttribute = "f";
constexpr const char* kIndexAttribute = "i";
constexpr const char* kHaveDiscoveryAttribute = "hd";
constexpr const char* kHaveExecAttribute = "hx";
constexpr const char* kOptionValueAttribute = "v";
// The reader accepts this exact number only, so a change to the layout needs a new number here for
// files in the old layout to be refused.
constexpr int kFormatVersion = 1;

constexpr size_t kReadBlock = 32768;
// Far above what any plugin folder produces; anything larger is not a cache of ours.
constexpr int64_t kMaxCacheBytes = int64_t{16} * 1024 * 1024;

// Writer: errors.
constexpr int kLineWriteNoPath = 600;
constexpr int kLineWriteNoDocument = 605;
constexpr int kLineWriteNoMemory = 610;
constexpr int kLineWriteBadIndex = 620;
constexpr int kLineWriteNoText = 630;
constexpr int kLineWriteNoFile = 640;
constexpr int kLineWriteShort = 650;
// Reader: information.
constexpr int kLineReadNoPath = 700;
constexpr int kLineReadNotFound = 705;
constexpr int kLineReadFailed = 710;
constexpr int kLineReadTooLarge = 712;
constexpr int kLineReadNotXml = 715;
constexpr int kLineReadNoRoot = 720;
constexpr int kLineReadVersion = 725;
constexpr int kLineReadBadEntry = 730;
// Logged by factoryStillOffers when a library is in use, not while the cache file is read.
constexpr int kLineReadStale = 740;

constexpr const char* kNoPath = "getCacheFullFileName() did not return a path";
constexpr const char* kNoMemory = "Memory allocation failed in toCacheFile.";
constexpr const char* kBadPluginIndex = "Found a Node with a plugin index that is too large";
constexpr const char* kNoCacheText = "PluginRegistrar::toCacheFile() -- Could not encode the cache document";
constexpr const char* kWriteShort = "StepRegistrar::toCacheFile -- Error writing the cache file";
constexpr const char* kNoRoot = "PluginRegistrar -- Could not get root element after loading the cache file";
constexpr const char* kBadVersion = "PluginRegistrar-- Cache file was from an uncompatible version.";

// Closes the file on every way out of the read block, including the early refusals. Build it only
// once the open has succeeded.
struct FileCloser {
  NpFile* file;
  ~FileCloser() { np_fio_close(file); }
};

bool named(const KoDomNode& node, const char* name) { return node.getName().compare(name, true) == 0; }

// The strict decimal value of text; false for anything else (absent, blanks only, junk).
bool strictInt(const KobString& text, int& value) {
  if (text.isNull()) return false;
  bool ok = false;
  // value is overwritten even when the conversion fails, so callers may use it only after a true
  // result.
  value = text.toInt(&ok);
  return ok;
}

KobString decimal(int value) {
  KobString text;
  text.assign(value);
  return text;
}

// A library named by the cache is loaded like one the scan found: a plain file of the
// plugin folder whose library name begins with "wp". Anything else (a path, "..", a
// control character) could load code from elsewhere and refuses the cache.
bool isPluginFileName(const KobString& name) {
  if (name.isEmpty() || name.compare(".", true) == 0 || name.compare("..", true) == 0) return false;
  for (const char ch : name.view()) {
    // The cast matters where char is signed: the byte 0xC3 would be -61 there, below 0x20, and
    // names with non-ASCII letters would be refused. As unsigned it is 195 and passes.
    if (ch == '/' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  }
  KobString logicalName;
  // The prefix is tested on the library name derived from the file name, not on the file name
  // itself. A name that cannot be derived is refused before logicalName is looked at.
  return np_dso_mklname(name, logicalName) == 0 && logicalName.startsWith("wp", false);
}

// Only the bare name goes into the cache; fromCacheFile joins it with the folder it is given. A
// path that cannot be split gives a null text.
KobString fileNameOf(const KobString& path) {
  KobString folder;
  KobString name;
  if (np_fio_pparse(path, folder, name) != 0) return KobString();
  return name;
}

// What a valid cache registers, read in full before anything is stored.
struct CacheContent {
  // Bare file names in document order. A name's position here is the number its types carry in
  // pluginIndex until fromCacheFile shifts it.
  std::vector<KobString> files;
  std::vector<NodeTypeInfo> types;  // pluginIndex relative to `files`
};

// Reads one "n" element; false when it is not what the writer writes.
bool readType(const KoDomNode& element, int library, NodeTypeInfo& info) {
  int index = -1;
  int haveDiscovery = 0;
  int haveExec = 0;
  // A negative index would mark the type as compiled in, so it is refused. There is no upper limit
  // to check against yet because the library is not loaded; factoryStillOffers checks that later.
  if (!strictInt(element.getAttributeValue(kIndexAttribute), index) || index < 0) return false;
  if (!strictInt(element.getAttributeValue(kHaveDiscoveryAttribute), haveDiscovery)) return false;
  if (!strictInt(element.getAttributeValue(kHaveExecAttribute), haveExec)) return false;
  info.indexInPlugin = index;
  info.pluginIndex = library;
  // Any number other than 0 counts as true, although the writer puts only 0 or 1.
  info.haveDiscovery = haveDiscovery != 0;
  info.haveExec = haveExec != 0;
  // Flags and description are given defaults because their elements may be missing. Children with
  // other names are skipped, and if one of the single-valued elements is repeated, the last one
  // counts.
  info.flags = 0;
  info.description = KobString("");
  for (KoDomNode child = element.getFirstChild(false); !child.null(); child = child.getNextSibling(false)) {
    if (named(child, kTypeIdElement)) {
      info.type = child.getValue(false);
    } else if (named(child, kDescriptionElement)) {
      info.description = child.getValue(false);
    } else if (named(child, kFlagsElement)) {
      if (!strictInt(child.getValue(false), info.flags)) return false;
    } else if (named(child, kOptionElement)) {
      int value = 0;
      if (!strictInt(child.getAttributeValue(kOptionValueAttribute), value)) return false;
      // Both lists grow only after the value has been parsed, so a name and its value stay at the
      // same position.
      info.optionValues.push_back(value);
      info.optionNames.push_back(child.getValue(false));
    }
  }
  // The id is the one child that must be present, since it becomes the key in the registry.
  return !info.type.isEmpty();
}

// Reads the libraries and types under the root; false (with the entry in `badEntry`)
// for the first one that is not what the writer writes.
bool readContent(const KoDomNode& root, CacheContent& content, KobString& badEntry) {
  for (KoDomNode p = root.getFirstChild(false); !p.null(); p = p.getNextSibling(false)) {
    if (!named(p, kLibraryElement)) continue;
    // Taken before the name is appended, so it is the position the name will get. It counts from
    // 0, while the messages count from 1: a bad second type in the third library reads "node type
    // 2 of library 3 is malformed".
    const int library = static_cast<int>(content.files.size());
    const KobString file = p.getAttributeValue(kFileAttribute);
    if (!isPluginFileName(file)) {
      badEntry = KobString("library ") + decimal(library + 1) + " has no plugin file name";
      return false;
    }
    content.files.push_back(file);
    // Counts only the type elements of this library and serves only the message; it is unrelated
    // to the index stored in the element.
    int position = 0;
    for (KoDomNode n = p.getFirstChild(false); !n.null(); n = n.getNextSibling(false)) {
      if (!named(n, kTypeElement)) continue;
      ++position;
      NodeTypeInfo info;
      if (!readType(n, library, info)) {
        badEntry =
            KobString("node type ") + decimal(position) + " of library " + decimal(library + 1) + " is malformed";
        return false;
      }
      content.types.push_back(std::move(info));
    }
  }
  // A root without library elements also ends here and counts as valid, empty content.
  return true;
}

}  // namespace

KobString getCacheFullFileName() {
  KobString folder;
  KobConfigOptions* options = kobGetConfigOptions("");
  // Missing options are treated like a missing key. Both cache operations test the result for null
  // before using it.
  if (!options || !options->get(kPluginPathKey, folder)) return KobString();
  return kobConcatPath(folder, KobString(kCacheFileName));
}

// The document is built and encoded completely in memory, and the file is opened only when the
// full text is at hand, so no failure while building can leave a half-written file.
bool PluginRegistrar::toCacheFile() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Logs the reason, stores it as the last error and gives false, so each failure is a single
  // return. It relies on the mutex taken above, which setLastErrorLocked needs held.
  auto fail = [this](int line, const KobString& text) {
    KOWF_LOG(logger_, 5, kSource, line, "%s", text.c_str());
    setLastErrorLocked(text);
    return false;
  };

  const KobString path = getCacheFullFileName();
  if (path.isNull()) return fail(kLineWriteNoPath, KobString(kNoPath));

  KoDom document;
  if (!document.startNewDocument(KobString(kRootElement))) {
    return fail(kLineWriteNoDocument, document.getErrorMessage());
  }
  const KoDomNode root = document.getRoot();
  std::vector<KoDomNode> libraryElements;
  try {
    // With the room reserved here, the push_back calls below do not have to enlarge the vector,
    // which keeps the memory failure in this one place.
    libraryElements.reserve(libraries_.size());
  } catch (const std::bad_alloc&) {
    return fail(kLineWriteNoMemory, KobString(kNoMemory));
  }
  // built gathers the result of every document step and stays false after the first failure. It is
  // tested once, after the loops and before the document is turned into text.
  bool built = root.setAttributeValue(kVersionAttribute, decimal(kFormatVersion));
  for (const PluginLibrary& library : libraries_) {
    const KoDomNode element = root.addChild(KobString(kLibraryElement));
    built = built && !element.null() && element.setAttributeValue(kFileAttribute, fileNameOf(library.path));
    // Added even when the element is null, so that positions match libraries_ and a type's
    // pluginIndex still finds its own library.
    libraryElements.push_back(element);
  }

  for (size_t position = 0; position < nodeTypes_.count(); ++position) {
    const NodeTypeInfo& info = *nodeTypes_.valueAt(position);
    // This test has to come before the cast below: -1 as size_t is a huge number, and every
    // compiled-in type would then fail the write as a bad index.
    if (info.indexInPlugin < 0 || info.pluginIndex < 0) continue;  // compiled in
    // With two libraries the valid indexes are 0 and 1; a type with index 2 ends the whole write
    // rather than being left out.
    if (static_cast<size_t>(info.pluginIndex) >= libraryElements.size()) {
      return fail(kLineWriteBadIndex, KobString(kBadPluginIndex));
    }
    const KoDomNode element = libraryElements[static_cast<size_t>(info.pluginIndex)].addChild(kTypeElement);
    built = built && !element.null() && element.setAttributeValue(kIndexAttribute, decimal(info.indexInPlugin)) &&
            element.setAttributeValue(kHaveDiscoveryAttribute, KobString(info.haveDiscovery ? "1" : "0")) &&
            element.setAttributeValue(kHaveExecAttribute, KobString(info.haveExec ? "1" : "0"));
    // Gives back the new child so that an option can still receive its value attribute, or a null
    // node when either adding it or setting its text failed.
    auto addText = [&](const char* name, const KobString& text) {
      const KoDomNode child = element.addChild(KobString(name));
      return !child.null() && child.setValue(text) ? child : KoDomNode();
    };
    built = built && !addText(kTypeIdElement, info.type).null() &&
            !addText(kDescriptionElement, info.description).null() &&
            !addText(kFlagsElement, decimal(info.flags)).null();
    // Stops at the first failure and at the end of the shorter list, so no name is written without
    // a value.
    for (size_t k = 0; built && k < info.optionNames.size() && k < info.optionValues.size(); ++k) {
      const KoDomNode option = addText(kOptionElement, info.optionNames[k]);
      built = !option.null() && option.setAttributeValue(kOptionValueAttribute, decimal(info.optionValues[k]));
    }
  }
  if (!built) return fail(kLineWriteNoDocument, document.getErrorMessage());

  // An empty text means the document or its encoding failed: that is no cache written.
  const KobString xml = document.createXML(false, KoDomNode());
  const KobString text = xml.isEmpty() ? KobString() : kobEncryptString(xml);
  if (text.isEmpty()) return fail(kLineWriteNoText, KobString(kNoCacheText));

  NpFile* file = nullptr;
  // Truncating matters when the new text is shorter than an earlier cache: the old tail would
  // otherwise remain behind it.
  if (np_fio_open(path, kNpFioCreate | kNpFioTruncate | kNpFioWrite, &file) != kNpOk) {
    return fail(kLineWriteNoFile,
                KobString("PluginRegistrar::toCacheFile() -- Could not create the cache file ") + path);
  }
  const int64_t written = np_fio_putb(file, text.view().data(), text.length());
  // Closed before the byte count is judged, so the file is closed on both outcomes and before it
  // is removed. A failed close counts as a failed write.
  const bool closed = np_fio_close(file) == kNpOk;
  if (written != static_cast<int64_t>(text.length()) || !closed) {
    // A partial file is removed so that a later registration does not find it and can scan the
    // folder instead.
    np_fio_unlink(path);
    return fail(kLineWriteShort, KobString(kWriteShort));
  }
  return true;
}

// Everything is read and checked into local objects first, and the registry is changed only after
// the last possible refusal. The cache file's own path comes from the configuration, while folder
// is used to build the library paths, so both must mean the same folder.
bool PluginRegistrar::fromCacheFile(const KobString& folder) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Unlike the writer's fail, this leaves the last error alone: a cache that cannot be used is not
  // an error, as registration can still scan.
  auto refuse = [this](int line, const KobString& text) {
    KOWF_LOG(logger_, 3, kSource, line, "%s", text.c_str());
    return false;
  };

  const KobString path = getCacheFullFileName();
  // A folder-less path would read the cache, and load its libraries, from the current
  // folder, which the scan never does.
  if (path.isNull() || folder.isEmpty()) return refuse(kLineReadNoPath, KobString(kNoPath));

  // Only a regular file: a pipe or device there could block or never end.
  NpStat status{};
  NpFile* file = nullptr;
  // The open is tried last, so file is set only when all three tests pass and a refusal here has
  // nothing to close.
  if (np_fio_stat(path, &status) != kNpOk || status.kind != kNpKindFile ||
      np_fio_open(path, kNpFioRead, &file) != kNpOk) {
    return refuse(kLineReadNotFound,
                  KobString("PluginRegistrar: Optional cache file ") + path + " was not found or could not be read.");
  }
  std::string content;
  {
    FileCloser closer{file};
    std::vector<char> block(kReadBlock);
    int64_t got = 0;
    while ((got = np_fio_getb(file, block.data(), block.size())) > 0) {
      // Checked before appending and on the bytes really read, so a file that grows meanwhile is
      // caught too. Exactly 16777216 bytes are accepted; one more is refused.
      if (static_cast<int64_t>(content.size()) + got > kMaxCacheBytes) {
        return refuse(kLineReadTooLarge, KobString("PluginRegistrar: optional cache file ") + path +
                                             " is larger than " + decimal(static_cast<int>(kMaxCacheBytes)) +
                                             " bytes and was not read.");
      }
      content.append(block.data(), static_cast<size_t>(got));
    }
    // The loop ends on 0 at the end of the file and on a negative number after an error. Without
    // this test a partly read file would go on to be decoded.
    if (got < 0) {
      return refuse(kLineReadFailed, KobString("StepRegistrar: optional cache file ") + path + " could not be read.");
    }
  }

  const KobString text = kobDecryptString(KobString(std::string_view(content)));
  if (text.isNull()) {
    return refuse(kLineReadNotXml, KobString("PluginRegistrar loadXML did not succeed: ") +
                                       "the content is not an encoded plugin cache");
  }
  KoDom document;
  if (!document.loadXML(text)) {
    return refuse(kLineReadNotXml, KobString("PluginRegistrar loadXML did not succeed: ") + document.getErrorMessage());
  }
  const KoDomNode root = document.getRoot();
  if (root.null() || !named(root, kRootElement)) return refuse(kLineReadNoRoot, KobString(kNoRoot));
  int version = 0;
  if (!strictInt(root.getAttributeValue(kVersionAttribute), version) || version != kFormatVersion) {
    return refuse(kLineReadVersion, KobString(kBadVersion));
  }

  // When readContent fails it may have filled part of this; the entries are dropped with the local
  // object and never reach the registry.
  CacheContent cache;
  KobString badEntry;
  if (!readContent(root, cache, badEntry)) {
    return refuse(kLineReadBadEntry, KobString("PluginRegistrar -- Cache file refused: ") + badEntry + ".");
  }

  // Libraries first: every type stored refers to a library that is there.
  const int base = static_cast<int>(libraries_.size());
  libraries_.reserve(libraries_.size() + cache.files.size());
  for (const KobString& name : cache.files)
    libraries_.push_back(PluginLibrary{kobConcatPath(folder, name), nullptr, nullptr});
  for (NodeTypeInfo& info : cache.types) {
    // Turns the position within the cache into one in libraries_: with 3 libraries already
    // registered, the cache's library 0 becomes 3.
    info.pluginIndex += base;
    // The key is a copy because info is moved from in the same call; passing info.type itself
    // would refer to a text that the move may empty.
    const KobString key = info.type;
    nodeTypes_.set(key, std::move(info));
  }
  return true;
}

// Works only on a loaded library, since a null factory counts as not offering the type. The range
// is tested before getNodeType is asked: if the cache recorded index 2 and the library now has 2
// types, 2 < 2 fails and the factory is not called with it. Only the id is compared; a changed
// description, flags or options go unnoticed here.
bool PluginRegistrar::factoryStillOffers(const PluginLibrary& library, const NodeTypeInfo& info) {
  WPNodeFactory* factory = library.factory;
  if (factory && info.indexInPlugin >= 0 && info.indexInPlugin < factory->getNodeCount() &&
      factory->getNodeType(info.indexInPlugin).compare(info.type, true) == 0) {
    return true;
  }
  // Only logs; neither the last error nor the type's record is changed here, so the caller has to
  // act on the false result.
  KOWF_LOG(logger_, 4, kSource, kLineReadStale,
           "Plugin library %s no longer offers node type %s at index %d; the plugin cache is out of date.",
           library.path.c_str(), info.type.c_str(), info.indexInPlugin);
  return false;
}
