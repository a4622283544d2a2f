#pragma once
// A resource: a named document a job carries with it (a file definition, a profile, a
// data-flow job, a sub-job's document, ...).
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WECallCtx;

// Owned by its job, which creates, finds and deletes it; hosts hold borrowed pointers.
// The id and the type are fixed at creation. The getters never fail and take no lock; the
// setters take the owning job's busy token and fail at once (message 1624, nothing
// changed) while a run or another edit of the job holds it.
// The slot order is a binary contract with hosts and the C layer: never reorder.
class KO_API WEResource {
 public:
  virtual KobString getId() = 0;
  virtual KobString getType() = 0;
  // The resource's document; it must be XML when the job is saved.
  virtual KobString getContent() = 0;
  virtual bool setContent(WECallCtx* ctx, const KobString& text) = 0;
  // A second text that is kept and copied with the resource but not saved with the job.
  virtual KobString getText() = 0;
  virtual bool setText(WECallCtx* ctx, const KobString& text) = 0;

 protected:
  // Only the owning job destroys a resource.
  virtual ~WEResource() = default;
};
