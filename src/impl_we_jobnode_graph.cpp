// The job graph: links, containment, their rules, and the walks over them.
//
// Every walk is iterative (a chain of any length is fine) and marks what it enters with
// the current generation of the job's visit or reach walks, so that starting a walk costs
// nothing per node and each walk is O(N + E).
#include <algorithm>
#include <atomic>
#include <climits>
#include <unordered_set>

#include <kocore/kob_assert.h>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "vector_room.h"

namespace {

constexpr const char* kSource = "impl_we_jobnode";

constexpr int kLineSubnodeAt = 991;
constexpr int kLineSetSubnodeSlot = 1005;
constexpr int kLineClearSubnode = 1046;
constexpr int kLineLinkFromRoot = 1059;
constexpr int kLineLinkExists = 1068;
constexpr int kLineGroupsLink = 1115;
constexpr int kLineRemovePrevious = 1314;
constexpr int kLinePreviousAt = 1331;
constexpr int kLineChildAt = 1349;
constexpr int kLineAlreadyChild = 1402;
constexpr int kLineNotContainer = 1436;
constexpr int kLineHasContainer = 1444;
constexpr int kLineLoopFull = 1452;
constexpr int kLineGroupsChild = 1466;
constexpr int kLineNestingLoop = 877;
constexpr int kLineNestingReach = 884;

constexpr const char* kTextRemovePrevious = "failed to remove previous node";
constexpr const char* kTextClearSubnode = "failed to clear subnode";
constexpr const char* kTextNoSlotLeft = "no output slot is left after the highest one in use";
constexpr const char* kTextHoldsItself = "a container cannot hold itself or a container around it";

bool writeCount(int* out, size_t count) {
  if (out) *out = static_cast<int>(count);
  return true;
}

bool inRange(int index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

// The node at index of one of a node's lists; null with message kMsgRange outside it.
WEJobNodeImpl* nodeAt(WECallCtx* ctx, const std::vector<WEJobNodeImpl*>& list, int index, int line) {
  if (!inRange(index, list.size())) {
    nodeFail(ctx, WEJobNodeImpl::kMsgRange, line);
    return nullptr;
  }
  return list[static_cast<size_t>(index)];
}

// Which marks a walk uses: the job's (generations of the job) or one of the two probe
// slots (a process-wide generation per probe walk).
class Marks {
 public:
  static Marks ofJob() { return Marks(-1, 0); }
  static Marks probe(int slot) { return Marks(slot, ++probeGeneration); }

  bool visited(const WEJobNodeImpl* n) const {
    return slot_ < 0 ? n->isVisited() : n->probeVisit[slot_] == generation_;
  }
  void markVisited(WEJobNodeImpl* n) const {
    if (slot_ < 0) {
      n->markVisited();
    } else {
      n->probeVisit[slot_] = generation_;
    }
  }
  bool reached(const WEJobNodeImpl* n) const {
    return slot_ < 0 ? n->isReached() : n->probeReach[slot_] == generation_;
  }
  void markReached(WEJobNodeImpl* n) const {
    if (slot_ < 0) {
      n->markReached();
    } else {
      n->probeReach[slot_] = generation_;
    }
  }

 private:
  Marks(int slot, uint64_t generation) : slot_(slot), generation_(generation) {}

  static std::atomic<uint64_t> probeGeneration;

  int slot_;
  uint64_t generation_;
};

std::atomic<uint64_t> Marks::probeGeneration{0};

struct Frame {
  WEJobNodeImpl* node;
  size_t index;
};

// What the step-by-step walks share: a depth-first stack, how a walk ends and running
// one to its end. Walk gives `bool start(WEJobNodeImpl*)` and `bool step()`, each true
// once the walk is over.
template <typename Walk>
class StepWalk {
 public:
  WEJobNodeImpl* run(WEJobNodeImpl* n) {
    Walk& walk = static_cast<Walk&>(*this);
    if (!walk.start(n)) {
      while (!walk.step()) {
      }
    }
    return result_;
  }

  WEJobNodeImpl* result() const { return result_; }

 protected:
  bool finish(WEJobNodeImpl* found) {
    result_ = found;
    stack_.clear();
    return true;
  }

  std::vector<Frame> stack_;

 private:
  WEJobNodeImpl* result_ = nullptr;
};

// findEntryNodeImpl, one step at a time: back along the previous lists (visit mark) to
// the first node, in depth-first order, that sits in a container.
class EntryWalk : public StepWalk<EntryWalk> {
 public:
  explicit EntryWalk(const Marks& marks) : marks_(marks) {}

  // True when the walk is over at once.
  bool start(WEJobNodeImpl* n) {
    stack_.clear();
    if (marks_.visited(n)) return finish(nullptr);
    marks_.markVisited(n);
    if (n->container) return finish(n);
    stack_.push_back({n, 0});
    return false;
  }

  // True when the walk is over.
  bool step() {
    Frame& top = stack_.back();
    if (top.index >= top.node->previous.size()) {
      stack_.pop_back();
      return stack_.empty() ? finish(nullptr) : false;
    }
    WEJobNodeImpl* p = top.node->previous[top.index++];
    if (marks_.visited(p)) return false;
    marks_.markVisited(p);
    if (p->container) return finish(p);
    stack_.push_back({p, 0});
    return false;
  }

 private:
  Marks marks_;
};

// findGroupEntryImpl, one step at a time: forward along the links (reach mark), asking
// each node entered for its entry node (visit mark, not restarted between nodes).
class GroupWalk : public StepWalk<GroupWalk> {
 public:
  explicit GroupWalk(const Marks& marks) : marks_(marks), inner_(marks) {}

  bool start(WEJobNodeImpl* n) {
    stack_.clear();
    if (marks_.reached(n)) return finish(nullptr);
    marks_.markReached(n);
    return enter(n);
  }

  bool step() {
    if (innerActive_) return inner_.step() ? afterInner() : false;
    Frame& top = stack_.back();
    if (top.index >= top.node->subnodes.size()) {
      stack_.pop_back();
      return stack_.empty() ? finish(nullptr) : false;
    }
    WEJobNodeImpl* next = top.node->subnodes[top.index++].node;
    if (marks_.reached(next)) return false;
    marks_.markReached(next);
    return enter(next);
  }

 private:
  bool enter(WEJobNodeImpl* n) {
    pending_ = n;
    if (inner_.start(n)) return afterInner();
    innerActive_ = true;
    return false;
  }

  bool afterInner() {
    innerActive_ = false;
    if (inner_.result()) return finish(inner_.result());
    stack_.push_back({pending_, 0});
    return false;
  }

  Marks marks_;
  EntryWalk inner_;
  WEJobNodeImpl* pending_ = nullptr;
  bool innerActive_ = false;
};

}  // namespace

// ---- Marks

bool WEJobNodeImpl::isVisited() const { return visitMark == job->visitGeneration; }
void WEJobNodeImpl::markVisited() { visitMark = job->visitGeneration; }
bool WEJobNodeImpl::isReached() const { return reachMark == job->reachGeneration; }
void WEJobNodeImpl::markReached() { reachMark = job->reachGeneration; }

// ---- Walks

WEJobNodeImpl* WEJobNodeImpl::findEntryNodeImpl() { return EntryWalk(Marks::ofJob()).run(this); }

WEJobNodeImpl* WEJobNodeImpl::findGroupEntryImpl() { return GroupWalk(Marks::ofJob()).run(this); }

int WEJobNodeImpl::searchGraph(WEJobNodeImpl* target, int mode, bool viaLink) {
  struct SearchFrame {
    WEJobNodeImpl* node;
    int mode;
    bool viaLink;
    int phase;  // 0 container, 1 children, 2 previous, 3 links
    size_t index;
  };
  std::vector<SearchFrame> stack;
  // The first way to the target found in this order decides the answer.
  auto enter = [&](WEJobNodeImpl* n, int nodeMode, bool nodeViaLink) -> int {
    if (n == target) return nodeMode;
    if (n->isVisited()) return 0;
    n->markVisited();
    stack.push_back({n, nodeMode, nodeViaLink, 0, 0});
    return 0;
  };
  if (int found = enter(this, mode, viaLink)) return found;
  while (!stack.empty()) {
    SearchFrame& top = stack.back();
    WEJobNodeImpl* const n = top.node;
    WEJobNodeImpl* next = nullptr;
    int nextMode = top.mode;
    bool nextViaLink = true;
    switch (top.phase) {
      case 0:
        top.phase = 1;
        if (n->container) {
          next = n->container;
          nextViaLink = false;
        }
        break;
      case 1:
        if (top.index < n->children.size()) {
          next = n->children[top.index++];
          nextMode = (!n->isForkLoop() && top.viaLink && top.mode == 1) ? 1 : 2;
        } else {
          top.phase = 2;
          top.index = 0;
        }
        break;
      case 2:
        if (top.index < n->previous.size()) {
          next = n->previous[top.index++];
        } else {
          top.phase = 3;
          top.index = 0;
        }
        break;
      default:
        if (top.index < n->subnodes.size()) {
          next = n->subnodes[top.index++].node;
        } else {
          stack.pop_back();
        }
        break;
    }
    if (next) {
      if (int found = enter(next, nextMode, nextViaLink)) return found;
    }
  }
  return 0;
}

bool WEJobNodeImpl::reachesNode(WEJobNodeImpl* target) {
  if (this == target) return true;
  if (isReached()) return false;
  markReached();
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.index >= top.node->subnodes.size()) {
      stack.pop_back();
      continue;
    }
    WEJobNodeImpl* next = top.node->subnodes[top.index++].node;
    if (next == target) return true;
    if (next->isReached()) continue;
    next->markReached();
    stack.push_back({next, 0});
  }
  return false;
}

