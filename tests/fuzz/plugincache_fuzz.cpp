// The plugin cache reader. The first byte chooses the file's form: the rest as it stands
// (odd) or the rest passed through the cache encoding (even), so that most inputs reach the
// XML reader. A cache that is read must refer to its own libraries only, and writing it
// again must give a cache that reads back to the same libraries and types. (Only the
// order of the types may change: a type that two libraries of one cache offer keeps the
// place of its first, and is written with its last.)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <kocore.h>

#include "fuzz_support.h"
#include "pluginregister.h"

namespace {

const std::string& pluginFolder() {
  static const std::string folder = fuzz::scratchFolder() + "/plugins";
  return folder;
}

void writeCache(const KobString& content) {
  const std::string path = getCacheFullFileName().str();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fuzz::finding("cannot write the cache file", path);
  std::fwrite(content.view().data(), 1, content.length(), file);
  std::fclose(file);
}

// One line per library, in order, then one per type, sorted.
std::string describe(PluginRegistrar& registrar) {
  std::string out;
  std::vector<std::string> types;
  for (size_t i = 0; i < registrar.getPluginLibraryCount(); ++i) {
    out += "library " + registrar.getPluginLibrary(static_cast<int>(i))->path.str() + "\n";
  }
  for (size_t i = 0; i < registrar.getNodeTypeCount(); ++i) {
    const NodeTypeInfo* info = registrar.getNodeTypeAt(static_cast<int>(i));
    std::string line = "type [" + info->type.str() + "] [" + info->description.str() + "] " +
                       std::to_string(info->flags) + " " + std::to_string(info->pluginIndex) + "/" +
                       std::to_string(info->indexInPlugin) + " " + std::to_string(info->haveDiscovery) +
                       std::to_string(info->haveExec);
    for (size_t k = 0; k < info->optionNames.size(); ++k) {
      line += " (" + info->optionNames[k].str() + "," + std::to_string(info->optionValues[k]) + ")";
    }
    types.push_back(line + "\n");
  }
  std::sort(types.begin(), types.end());
  for (const std::string& line : types) out += line;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  fuzz::Bytes bytes(data, size);
  const bool raw = bytes.byte() & 1;
  const KobString rest = bytes.rest();
  writeCache(raw ? rest : kobEncryptString(rest));

  PluginRegistrar first;
  if (!first.fromCacheFile(KobString(pluginFolder()))) return 0;
  for (size_t i = 0; i < first.getNodeTypeCount(); ++i) {
    const NodeTypeInfo* info = first.getNodeTypeAt(static_cast<int>(i));
    if (info->pluginIndex < 0 || static_cast<size_t>(info->pluginIndex) >= first.getPluginLibraryCount() ||
        info->indexInPlugin < 0 || info->optionNames.size() != info->optionValues.size()) {
      fuzz::finding("a cached type names no library of the cache", describe(first));
    }
  }
  if (!first.toCacheFile()) fuzz::finding("a cache that was read does not write", first.getLastError().str());
  PluginRegistrar second;
  if (!second.fromCacheFile(KobString(pluginFolder()))) fuzz::finding("a written cache does not read");
  if (describe(first) != describe(second)) {
    fuzz::finding("the cache read back differs", describe(first) + "----\n" + describe(second));
  }
  return 0;
}
