// Job fragments, and the paste and sync of job documents into existing jobs.
#include "impl_we_jobfragment.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include <flowcommon.h>

#include "catalog.h"
#include "impl_we_engine.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "impl_we_resource.h"
#include "serialization.h"
#include "vector_room.h"

namespace {

constexpr const char* kSource = "impl_we_jobfragment";
constexpr int kMsgNoMemory = 1585;
constexpr int kLineRenameCursor = 240;
constexpr int kLineNodeCopy = 180;
constexpr int kLineJobMemory = 120;

// A default value of this type names a resource of its job by id in cell (0, 0).
constexpr int kResourceReference = 2;

constexpr const char* kTextNoNode = "no job node was given";
constexpr const char* kTextNoResource = "no resource was given";
constexpr const char* kTextNoEngine = "no engine was given to make the job with";
constexpr const char* kTextMissingResource = "the node '%s' refers to the resource '%s', which its job does not hold";
constexpr const char* kTextNodeInUse = "the node '%s' is still used by the job's execution; the job is not changed";

bool failWith(WECallCtx* ctx, int number, int line, std::initializer_list<KobMsgArg> args) {
  if (ctx) ctx->setError(catalogMessage(kSource, number, line, args));
  return false;
}

// A job made here for one call: released (or, when its init failed, deleted) on the way
// out.
struct ScratchJob {
  WEJobImpl* job = nullptr;
  bool initialised = false;
  ScratchJob() = default;
  ScratchJob(const ScratchJob&) = delete;
  ScratchJob& operator=(const ScratchJob&) = delete;
  ~ScratchJob() { reset(); }
  void reset() noexcept {
    if (!job) return;
    if (initialised) {
      job->release();
    } else {
      delete job;
    }
    job = nullptr;
  }
  // Hands the job over to the caller.
  WEJobImpl* take() noexcept { return std::exchange(job, nullptr); }
};

// Makes and initialises a job of engine into scratch; false with the reason in ctx.
bool makeJob(WECallCtx* ctx, WEEngineImpl* engine, ScratchJob& scratch) {
  scratch.job = new (std::nothrow) WEJobImpl();
  if (!scratch.job) return failWith(ctx, kMsgNoMemory, kLineJobMemory, {"job"});
  // A failed init gives back its engine reference itself; the job is then only deleted.
  if (!scratch.job->init(engine, ctx)) return false;
  scratch.initialised = true;
  return true;
}

// A scratch job of target's engine holding the document's definition.
bool readScratch(WECallCtx* ctx, const KobString& text, WEJobImpl* target, ScratchJob& scratch) {
  return makeJob(ctx, target->engine, scratch) && deserializeJob(ctx, scratch.job, text, 0);
}

WEJobNodeImpl* indexed(WEJobImpl* job, const KobString& name) {
  auto it = job->nodeIndex.find(name);
  return it == job->nodeIndex.end() ? nullptr : it->second;
}

void renameNode(WEJobImpl* job, WEJobNodeImpl* node, const KobString& name) {
  job->nodeIndex.erase(node->name);
  node->setNameNoLock(name);
  job->nodeIndex.emplace(name, node);
}

// Adds the link from `from` to `to` with the output slot. Through the container rules
// (the slots of an unshared job) a refusal is quietly skipped.
void relink(WEJobNodeImpl* from, WEJobNodeImpl* to, int slot, bool checkRules) {
  if (!checkRules) {
    const int position = from->appendLink(to);
    from->subnodes[static_cast<size_t>(position)].slot = slot;
    return;
  }
  WECallCtx quiet;
  int position = -1;
  if (from->addSubnode(&quiet, to, &position)) from->setSubnodeSlot(&quiet, position, slot);
}

void rechild(WEJobNodeImpl* container, WEJobNodeImpl* child, bool checkRules) {
  if (!checkRules) {
    roomForOne(container->children);
    container->attachChild(child);
    return;
  }
  WECallCtx quiet;
  container->addChild(&quiet, child, nullptr);
}

// Drops every link and containment of node (both ways).
void unlinkAll(WEJobNodeImpl* node) {
  while (!node->subnodes.empty()) node->unlinkSubnode(node->subnodes.front().node);
  for (WEJobNodeImpl* child : node->children) {
    if (child->container == node) child->container = nullptr;
  }
  node->children.clear();
}

// A node's new contents; a change of type also gives up the plugin node objects its
// execution instances keep for reuse, which belong to the old type.
bool takeContents(WEJobNodeImpl* node, WEJobNodeImpl* from) {
  if (node->type.compare(from->type, true) != 0) {
    for (WEExecNodeImpl* instance : node->execNodes) {
      if (instance) instance->releaseHost(true);
    }
  }
  return node->copyFrom(from);
}

}  // namespace

