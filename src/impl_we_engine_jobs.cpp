// The engine operations that hand their work to jobs, job documents, state files and
// node-type discovery. Until those pieces are part of the build the operations fail
// cleanly with one of the texts below; each text goes away with its piece.
#include "impl_we_engine.h"

namespace {

constexpr const char* kJobsNotAvailable = "jobs are not available in this build yet";
constexpr const char* kStateFilesNotAvailable = "state files are not available in this build yet";
constexpr const char* kDiscoveryNotAvailable = "node-type discovery is not available in this build yet";

}  // namespace

WEJob* WEEngineImpl::createJob() {
  setLastError(KobString(kJobsNotAvailable));
  return nullptr;
}

WEJob* WEEngineImpl::loadJobXml(const KobString& /*text*/, bool* converted) {
  if (converted) *converted = false;
  setLastError(KobString(kJobsNotAvailable));
  return nullptr;
}

void WEEngineImpl::setJobFileInputs(WEJob* /*job*/, const KobString& /*path*/) {
  // No job can be made yet, so nothing reaches here.
}

WEJob* WEEngineImpl::loadJobFromStateFile(const KobString& /*path*/) {
  setLastError(KobString(kStateFilesNotAvailable));
  return nullptr;
}

bool WEEngineImpl::getStateFilesCursor(const KobString& /*jobId*/, const KobString& /*folder*/, WECursor** out) {
  if (out) *out = nullptr;
  setLastError(KobString(kStateFilesNotAvailable));
  return false;
}

bool WEEngineImpl::deleteStateFile(const KobString& /*jobId*/, const KobString& /*path*/) {
  setLastError(KobString(kStateFilesNotAvailable));
  return false;
}

WECursor* WEEngineImpl::createNodeTypeCursor() {
  setLastError(KobString(kDiscoveryNotAvailable));
  return nullptr;
}

KobString WEEngineImpl::getDiscoveryXml(bool /*save*/, KobString& error) {
  error = KobString(kDiscoveryNotAvailable);
  return KobString();
}
