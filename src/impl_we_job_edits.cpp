// Edits of a job's definition as a whole: node removal, the copy and merge of another
// job's settings, and the rule for resource types.
#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <kocore/kob_assert.h>

#include "impl_we_job.h"
#include "impl_we_job_defval.h"
#include "impl_we_job_vardef.h"
#include "impl_we_jobnode.h"
#include "impl_we_resource.h"

namespace {

constexpr const char* kSource = "impl_we_job";

constexpr int kLineRemoveRoot = 1303;
constexpr int kLineRemoveAbsent = 1360;
constexpr int kLineNotIndexed = 1315;
constexpr int kLineLinkOneWay = 1352;
constexpr int kLineCopyProperties = 1030;
constexpr int kLineCopyDefinition = 1042;
constexpr int kLineCopyDefaultValue = 1067;
constexpr int kLineCopyResource = 1092;
constexpr int kLineMergeDefinition = 1637;

// Broken invariants found while a node is removed; the removal goes on past them.
constexpr const char* kTextNotIndexed = "Did not find node to delete";
constexpr const char* kTextLinkOneWay = "did not clear subnode both ways";

constexpr const char* kTextNodeInUse = "the node '%s' is still used by the job's execution and cannot be removed";
constexpr const char* kTextNoSourceJob = "no job was given to copy from";
constexpr const char* kTextBadResourceType =
    "the resource type '%s' cannot be used: it names the resource's element in the job document, so it must "
    "be an XML element name without a prefix, other than \"job\" in any case";
// The job document's own element, recognised in any case: a resource of this type would be
// taken for the job when the document is read back.
constexpr const char* kJobElement = "job";

// ---- XML element names (NCName: a Name without ':')

bool isNameStartChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The code point at text[pos], moving pos past it; false for a malformed UTF-8 sequence
// (overlong forms and surrogates included).
bool nextCodePoint(std::string_view text, size_t& pos, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (text.size() - pos < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  out = value;
  pos += length;
  return true;
}

bool isElementName(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!nextCodePoint(text, pos, c)) return false;
    if (first ? !isNameStartChar(c) : !isNameChar(c)) return false;
    first = false;
  }
  return true;
}

// ---- Owned copies made before anything of the job is replaced

template <typename Value>
void destroyValues(multi_container<KobString, Value*>& container) noexcept {
  for (size_t i = 0; i < container.count(); ++i) delete *container.valueAt(i);
  container.clear();
}

// Owns the values it holds until its container is swapped into a job; then it owns (and
// destroys) what the job held before.
template <typename Value>
struct OwnedEntries {
  OwnedEntries() = default;
  ~OwnedEntries() { destroyValues(entries); }
  OwnedEntries(const OwnedEntries&) = delete;
  OwnedEntries& operator=(const OwnedEntries&) = delete;

  // Stores made under key; the container owns it from then on.
  void add(const KobString& key, std::unique_ptr<Value> made) {
    entries.set(key, made.get());
    (void)made.release();
  }

  multi_container<KobString, Value*> entries;
};

std::unique_ptr<WEJobVariableDefinitionImpl> copyOfDefinition(const WEJobVariableDefinitionImpl& source,
                                                              WEJobImpl* owner) {
  std::unique_ptr<WEJobVariableDefinitionImpl> made(new (std::nothrow) WEJobVariableDefinitionImpl());
  if (!made) return nullptr;
  copyVariableDefinition(source, *made);
  made->job = owner;
  return made;
}

}  // namespace

// ---- Node removal

bool WEJobImpl::removeNode(WECallCtx* ctx, WEJobNodeImpl* node) {
  if (node && node == rootNode) return jobFail(ctx, kMsgRootNode, kLineRemoveRoot);
  const auto position = std::find(nodes.begin(), nodes.end(), node);
  if (!node || position == nodes.end()) return jobFail(ctx, kMsgNoNode, kLineRemoveAbsent);
  if (execHoldsNode(node)) {
    if (ctx) ctx->setError(kobStringFormat(kTextNodeInUse, node->name.c_str()));
    return false;
  }

  nodes.erase(position);
  const auto indexed = nodeIndex.find(node->name);
  if (indexed != nodeIndex.end() && indexed->second == node) {
    nodeIndex.erase(indexed);
  } else {
    // Another node's entry under the name stays; an entry of this node under some other
    // name must go, or the index would keep a freed node.
    kobAssertFailure(kTextNotIndexed, kSource, kLineNotIndexed);
    const auto stale =
        std::find_if(nodeIndex.begin(), nodeIndex.end(), [&](const auto& entry) { return entry.second == node; });
    if (stale != nodeIndex.end()) nodeIndex.erase(stale);
  }

  // Each pass removes the first link (unlinkSubnode always drops it), so the loop ends.
  while (!node->subnodes.empty()) node->unlinkSubnode(node->subnodes.front().node);

  if (node->container) node->container->detachChild(node);

  // The children outlive their container: they move to the top level rather than keep
  // pointing at a node about to be freed.
  for (WEJobNodeImpl* child : node->children) {
    if (child->container != node) continue;
    child->container = nullptr;
    if (rootNode) rootNode->attachChild(child);
  }
  node->children.clear();

  // Each pass drops the first predecessor entry, with its link when there is one, so the
  // loop ends even where a predecessor lost its side of the link.
  while (!node->previous.empty()) {
    WEJobNodeImpl* predecessor = node->previous.front();
    const bool linked = std::any_of(predecessor->subnodes.begin(), predecessor->subnodes.end(),
                                    [&](const SubnodeLink& link) { return link.node == node; });
    if (linked) {
      predecessor->unlinkSubnode(node);
    } else {
      kobAssertFailure(kTextLinkOneWay, kSource, kLineLinkOneWay);
      node->previous.erase(node->previous.begin());
    }
  }

  delete node;
  return true;
}

