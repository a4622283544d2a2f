// Snapshot documents: the job document with the state of its run, as text for a host or
// written to a file.
#include <koxml.h>

#include "impl_we_exec.h"
#include "impl_we_job.h"
#include "serialization.h"

bool WEExecImpl::saveSnapshotFile(WECallCtx* ctx, const KobString& path) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return saveSnapshotFileImpl(ctx, path);
  });
}

bool WEExecImpl::getSnapshotXml(WECallCtx* ctx, KobString& xml) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    return serializeJob(ctx, job, xml, 1);
  });
}

bool WEExecImpl::saveSnapshotFileImpl(WECallCtx* ctx, const KobString& path) {
  KobString text;
  if (!serializeJob(ctx, job, text, 1)) return false;
  // The file holds the document as the XML library lays it out (indented), not the
  // writer's text byte for byte; it reads back the same.
  KoDom dom;
  if (!dom.loadXML(text)) return ctx ? ctx->fail(dom.getErrorMessage()) : false;
  if (!dom.createFile(path, 1, KoDomNode())) return ctx ? ctx->fail(dom.getErrorMessage()) : false;
  return true;
}