// ---- Copies shared by the fragment and the paste

bool copyResourcesIntoJob(WECallCtx* ctx, WEJobImpl* job, const std::vector<WEResourceImpl*>& sources,
                          JobCopies& made) {
  made.resources.reserve(made.resources.size() + sources.size());
  for (WEResourceImpl* source : sources) {
    WEResourceImpl* copy = job->createResource(ctx, source->type, source->id);
    if (!copy) return false;
    made.resources.push_back(copy);
    copy->copyFrom(*source);
    copy->job = job;
  }
  return true;
}

bool copyNodesIntoJob(WECallCtx* ctx, WEJobImpl* job, const std::vector<WEJobNodeImpl*>& sources, bool checkRules,
                      JobCopies& made) {
  made.nodes.reserve(made.nodes.size() + sources.size());
  std::map<WEJobNodeImpl*, WEJobNodeImpl*> copyOf;
  for (WEJobNodeImpl* source : sources) {
    JobLockGuard sourceLock(source->job);
    WEJobNodeImpl* copy = job->createNode(ctx, source->type, source->name);
    if (!copy) return false;
    made.nodes.push_back(copy);
    copyOf.emplace(source, copy);
    if (!copy->copyFrom(source)) return failWith(ctx, kMsgNoMemory, kLineNodeCopy, {"node"});
    if (source->container && source->container == source->job->rootNode) rechild(job->rootNode, copy, checkRules);
  }
  for (WEJobNodeImpl* source : sources) {
    JobLockGuard sourceLock(source->job);
    WEJobNodeImpl* copy = copyOf[source];
    for (WEJobNodeImpl* child : source->children) {
      auto found = copyOf.find(child);
      if (found != copyOf.end()) rechild(copy, found->second, checkRules);
    }
    for (const SubnodeLink& link : source->subnodes) {
      auto found = copyOf.find(link.node);
      if (found != copyOf.end()) relink(copy, found->second, link.slot, checkRules);
    }
  }
  return true;
}

void removeCopies(WEJobImpl* job, const JobCopies& made) noexcept {
  WECallCtx quiet;
  for (auto it = made.nodes.rbegin(); it != made.nodes.rend(); ++it) job->removeNode(&quiet, *it);
  for (auto it = made.resources.rbegin(); it != made.resources.rend(); ++it) {
    job->resources.erase((*it)->id);
    delete *it;
  }
}

// ---- The fragment

KobString WEJobFragmentImpl::getErrorText() { return errorText; }

void WEJobFragmentImpl::release() { delete this; }

bool WEJobFragmentImpl::addNode(WEJobNode* node) {
  try {
    auto* source = static_cast<WEJobNodeImpl*>(node);
    if (!source) {
      errorText = KobString(kTextNoNode);
      return false;
    }
    nodeSet.emplace(source, nullptr);
    WEJobImpl* job = source->job;
    JobLockGuard lock(job);
    for (size_t i = 0; i < source->defaultValues.count(); ++i) {
      ImplWEJobNodeDefaultValue* value = *source->defaultValues.valueAt(i);
      if (value->value.getType() != kResourceReference) continue;
      const KobString id = value->value.getTable().getCell(0, 0);
      if (id.isEmpty()) continue;
      WEResourceImpl* resource = job->resources.find(id);
      if (!resource) {
        errorText = kobStringFormat(kTextMissingResource, source->name.c_str(), id.c_str());
        return false;
      }
      resourceSet.emplace(resource, nullptr);
    }
    return true;
  } catch (...) {
    errorText = KobString("out of memory while adding a node to the fragment");
    return false;
  }
}

bool WEJobFragmentImpl::addResource(WEResource* resource) {
  try {
    if (!resource) {
      errorText = KobString(kTextNoResource);
      return false;
    }
    resourceSet.emplace(static_cast<WEResourceImpl*>(resource), nullptr);
    return true;
  } catch (...) {
    errorText = KobString("out of memory while adding a resource to the fragment");
    return false;
  }
}