bool WEJobNodeImpl::containerInLoop() {
  // A container that holds itself, directly or through groups, would make the climb
  // endless; such a climb ends as "not in a loop" when it comes round.
  std::unordered_set<WEJobNodeImpl*> climbed;
  WEJobNodeImpl* n = this;
  for (;;) {
    job->clearVisitMarks();
    job->clearReachMarks();
    WEJobNodeImpl* entry = n->findEntryNodeImpl();
    if (!entry) return false;
    WEJobNodeImpl* c = entry->container;
    if (!climbed.insert(c).second) return false;
    c->markReached();
    for (const SubnodeLink& link : c->subnodes) {
      if (link.node->reachesNode(c)) return true;
    }
    n = c;
  }
}

void WEJobNodeImpl::computeLoopFlag() {
  hostReuseMark = 0;
  job->clearReachMarks();
  markReached();
  for (const SubnodeLink& link : subnodes) {
    if (link.node->reachesNode(this)) {
      hostReuseMark = 1;
      return;
    }
  }
  if (containerInLoop()) hostReuseMark = 1;
}

// ---- Slots: reading the graph

bool WEJobNodeImpl::isTopLevel() {
  JobLockGuard lock(job);
  return container && container == job->rootNode;
}

WEJobNode* WEJobNodeImpl::getParent(WECallCtx* /*ctx*/) {
  JobLockGuard lock(job);
  return container;
}

