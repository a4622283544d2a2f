#pragma once
// The engine handle, the one door for hosts written in C, and the file-cache adapter that
// lets the repository library read files through a cache of the host's.
#include <kovault.h>
#include <kowf/kowf.h>
#include <kowf/we_engine.h>

#include "koorx_handle.h"

namespace koorx {

// Made by kowfEngineCreate, freed by engineFree. Its error record is the one given at
// creation and never changes; it has no parent. Used by one host thread at a time.
struct EngineRecord : EngineHandle, ChainLink {
  // Constant after construction; the handle holds one reference
  WEEngine* engine = nullptr;

  // Written by the handle's own slots
  KobString discoveryXml;
  CursorField nodeTypes;
  KobString nodeType;
  KobString description;
  CursorField stateFiles;
  KobString stateFile;
  KobString timestamp;
};

inline EngineRecord* engineRecord(EngineHandle* h) noexcept { return static_cast<EngineRecord*>(h); }

// The repository library's file-cache manager over a host record, which it calls on
// whatever thread reads a file. The library owns an installed manager and ends it with
// release().
class MyFileAccessCacheManager final : public FileAccessCacheManager {
 public:
  explicit MyFileAccessCacheManager(FileCacheRecord* record) noexcept : record_(record) {}
  ~MyFileAccessCacheManager() override = default;

  int getText(void* context, const KobString& path, KobString& text, KobString& error) override;
  int getFlag(void* context, const KobString& path, bool& flag, KobString& error) override;
  int getDate(void* context, const KobString& path, KobDate& date, KobString& error) override;
  bool isEnabled(void* context) override;
  void release() override;
  void noOperation(void* context) override;

 private:
  // The host's entry for path, or null with result 1 or 2 and error set.
  FileCacheEntry* entryFor(const KobString& path, int line, int& result, KobString& error) noexcept;

  // Constant after construction; the host keeps it alive
  FileCacheRecord* record_;
};

}  // namespace koorx
