// The process-wide file-cache manager the host installs.
#include <kovault/file_cache.h>

#include <mutex>

#include <kovault/testing.h>

namespace {

// Guarded by cacheMutex: the installed manager, owned by this library.
std::mutex cacheMutex;
FileAccessCacheManager* installedManager = nullptr;

}  // namespace

int setFileCacheManager(FileAccessCacheManager* manager) {
  FileAccessCacheManager* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Installing the same manager again must not release it.
    if (manager == installedManager) return 0;
    previous = installedManager;
    installedManager = manager;
  }
  // Released outside the lock: release() is the host's code.
  if (previous) previous->release();
  return 0;
}

bool kovaultVisitFileCacheManager(KovaultFileCacheVisitor visit, void* data) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (!installedManager || !visit) return false;
  visit(installedManager, data);
  return true;
}