WEJobNode* WEJobNodeImpl::findEntryNode(WECallCtx* /*ctx*/) {
  JobLockGuard lock(job);
  job->clearVisitMarks();
  return findEntryNodeImpl();
}

bool WEJobNodeImpl::findGroupEntry(WECallCtx* /*ctx*/, WEJobNode** out) {
  JobLockGuard lock(job);
  WEJobNodeImpl* entry = this;
  if (!container) {
    job->clearVisitMarks();
    job->clearReachMarks();
    entry = findGroupEntryImpl();
  }
  if (out) *out = entry;
  return true;
}

bool WEJobNodeImpl::getPreviousCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  return writeCount(out, previous.size());
}

WEJobNode* WEJobNodeImpl::getPreviousAt(WECallCtx* ctx, int index) {
  JobLockGuard lock(job);
  return nodeAt(ctx, previous, index, kLinePreviousAt);
}

bool WEJobNodeImpl::getSubnodeCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  return writeCount(out, subnodes.size());
}

WEJobNode* WEJobNodeImpl::getSubnodeAt(WECallCtx* ctx, int index, int* slot) {
  JobLockGuard lock(job);
  if (!inRange(index, subnodes.size())) {
    nodeFail(ctx, kMsgRange, kLineSubnodeAt);
    return nullptr;
  }
  const SubnodeLink& link = subnodes[static_cast<size_t>(index)];
  if (slot) *slot = link.slot;
  return link.node;
}

bool WEJobNodeImpl::getChildCount(WECallCtx* /*ctx*/, int* out) {
  JobLockGuard lock(job);
  return writeCount(out, children.size());
}

WEJobNode* WEJobNodeImpl::getChildAt(WECallCtx* ctx, int index) {
  JobLockGuard lock(job);
  return nodeAt(ctx, children, index, kLineChildAt);
}

// ---- Rules