bool WEJobImpl::deleteNode(WECallCtx* ctx, const KobString& name) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = findNode(ctx, name);
    return node && removeNode(ctx, node);
  });
}

bool WEJobImpl::deleteNodeAt(WECallCtx* ctx, int index) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = nodeAt(ctx, index);
    return node && removeNode(ctx, node);
  });
}

// ---- Resource types

bool WEJobImpl::checkResourceType(WECallCtx* ctx, const KobString& type) {
  if (isElementName(type.view()) && type.compare(kJobElement, false) != 0) return true;
  if (ctx) ctx->setError(kobStringFormat(kTextBadResourceType, type.c_str()));
  return false;
}

// ---- Copy and merge

bool WEJobImpl::copyFrom(WECallCtx* ctx, WEJobImpl* source) {
  if (!source) {
    if (ctx) ctx->setError(KobString(kTextNoSourceJob));
    return false;
  }
  if (source == this) return true;

  OwnedEntries<WEJobVariableDefinitionImpl> definitions;
  for (size_t i = 0; i < source->variableDefinitions.count(); ++i) {
    KobString key;
    const WEJobVariableDefinitionImpl* theirs = *source->variableDefinitions.valueAt(i, &key);
    auto made = copyOfDefinition(*theirs, this);
    if (!made) return jobFail(ctx, kMsgNoMemory, kLineCopyDefinition, {"resource"});
    definitions.add(key, std::move(made));
  }

  OwnedEntries<ImplWEJobDefaultValue> values;
  for (size_t i = 0; i < source->defaultValues.count(); ++i) {
    KobString key;
    const ImplWEJobDefaultValue* theirs = *source->defaultValues.valueAt(i, &key);
    std::unique_ptr<ImplWEJobDefaultValue> made(new (std::nothrow) ImplWEJobDefaultValue(this, key));
    if (!made) return jobFail(ctx, kMsgNoMemory, kLineCopyDefaultValue, {"Default Value"});
    copyDefaultValue(*theirs, *made);
    made->job = this;
    values.add(key, std::move(made));
  }

  OwnedEntries<WEResourceImpl> copiedResources;
  for (size_t i = 0; i < source->resources.count(); ++i) {
    KobString key;
    const WEResourceImpl* theirs = *source->resources.valueAt(i, &key);
    std::unique_ptr<WEResourceImpl> made(new (std::nothrow) WEResourceImpl());
    if (!made) return jobFail(ctx, kMsgNoMemory, kLineCopyResource, {"resource"});
    made->copyFrom(*theirs);
    made->job = this;
    copiedResources.add(key, std::move(made));
  }

  // A failed copy of the properties changes nothing, so it comes last of what can fail.
  PropertySet* ours = getPropertySet(ctx);
  PropertySet* theirs = source->getPropertySet(ctx);
  if (!ours || !theirs || !ours->copyFrom(theirs)) {
    return jobFail(ctx, kMsgNoMemory, kLineCopyProperties, {"properties"});
  }

  JobLockGuard lock(this);
  id = source->id;
  nodeCounter = source->nodeCounter;
  errorBehavior = source->errorBehavior;
  mapFailBehavior = source->mapFailBehavior;
  // What this job held goes with the holders.
  std::swap(variableDefinitions, definitions.entries);
  std::swap(defaultValues, values.entries);
  std::swap(resources, copiedResources.entries);
  return true;
}

bool WEJobImpl::mergeFrom(WECallCtx* ctx, WEJobImpl* source) {
  if (!source) {
    if (ctx) ctx->setError(KobString(kTextNoSourceJob));
    return false;
  }
  if (source == this) return true;

  std::vector<std::pair<KobString, std::unique_ptr<WEJobVariableDefinitionImpl>>> copies;
  copies.reserve(source->variableDefinitions.count());
  for (size_t i = 0; i < source->variableDefinitions.count(); ++i) {
    KobString key;
    const WEJobVariableDefinitionImpl* theirs = *source->variableDefinitions.valueAt(i, &key);
    auto made = copyOfDefinition(*theirs, this);
    if (!made) return jobFail(ctx, kMsgNoMemory, kLineMergeDefinition, {"variable"});
    copies.emplace_back(key, std::move(made));
  }

  PropertySet* ours = getPropertySet(ctx);
  PropertySet* theirs = source->getPropertySet(ctx);
  if (!ours || !theirs || !ours->attach(theirs)) {
    return jobFail(ctx, kMsgNoMemory, kLineCopyProperties, {"properties"});
  }

  JobLockGuard lock(this);
  for (auto& [key, made] : copies) {
    // A definition of the name is replaced, so the new one comes last in the order.
    if (WEJobVariableDefinitionImpl* old = variableDefinitions.find(key)) {
      variableDefinitions.erase(key);
      delete old;
    }
    variableDefinitions.set(key, made.get());
    (void)made.release();
  }
  return true;
}