WEJob* WEJobFragmentImpl::createJob(WEEngine* engine) {
  WECallCtx ctx;
  try {
    if (!engine) {
      errorText = KobString(kTextNoEngine);
      return nullptr;
    }
    ScratchJob made;
    if (!makeJob(&ctx, static_cast<WEEngineImpl*>(engine), made)) {
      errorText = ctx.getErrorText();
      return nullptr;
    }
    std::vector<WEResourceImpl*> resources;
    resources.reserve(resourceSet.size());
    for (const auto& entry : resourceSet) resources.push_back(entry.first);
    std::vector<WEJobNodeImpl*> nodes;
    nodes.reserve(nodeSet.size());
    for (const auto& entry : nodeSet) nodes.push_back(entry.first);

    JobCopies copies;
    // The new job is known to nobody yet: its slots serve to apply the container rules.
    if (!copyResourcesIntoJob(&ctx, made.job, resources, copies) ||
        !copyNodesIntoJob(&ctx, made.job, nodes, true, copies)) {
      errorText = ctx.getErrorText();
      return nullptr;
    }
    nodeSet.clear();
    resourceSet.clear();
    errorText = KobString("");
    return made.take();
  } catch (...) {
    reportCurrentException(&ctx);
    errorText = ctx.getErrorText();
    return nullptr;
  }
}

extern "C" KO_API WEJobFragment* createJobFragment() { return new (std::nothrow) WEJobFragmentImpl(); }

// ---- Paste

bool pasteJobXml(WECallCtx* ctx, const KobString& text, WEJobImpl* target, WECursor** renames) {
  if (renames) *renames = nullptr;
  ScratchJob scratch;
  if (!readScratch(ctx, text, target, scratch)) return false;
  WEJobImpl* pasted = scratch.job;

  // The counter moves on while names are made; a failure puts it back.
  const int counterBefore = target->nodeCounter;
  struct CounterBack {
    WEJobImpl* job;
    int value;
    bool keep = false;
    ~CounterBack() {
      if (!keep) job->nodeCounter = value;
    }
  } counterBack{target, counterBefore};
  target->nodeCounter = std::max(target->nodeCounter, pasted->nodeCounter);

  std::map<KobString, KobString> renamed;
  const std::vector<WEJobNodeImpl*> nodes = pasted->nodes;
  for (WEJobNodeImpl* node : nodes) {
    if (!indexed(target, node->name)) continue;
    KobString name;
    do {
      name = target->makeUniqueNodeName(node->type);
    } while (indexed(pasted, name));
    renamed.emplace(node->name, name);
    renameNode(pasted, node, name);
  }

  std::map<KobString, KobString> newIds;
  std::vector<WEResourceImpl*> resources;
  for (size_t i = 0; i < pasted->resources.count(); ++i) {
    WEResourceImpl* resource = *pasted->resources.valueAt(i);
    WEResourceImpl* theirs = target->resources.find(resource->id);
    if (!theirs) {
      resources.push_back(resource);
    } else if (theirs->getContent().compare(resource->getContent(), true) != 0) {
      KobString id = kobGetUUID();
      newIds.emplace(resource->id, id);
      resource->id = id;
      resources.push_back(resource);
    }
    // Same id and content: the pasted references find the target's resource.
  }

  for (WEJobNodeImpl* node : nodes) {
    for (size_t i = 0; i < node->mappings.count(); ++i) {
      ImplWEJobNodeMapping* mapping = *node->mappings.valueAt(i);
      auto found = renamed.find(getSourceNodeName(mapping));
      if (found != renamed.end()) setSourceNodeName(mapping, found->second);
    }
    for (size_t i = 0; i < node->defaultValues.count(); ++i) {
      ImplWEJobNodeDefaultValue* value = *node->defaultValues.valueAt(i);
      if (value->value.getType() != kResourceReference) continue;
      auto found = newIds.find(value->value.getTable().getCell(0, 0));
      if (found != newIds.end()) value->value.getTable().writeCell(0, 0, found->second);
    }
  }

  // Made before the target changes, so that its failure leaves the target as it was.
  ResidentCursor* cursor = nullptr;
  if (renames) {
    cursor = createResidentCursor();
    if (!cursor) return failWith(ctx, kMsgNoMemory, kLineRenameCursor, {"node id cursor"});
    cursor->addColumn(KobString("NEWID"));
    cursor->addColumn(KobString("OLDID"));
    for (const auto& [oldName, newName] : renamed) {
      const int row = cursor->addRow();
      cursor->setCell(0, row, newName);
      cursor->setCell(1, row, oldName);
    }
  }
  struct CursorBack {
    ResidentCursor* cursor;
    ~CursorBack() {
      if (cursor) cursor->release();
    }
  } cursorBack{cursor};

  // Nodes and resources first, then the merge, which changes nothing when it fails: what
  // was copied can still be taken out.
  JobCopies copies;
  if (!copyResourcesIntoJob(ctx, target, resources, copies) || !copyNodesIntoJob(ctx, target, nodes, false, copies) ||
      !target->mergeFrom(ctx, pasted)) {
    removeCopies(target, copies);
    return false;
  }
  counterBack.keep = true;
  if (renames) *renames = std::exchange(cursorBack.cursor, nullptr);
  return true;
}