bool WEJobNodeImpl::checkLinkableNoLock(WECallCtx* ctx, WEJobNodeImpl* other) {
  // The answer is yes as soon as one side has no entry node on a fresh walk: the second
  // walk of the rule, which runs on the marks the first one left, can only find less.
  // Two side walks run step by step in turn, so that linking a new node to a long group
  // (or a long group to a new node) costs as little as the short side; only when both
  // find an entry node do the rule's own walks run.
  GroupWalk mine(Marks::probe(0));
  GroupWalk theirs(Marks::probe(1));
  bool mineDone = mine.start(this);
  bool theirsDone = theirs.start(other);
  for (;;) {
    if (mineDone && !mine.result()) return true;
    if (theirsDone && !theirs.result()) return true;
    if (mineDone && theirsDone) break;
    if (!mineDone) mineDone = mine.step();
    if (!theirsDone) theirsDone = theirs.step();
  }
  job->clearVisitMarks();
  job->clearReachMarks();
  WEJobNodeImpl* a = findGroupEntryImpl();
  WEJobNodeImpl* b = other->findGroupEntryImpl();
  if (!a || !b || a == b) return true;
  return nodeFail(ctx, kMsgGroups, kLineGroupsLink);
}

bool WEJobNodeImpl::checkLinkable(WECallCtx* ctx, WEJobNode* other) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    WEJobNodeImpl* node = ownNode(ctx, other);
    return node && checkLinkableNoLock(ctx, node);
  });
}

bool WEJobNodeImpl::canAddChildNoLock(WECallCtx* ctx, WEJobNodeImpl* other) {
  if (!isContainerType()) return nodeFail(ctx, kMsgNotContainer, kLineNotContainer);
  if (other->container) return nodeFail(ctx, kMsgInContainer, kLineHasContainer);
  if (isForkLoop() && !children.empty()) return nodeFail(ctx, kMsgLoopFull, kLineLoopFull);
  job->clearVisitMarks();
  job->clearReachMarks();
  if (other->findGroupEntryImpl()) return nodeFail(ctx, kMsgGroups, kLineGroupsChild);
  // Not among the rules as written: a container inside itself makes every climb from
  // its children endless.
  size_t steps = 0;
  for (WEJobNodeImpl* up = this; up && steps <= job->nodes.size() + 1; up = up->container, ++steps) {
    if (up == other) {
      if (ctx) ctx->setError(KobString(kTextHoldsItself));
      return false;
    }
  }
  return true;
}

bool WEJobNodeImpl::canAddChild(WECallCtx* ctx, WEJobNode* other) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(job);
    WEJobNodeImpl* node = ownNode(ctx, other);
    return node && canAddChildNoLock(ctx, node);
  });
}

bool WEJobNodeImpl::checkNesting(WECallCtx* ctx, WEJobNode* other) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    if (!other) return true;
    WEJobNodeImpl* target = ownNode(ctx, other);
    return target && checkNestingNoLock(ctx, target);
  });
}

bool WEJobNodeImpl::checkNestingNoLock(WECallCtx* ctx, WEJobNodeImpl* target) {
  job->clearVisitMarks();
  job->clearReachMarks();
  const int way = searchGraph(target, 1, true);
  if (way == 2) return nodeFail(ctx, kMsgNesting, kLineNestingReach);
  if (way == 1) return true;
  // Not reached: target must not sit, at any depth, inside a "FORKLOOP".
  std::unordered_set<WEJobNodeImpl*> climbed;
  WEJobNodeImpl* n = target;
  for (;;) {
    if (!n->container) {
      job->clearVisitMarks();
      job->clearReachMarks();
      n = n->findGroupEntryImpl();
      if (!n) return true;
    }
    WEJobNodeImpl* c = n->container;
    if (c->isForkLoop()) return nodeFail(ctx, kMsgNesting, kLineNestingLoop);
    // A container inside itself: the climb has seen everything above.
    if (!climbed.insert(c).second) return true;
    n = c;
  }
}

// ---- Links

int WEJobNodeImpl::appendLink(WEJobNodeImpl* other) {
  int highest = -1;
  for (const SubnodeLink& link : subnodes) highest = std::max(highest, link.slot);
  // Room on both sides first, so that a link is always made both ways or not at all.
  roomForOne(subnodes);
  roomForOne(other->previous);
  subnodes.push_back({other, highest + 1});
  other->previous.push_back(this);
  return static_cast<int>(subnodes.size()) - 1;
}

