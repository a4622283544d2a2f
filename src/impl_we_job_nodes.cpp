// The job's nodes: naming, creation, lookup, and the host-reuse marks before a run.
#include <new>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "vector_room.h"

namespace {

constexpr int kLineNodeAt = 1227;
constexpr int kLineFindNode = 1239;
constexpr int kLineNodeExists = 1262;
constexpr int kLineNodeMemory = 1270;

}  // namespace

WEJobNodeImpl* WEJobImpl::makeRootNode() {
  return new (std::nothrow) WEJobNodeImpl(this, KobString(kRootNodeType), KobString(kRootNodeName));
}

KobString WEJobImpl::makeUniqueNodeName(const KobString& base) {
  for (;;) {
    KobString name = base;
    name += "_";
    name += std::to_string(nodeCounter);
    // A document may set the counter to the largest int: it wraps instead of overflowing.
    nodeCounter = static_cast<int>(static_cast<unsigned>(nodeCounter) + 1u);
    if (nodeIndex.find(name) == nodeIndex.end()) return name;
  }
}

WEJobNodeImpl* WEJobImpl::createNode(WECallCtx* ctx, const KobString& type, const KobString& name) {
  const KobString nodeName = name.isNull() ? makeUniqueNodeName(type) : name;
  if (nodeIndex.find(nodeName) != nodeIndex.end()) {
    jobFail(ctx, kMsgNodeExists, kLineNodeExists, {nodeName});
    return nullptr;
  }
  // Room first, so that a node once made is always entered in both.
  roomForOne(nodes);
  auto* node = new (std::nothrow) WEJobNodeImpl(this, type, nodeName);
  if (!node) {
    jobFail(ctx, kMsgNoMemory, kLineNodeMemory, {"node"});
    return nullptr;
  }
  try {
    nodeIndex.emplace(nodeName, node);
  } catch (...) {
    delete node;
    throw;
  }
  nodes.push_back(node);
  return node;
}

WEJobNodeImpl* WEJobImpl::findNode(WECallCtx* ctx, const KobString& name) {
  auto it = nodeIndex.find(name);
  if (it != nodeIndex.end()) return it->second;
  jobFail(ctx, kMsgNoNode, kLineFindNode);
  return nullptr;
}

WEJobNodeImpl* WEJobImpl::nodeAt(WECallCtx* ctx, int index) {
  if (index >= 0 && static_cast<size_t>(index) < nodes.size()) return nodes[static_cast<size_t>(index)];
  jobFail(ctx, kMsgNoNode, kLineNodeAt);
  return nullptr;
}

WEJobNode* WEJobImpl::getNode(WECallCtx* ctx, const KobString& name) {
  JobLockGuard lock(this);
  return findNode(ctx, name);
}

WEJobNode* WEJobImpl::getNodeAt(WECallCtx* ctx, int index) {
  JobLockGuard lock(this);
  return nodeAt(ctx, index);
}

WEJobNode* WEJobImpl::addNode(WECallCtx* ctx, const KobString& type, const KobString& name) {
  return jobSlot(ctx, static_cast<WEJobNode*>(nullptr), [&]() -> WEJobNode* {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return nullptr;
    return createNode(ctx, type, name);
  });
}

void WEJobImpl::markHostReuse(bool keepNodeObjects) {
  if (keepNodeObjects) {
    rootNode->hostReuseMark = 1;
    for (WEJobNodeImpl* node : nodes) node->hostReuseMark = 1;
    return;
  }
  // One pass over the graph for all nodes; the root's mark is 0.
  WEJobNodeImpl::computeLoopFlags(this);
}
