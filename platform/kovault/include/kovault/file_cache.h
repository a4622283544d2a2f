#pragma once
// The host's file cache, through which the repository library may read files. This
// platform keeps the installed manager but reads no file through it.
#include <kocore/ko_api.h>
#include <kocore/kob_date.h>
#include <kocore/kob_string.h>

// Results of the getters: 0 found, anything else failed with `error` set. `context` is
// the security subject (may be null); implementations may ignore it. The getters may be
// called from any thread.
// Slot order is a binary contract with hosts, and here the (deleting) destructor comes
// first: the library ends a manager either by release() or through this destructor.
class KO_API FileAccessCache {
 public:
  virtual ~FileAccessCache() = default;
  virtual int getText(void* context, const KobString& path, KobString& text, KobString& error) = 0;
  virtual int getFlag(void* context, const KobString& path, bool& flag, KobString& error) = 0;
  virtual int getDate(void* context, const KobString& path, KobDate& date, KobString& error) = 0;
  virtual bool isEnabled(void* context) = 0;
};

class KO_API FileAccessCacheManager : public FileAccessCache {
 public:
  // Ends the manager (normally deletes it).
  virtual void release() = 0;
  virtual void noOperation(void* context) = 0;
};

// Installs the process-wide manager, or removes it for null; the library owns an installed
// manager and releases the one it replaces. Installing the manager already installed
// changes nothing. Always 0. Thread-safe.
KO_API int setFileCacheManager(FileAccessCacheManager* manager);