// ---- Sync

bool syncJobFromXml(WECallCtx* ctx, const KobString& text, WEJobImpl* target) {
  ScratchJob scratch;
  if (!readScratch(ctx, text, target, scratch)) return false;
  WEJobImpl* wanted = scratch.job;

  // Everything that can refuse is asked before the target changes.
  for (WEJobNodeImpl* node : target->nodes) {
    if (!indexed(wanted, node->name) && target->execHoldsNode(node)) {
      if (ctx) ctx->setError(kobStringFormat(kTextNodeInUse, node->name.c_str()));
      return false;
    }
  }
  std::vector<std::unique_ptr<WEJobNodeImpl>> fresh;
  for (WEJobNodeImpl* node : wanted->nodes) {
    if (indexed(target, node->name)) continue;
    std::unique_ptr<WEJobNodeImpl> made(new (std::nothrow) WEJobNodeImpl(target, node->type, node->name));
    if (!made) return failWith(ctx, kMsgNoMemory, kLineNodeCopy, {"node"});
    fresh.push_back(std::move(made));
  }
  target->nodes.reserve(target->nodes.size() + fresh.size());
  // Settings, properties, definitions, default values and resources: all or nothing.
  if (!target->copyFrom(ctx, wanted)) return false;

  // From here on only memory can run out.
  WECallCtx quiet;
  for (size_t i = 0; i < target->nodes.size();) {
    WEJobNodeImpl* node = target->nodes[i];
    if (!indexed(wanted, node->name) && target->removeNode(&quiet, node)) continue;  // the next moved up
    ++i;
  }
  size_t nextFresh = 0;
  bool copied = true;
  for (WEJobNodeImpl* from : wanted->nodes) {
    WEJobNodeImpl* node = indexed(target, from->name);
    if (!node) {
      // Indexed while still owned here; the list has room already.
      std::unique_ptr<WEJobNodeImpl>& made = fresh[nextFresh++];
      target->nodeIndex.emplace(made->name, made.get());
      node = made.release();
      target->nodes.push_back(node);
    }
    copied = takeContents(node, from) && copied;
  }

  unlinkAll(target->rootNode);
  for (WEJobNodeImpl* node : target->nodes) unlinkAll(node);
  auto rebuild = [&](WEJobNodeImpl* node, WEJobNodeImpl* from) {
    // The document's graph met the container rules when it was read, and the nodes now
    // have its types, so it is copied as it is.
    for (WEJobNodeImpl* child : from->children) {
      if (WEJobNodeImpl* ours = indexed(target, child->name)) rechild(node, ours, false);
    }
    for (const SubnodeLink& link : from->subnodes) {
      if (WEJobNodeImpl* ours = indexed(target, link.node->name)) relink(node, ours, link.slot, false);
    }
  };
  for (WEJobNodeImpl* node : target->nodes) {
    if (WEJobNodeImpl* from = indexed(wanted, node->name)) rebuild(node, from);
  }
  rebuild(target->rootNode, wanted->rootNode);
  if (!copied) return failWith(ctx, kMsgNoMemory, kLineNodeCopy, {"node"});
  return true;
}
