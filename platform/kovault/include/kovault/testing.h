#pragma once
// Test hooks of kovault: a replaceable provider and a look at the installed file cache.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>
#include <kovault/file_cache.h>
#include <kovault/lineage.h>
#include <kovault/repository.h>

// What the kovault free functions answer. Each operation defaults to the platform's own
// behaviour, so a test overrides only what it replaces. The provider is borrowed: it must
// outlive its installation.
class KO_API KovaultProvider {
 public:
  virtual RepositoryConfigurationManager* getRepositoryConfigurationManager();
  virtual bool generateFilenameFromURIandRepository(void* subject, const KobString& reference,
                                                    const KobString& repository, KobString& file, bool* relative,
                                                    KobString& error);
  virtual KoLineageAnalysis* getKoLineageAnalysis();
  virtual KoResourceManager* createKoResourceManager();

 protected:
  ~KovaultProvider() = default;
};

// Installs `provider` (null: the platform's own) and returns the one it replaces, or null
// when that was the platform's own. Thread-safe; a call already running keeps the provider
// it started with, so uninstall only once no other thread uses kovault.
KO_API KovaultProvider* kovaultSetProvider(KovaultProvider* provider);

// Calls `visit` with the installed file-cache manager while it stays installed (it cannot
// be replaced meanwhile). False, without calling, when none is installed.
using KovaultFileCacheVisitor = void (*)(FileAccessCacheManager* manager, void* data);
KO_API bool kovaultVisitFileCacheManager(KovaultFileCacheVisitor visit, void* data);
