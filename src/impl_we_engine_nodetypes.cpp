// The engine's descriptions of its registered node types: a cursor over the registrar and
// the bean document of every node type, kept in memory and cached in "wfNodes.xml" of the
// plugin folder.
#include "impl_we_engine.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>

#include <kofiles.h>
#include <koxml.h>

#include "bean_document.h"
#include "catalog.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "serialization.h"

namespace {

constexpr const char* kSource = "impl_we_engine";
constexpr int kMsgCouldNotMake = 29;
constexpr int kLineEpilog = 715;
constexpr const char* kWhatEpilog = "(plugin discovery epilog)";

constexpr const char* kPluginPathKey = "BASE/PLUGIN_PATH";
constexpr const char* kDiscoveryFileName = "wfNodes.xml";
constexpr const char* kCouldNotSave = "Could not save cached discovery information to file '%s'.";
constexpr const char* kShortWrite = "Failed to save cached discovery information, %d";
constexpr const char* kNoCursorMemory = "the node-type cursor cannot be made: out of memory";
constexpr const char* kNoDocumentMemory = "the discovery document cannot be made: out of memory";

constexpr std::string_view kPluginsOpening =
    "<bean id='Plugins' factory-bean='NodeListFactoryBean' factory-method='createInstance'>"
    "<property name='nodes'><list>";
constexpr std::string_view kPluginsClosing = "</list></property></bean></beans>";

// One row per registered node type, read from the registrar at every call. It holds an
// engine reference so that a host may release the engine before the cursor.
class RegistrarCursor final : public WECursor {
 public:
  explicit RegistrarCursor(WEEngineImpl* engine) : engine_(engine), registrar_(engine->getRegistrar()) {
    engine_->addReference();
  }

  KobString getErrorText() override { return KobString(""); }

  void release() override {
    WEEngineImpl* engine = engine_;
    delete this;
    engine->release();
  }

  int next() override {
    const int count = typeCount();
    if (row_ >= count) return 0;
    ++row_;
    return row_ < count ? 1 : 0;
  }

  int getColumnCount() override { return kColumnCount; }

  KobString getColumnName(int column) override {
    static constexpr const char* kNames[kColumnCount] = {"TYPE", "DESCRIPTION", "HAVE_EXEC", "HAVE_DISCOVERY",
                                                         "DYNAMIC_DISCOVERY"};
    if (column < 0 || column >= kColumnCount) return KobString("");
    return KobString(kNames[column]);
  }

  KobString getValue(int column) override {
    if (row_ < 0 || row_ >= typeCount()) return KobString("");
    const NodeTypeInfo* info = registrar_.getNodeTypeAt(row_);
    if (!info) return KobString("");
    auto flag = [](bool set) { return KobString(set ? "TRUE" : "FALSE"); };
    switch (column) {
      case 0:
        return info->type;
      case 1:
        return info->description;
      case 2:
        return flag(info->haveExec);
      case 3:
        return flag(info->haveDiscovery);
      case 4:
        return flag((info->flags & kWPFlagDynamicDiscovery) != 0);
      default:
        return KobString("");
    }
  }

  bool getRowCount(int* count) override {
    if (count) *count = typeCount();
    return true;
  }

  bool isValid() override { return true; }

  bool reset() override {
    row_ = -1;
    return true;
  }

 private:
  static constexpr int kColumnCount = 5;

  ~RegistrarCursor() = default;

  int typeCount() const { return static_cast<int>(registrar_.getNodeTypeCount()); }

  // Constant after construction; the engine reference is given back by release()
  WEEngineImpl* engine_;
  PluginRegistrar& registrar_;

