#pragma once
// Moving parts of one job into another: the job fragment, the paste of a job document
// into a job and the sync of a job with a job document. All three copy nodes with their
// contents and re-create containment and links among the copied nodes only.
#include <map>
#include <vector>

#include <kocore.h>
#include <kowf/we_callctx.h>
#include <kowf/we_jobfragment.h>

class WECursor;
class WEJobImpl;
class WEJobNodeImpl;
class WEResourceImpl;

class WEJobFragmentImpl final : public WEJobFragment {
 public:
  // Catalog message of a fragment that cannot be turned into a job, and its line.
  static constexpr int kMsgNodeExists = 1626;

  WEJobFragmentImpl() = default;
  ~WEJobFragmentImpl() = default;
  WEJobFragmentImpl(const WEJobFragmentImpl&) = delete;
  WEJobFragmentImpl& operator=(const WEJobFragmentImpl&) = delete;

  // ---- WEJobFragment, in slot order
  KobString getErrorText() override;
  void release() override;
  bool addNode(WEJobNode* node) override;
  bool addResource(WEResource* resource) override;
  WEJob* createJob(WEEngine* engine) override;

 private:
  // Used by the one thread that uses the fragment -------------------------------------
  KobString errorText{""};
  // Borrowed sources in object-identity order, the order in which they are copied; the
  // value is the source's copy while createJob runs.
  std::map<WEJobNodeImpl*, WEJobNodeImpl*> nodeSet;
  std::map<WEResourceImpl*, WEResourceImpl*> resourceSet;
};

// The objects a copy made in a job, so that a failure can take them out again.
struct JobCopies {
  std::vector<WEJobNodeImpl*> nodes;       // in the order made
  std::vector<WEResourceImpl*> resources;  // in the order made
};

// Copies each source resource, in the order given, into job under its id, type, content
// and text. False with the reason in ctx when one cannot be made (an id already used);
// what was made is in made.
bool copyResourcesIntoJob(WECallCtx* ctx, WEJobImpl* job, const std::vector<WEResourceImpl*>& sources, JobCopies& made);
// Copies each source node, in the order given, into job under its name, with its
// contents; a copy of a top-level node becomes top-level, and containment and links among
// the sources are re-created among the copies. With checkRules the links go through the
// container rules (job must be unshared: its slots are used), and a refusal is no failure;
// without, the sources' graph is known to satisfy them (a scratch job read from a
// document) and is copied as it is. False with the reason in ctx when a node cannot be
// made (a name already used); what was made is in made.
bool copyNodesIntoJob(WECallCtx* ctx, WEJobImpl* job, const std::vector<WEJobNodeImpl*>& sources, bool checkRules,
                      JobCopies& made);
// Takes out of job, in reverse order, what a failed copy made.
void removeCopies(WEJobImpl* job, const JobCopies& made) noexcept;

// Adds the nodes and resources of a job document to target: clashing node names are
// replaced by the job's naming rule, a resource whose id is used with other content gets a
// new id, and the pasted nodes' mappings and resource references follow. Variable
// definitions and properties are merged. *renames (when given) receives rows NEWID, OLDID
// of the renamed nodes (the caller releases it). All or nothing: on failure (ctx says
// why) target is as it was. The caller holds target's busy token and job lock.
bool pasteJobXml(WECallCtx* ctx, const KobString& text, WEJobImpl* target, WECursor** renames);
// Makes target equal to a job document: nodes the document lacks go, nodes of a name it
// keeps stay the same objects (with the document's contents), new ones are appended, the
// links are the document's, and the settings, properties, variable definitions, default
// values and resources are copied. All or nothing, as pasteJobXml; same caller rules.
bool syncJobFromXml(WECallCtx* ctx, const KobString& text, WEJobImpl* target);
