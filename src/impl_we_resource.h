#pragma once
// A job's resource, and the resource-type names the system gives meaning to.
#include <array>
#include <mutex>

#include <kocore/kob_string.h>
#include <kowf/we_resource.h>

class WEJobImpl;

// Made by its job (WEJobImpl::createResource), which sets the owner, id and type right
// after construction and destroys it; nothing else does.
class WEResourceImpl final : public WEResource {
 public:
  WEResourceImpl() = default;
  ~WEResourceImpl() override = default;
  WEResourceImpl(const WEResourceImpl&) = delete;
  WEResourceImpl& operator=(const WEResourceImpl&) = delete;

  // ---- WEResource, in slot order
  KobString getId() override;
  KobString getType() override;
  KobString getContent() override;
  bool setContent(WECallCtx* ctx, const KobString& text) override;
  KobString getText() override;
  bool setText(WECallCtx* ctx, const KobString& text) override;

  // For the owning job, which holds its own lock or token: set once at creation, or all
  // four texts at once when a job is copied.
  void setIdentity(WEJobImpl* owner, const KobString& resourceId, const KobString& resourceType);
  void copyFrom(const WEResourceImpl& other);
  // The content set without the busy token: for a resource only the caller knows of yet
  // (the snapshot writer's temporary ones, written while a run holds the token).
  void assignContent(const KobString& value);

  // Set at creation by the owning job --------------------------------------------------
  WEJobImpl* job = nullptr;  // not owned
  KobString id;
  KobString type;

 private:
  // setContent and setText: field (content or text) becomes value under the job's busy
  // token and then textMutex.
  bool setGuarded(WECallCtx* ctx, KobString& field, const KobString& value);

  // Guarded by textMutex, a leaf lock: the getters take nothing else, so a host thread
  // reads while the run thread writes the job's document, and vice versa --------------
  mutable std::mutex textMutex;
  KobString content;
  KobString text;
};

// The nine resource-type names that each select a lineage handler, in their fixed order:
// "FILE", "PROFILE", "RULE", "TABLE", "DATA", "MONITOR", "SOURCE", "QMVJOB", "ZELFILE".
// Built once when the library is loaded.
const std::array<KobString, 9>& resourceTypeNames();

// Types with a meaning beyond lineage.
inline constexpr const char* kResourceTypeDataflow = "DATAFLOW";  // a data-flow step job
inline constexpr const char* kResourceTypeWorkflow = "WORKFLOW";  // a running sub-job's document