  // Used by the cursor's one caller at a time
  int row_ = -1;
};

// "wfNodes.xml" in the plugin folder; folder stays empty when no plugin folder is
// configured, and the document is then neither read from nor written to a file.
KobString discoveryFilePath(KobString& folder) {
  KobConfigOptions* options = kobGetConfigOptions("");
  if (!options || !options->get(kPluginPathKey, folder)) folder = KobString("");
  KobString path = folder;
  if (!path.isEmpty() && !path.endsWith("/", false)) path += "/";
  path += kDiscoveryFileName;
  return path;
}

// A cache file is used only when it is a whole document as this engine writes it: the
// header and the list bean around it, a well-formed body, no document type.
bool isWellFormedDiscoveryDocument(const KobString& text) {
  std::string opening(kBeanDocumentHeader);
  opening += kPluginsOpening;
  if (!text.startsWith(opening, false) || !text.endsWith(kPluginsClosing, false)) return false;
  KobString ignored;
  if (!checkNoDocumentType(text, ignored)) return false;
  KoDom dom;
  if (!dom.loadXML(text)) return false;
  KoDomNode root = dom.getRoot();
  return !root.null() && root.getName().compare("beans", true) == 0;
}

struct FileCloser {
  void operator()(NpFile* file) const { np_fio_close(file); }
};

// Writes the document beside path and renames it into place, so that a reader sees the
// old file or the whole new one, never a part. Nothing is left behind on failure.
bool writeDiscoveryFile(const KobString& folder, const KobString& path, const KobString& document, KobString& error) {
  const KobString couldNotSave = kobStringFormat(kCouldNotSave, path.c_str());
  KobString tempPath;
  NpFile* opened = nullptr;
  if (np_fio_tmpfile(folder.isEmpty() ? KobString(".") : folder, KobString("wfNodes.xml."), tempPath, &opened) !=
      kNpOk) {
    error = couldNotSave;
    return false;
  }
  std::unique_ptr<NpFile, FileCloser> file(opened);
  const int64_t written = np_fio_putb(file.get(), document.c_str(), document.length());
  if (written != static_cast<int64_t>(document.length())) {
    error = kobStringFormat(kShortWrite, static_cast<int>(written > 0 ? written : 0));
    file.reset();
    np_fio_unlink(tempPath);
    return false;
  }
  if (np_fio_close(file.release()) != kNpOk) {
    error = couldNotSave;
    np_fio_unlink(tempPath);
    return false;
  }
  // The document holds no secret and other users' engines read it from the shared plugin
  // folder; the temporary file was made 0600.
  std::error_code ignored;
  namespace fs = std::filesystem;
  fs::permissions(tempPath.str(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ignored);
  if (std::rename(tempPath.c_str(), path.c_str()) != 0) {
    error = couldNotSave;
    np_fio_unlink(tempPath);
    return false;
  }
  return true;
}

// Builds the document of every registered type into a text of its own; the cached one is
// replaced only by a whole document. The bean of each type is written by a scratch node of
// that type in a scratch job that nobody else knows.
bool buildDiscoveryXml(WEEngineImpl* engine, KobString& out, KobString& error) {
  PluginRegistrar& registrar = engine->getRegistrar();
  KobString text("");
  KoXmlWriter doc(text);
  doc.markup(kBeanDocumentHeader);
  doc.markup(kPluginsOpening);
  if (registrar.getNodeTypeCount() > 0) {
    std::unique_ptr<WEJobImpl> scratch(new (std::nothrow) WEJobImpl());
    if (!scratch) {
      error = KobString(kNoDocumentMemory);
      return false;
    }
    WECallCtx ctx;
    // A failed init gives back the engine reference itself; the job is then deleted directly.
    if (!scratch->init(engine, &ctx)) {
      error = ctx.getErrorText();
      return false;
    }
    WEJobImpl* job = scratch.release();
    bool written = true;
    {
      JobEditGuard edit(job, &ctx);
      written = edit.ok();
      for (int i = 0; written && i < static_cast<int>(registrar.getNodeTypeCount()); ++i) {
        const NodeTypeInfo* info = registrar.getNodeTypeAt(i);
        if (!info) break;
        WEJobNodeImpl* node = job->createNode(&ctx, info->type, KobString());
        written = node && node->discoverNode_IN(text, &ctx, info);
        if (node) {
          WECallCtx ignored;
          job->removeNode(&ignored, node);
        }
      }
    }
    job->release();
    if (!written) {
      error = ctx.getErrorText();
      return false;
    }
  }
  doc.markup(kPluginsClosing);
  if (!doc.ok()) {
    error = catalogMessage(kSource, kMsgCouldNotMake, kLineEpilog, {kWhatEpilog});
    return false;
  }
  out = std::move(text);
  return true;
}

}  // namespace

WECursor* WEEngineImpl::createNodeTypeCursor() {
  RegistrarCursor* cursor = new (std::nothrow) RegistrarCursor(this);
  if (!cursor) setLastError(KobString(kNoCursorMemory));
  return cursor;
}

KobString WEEngineImpl::getDiscoveryXml(bool save, KobString& error) {
  try {
    if (!save && !discoveryXml_.isEmpty()) return discoveryXml_;

    KobString folder;
    const KobString path = discoveryFilePath(folder);
    const bool haveFolder = !folder.isEmpty();
    bool refusedFile = false;
    if (!save) {
      // A missing or unreadable file is no failure; one that is not a whole document is
      // never handed out, and is replaced below.
      error = KobString("");
      KobString unread;
      const KobString cached = haveFolder ? readFileToString(path, unread) : KobString();
      if (!cached.isEmpty()) {
        if (isWellFormedDiscoveryDocument(cached)) {
          discoveryXml_ = cached;
          return discoveryXml_;
        }
        refusedFile = true;
      }
    }

    discoveryXml_ = KobString("");
    KobString built;
    if (!buildDiscoveryXml(this, built, error)) return discoveryXml_;
    discoveryXml_ = std::move(built);

    if (!save) {
      if (refusedFile) {
        // The caller did not ask to save: a file that cannot be replaced stays refused.
        KobString ignored;
        writeDiscoveryFile(folder, path, discoveryXml_, ignored);
      }
      return discoveryXml_;
    }
    if (!haveFolder) {
      error = kobStringFormat(kCouldNotSave, path.c_str());
      return KobString();
    }
    if (!writeDiscoveryFile(folder, path, discoveryXml_, error)) return KobString();
    return discoveryXml_;
  } catch (...) {
    error = KobString(kNoDocumentMemory);
    return KobString();
  }
}