bool WEJobNodeImpl::addSubnode(WECallCtx* ctx, WEJobNode* other, int* index) {
  if (index) *index = -1;
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = ownNode(ctx, other);
    if (!node) return false;
    if (this == job->rootNode) return nodeFail(ctx, kMsgLinkFromRoot, kLineLinkFromRoot);
    int highest = -1;
    for (const SubnodeLink& link : subnodes) {
      if (link.node == node) return nodeFail(ctx, kMsgLinkExists, kLineLinkExists);
      highest = std::max(highest, link.slot);
    }
    if (highest == INT_MAX) {
      if (ctx) ctx->setError(KobString(kTextNoSlotLeft));
      return false;
    }
    if (!checkLinkableNoLock(ctx, node)) return false;
    const int position = appendLink(node);
    if (index) *index = position;
    return true;
  });
}

bool WEJobNodeImpl::setSubnodeSlot(WECallCtx* ctx, int index, int slot) {
  JobEditGuard edit(job, ctx);
  if (!edit.ok()) return false;
  if (!inRange(index, subnodes.size())) return nodeFail(ctx, kMsgRange, kLineSetSubnodeSlot);
  subnodes[static_cast<size_t>(index)].slot = slot;
  return true;
}

bool WEJobNodeImpl::unlinkSubnode(WEJobNodeImpl* other) {
  auto& theirs = other->previous;
  auto back = std::find(theirs.begin(), theirs.end(), this);
  if (back != theirs.end()) {
    theirs.erase(back);
  } else {
    kobAssertFailure(kTextRemovePrevious, kSource, kLineRemovePrevious);
  }
  auto link = std::find_if(subnodes.begin(), subnodes.end(), [&](const SubnodeLink& l) { return l.node == other; });
  if (link == subnodes.end()) {
    kobAssertFailure(kTextClearSubnode, kSource, kLineClearSubnode);
    return false;
  }
  subnodes.erase(link);
  return true;
}

bool WEJobNodeImpl::removeSubnodeNoLock(WECallCtx* ctx, WEJobNodeImpl* other, int* count) {
  if (!unlinkSubnode(other)) {
    if (ctx) ctx->setError(KobString(kTextClearSubnode));
    return false;
  }
  return writeCount(count, subnodes.size());
}

bool WEJobNodeImpl::removeSubnode(WECallCtx* ctx, WEJobNode* other, int* count) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = ownNode(ctx, other);
    return node && removeSubnodeNoLock(ctx, node, count);
  });
}

bool WEJobNodeImpl::removeSubnodeAt(WECallCtx* ctx, int index, int* count) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    if (!inRange(index, subnodes.size())) return nodeFail(ctx, kMsgRange, kLineSubnodeAt);
    return removeSubnodeNoLock(ctx, subnodes[static_cast<size_t>(index)].node, count);
  });
}

// ---- Containment

void WEJobNodeImpl::attachChild(WEJobNodeImpl* other) {
  children.push_back(other);
  other->container = this;
}

void WEJobNodeImpl::detachChild(WEJobNodeImpl* other) {
  // Only a child of this container: clearing the container of a node held elsewhere
  // would leave it in that container's children with no way back.
  if (other->container != this) return;
  other->container = nullptr;
  auto it = std::find(children.begin(), children.end(), other);
  if (it != children.end()) children.erase(it);
}

bool WEJobNodeImpl::addChild(WECallCtx* ctx, WEJobNode* other, int* index) {
  if (index) *index = -1;
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = ownNode(ctx, other);
    if (!node) return false;
    // The container link says it in constant time: n is a child here exactly when its
    // container is this node.
    if (node->container == this) return nodeFail(ctx, kMsgInContainer, kLineAlreadyChild);
    if (!canAddChildNoLock(ctx, node)) return false;
    attachChild(node);
    if (index) *index = static_cast<int>(children.size()) - 1;
    return true;
  });
}

bool WEJobNodeImpl::removeChildNoLock(WEJobNodeImpl* other, int* count) {
  detachChild(other);
  return writeCount(count, children.size());
}

bool WEJobNodeImpl::removeChild(WECallCtx* ctx, WEJobNode* other, int* count) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    WEJobNodeImpl* node = ownNode(ctx, other);
    return node && removeChildNoLock(node, count);
  });
}

bool WEJobNodeImpl::removeChildAt(WECallCtx* ctx, int index, int* count) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(job, ctx);
    if (!edit.ok()) return false;
    if (!inRange(index, children.size())) return nodeFail(ctx, kMsgRange, kLineChildAt);
    return removeChildNoLock(children[static_cast<size_t>(index)], count);
  });
}
