// The replaceable provider behind the kovault free functions.
#include <kovault/testing.h>

#include <atomic>

#include "kovault_internal.h"

namespace {

class BuiltInProvider final : public KovaultProvider {};

BuiltInProvider builtIn;
std::atomic<KovaultProvider*> installed{nullptr};

KovaultProvider& current() noexcept {
  KovaultProvider* provider = installed.load(std::memory_order_acquire);
  return provider ? *provider : builtIn;
}

}  // namespace

RepositoryConfigurationManager* KovaultProvider::getRepositoryConfigurationManager() {
  return kovault::detail::newRepositoryConfigurationManager();
}

bool KovaultProvider::generateFilenameFromURIandRepository(void* /*subject*/, const KobString& reference,
                                                           const KobString& /*repository*/, KobString& file,
                                                           bool* relative, KobString& error) {
  return kovault::detail::resolveLocalFile(reference, file, relative, error);
}

KoLineageAnalysis* KovaultProvider::getKoLineageAnalysis() { return kovault::detail::newLineageAnalysis(); }

KoResourceManager* KovaultProvider::createKoResourceManager() { return kovault::detail::newResourceManager(); }

KovaultProvider* kovaultSetProvider(KovaultProvider* provider) {
  return installed.exchange(provider, std::memory_order_acq_rel);
}

RepositoryConfigurationManager* getRepositoryConfigurationManager() {
  try {
    return current().getRepositoryConfigurationManager();
  } catch (...) {
    return nullptr;
  }
}

bool generateFilenameFromURIandRepository(void* subject, const KobString& reference, const KobString& repository,
                                          KobString& file, bool* relative, KobString& error) {
  try {
    return current().generateFilenameFromURIandRepository(subject, reference, repository, file, relative, error);
  } catch (...) {
    kovault::detail::setText(error, "out of memory while resolving a job reference");
    return false;
  }
}

KoLineageAnalysis* getKoLineageAnalysis() {
  try {
    return current().getKoLineageAnalysis();
  } catch (...) {
    return nullptr;
  }
}

KoResourceManager* createKoResourceManager() {
  try {
    return current().createKoResourceManager();
  } catch (...) {
    return nullptr;
  }
}
