// The host-reuse marks of all nodes of a job in one pass.
//
// computeLoopFlag answers for one node with walks that may cover the whole graph, so
// marking every node that way is quadratic in a long chain. This pass gives the same
// answers in O(N + E): which nodes lie on a cycle (strongly connected components), and
// the entry node of every node (the one node with a container among those that lead to
// it), from which the climb through the enclosing containers is shared.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

constexpr size_t kNone = SIZE_MAX;

// The nodes that lead to a node (its backward closure), as far as the walks care: none
// of them sits in a container, exactly one does, or several do.
struct EntryState {
  enum Kind : uint8_t { kEmpty, kOne, kMany } kind = kEmpty;
  WEJobNodeImpl* node = nullptr;

  void merge(WEJobNodeImpl* entry) {
    if (kind == kEmpty) {
      kind = kOne;
      node = entry;
    } else if (kind == kOne && node != entry) {
      kind = kMany;
    }
  }
  void merge(const EntryState& other) {
    if (other.kind == kMany) {
      kind = kMany;
    } else if (other.kind == kOne) {
      merge(other.node);
    }
  }
};

class ReusePass {
 public:
  explicit ReusePass(WEJobImpl* job) : job_(job) {
    nodes_.reserve(job->nodes.size() + 1);
    if (job->rootNode) nodes_.push_back(job->rootNode);
    nodes_.insert(nodes_.end(), job->nodes.begin(), job->nodes.end());
    for (size_t i = 0; i < nodes_.size(); ++i) nodes_[i]->passIndex = i;
  }

  // False when the graph reaches a node outside the job: the pass cannot index it.
  bool closed() const {
    for (WEJobNodeImpl* n : nodes_) {
      if (n->container && !inPass(n->container)) return false;
      for (WEJobNodeImpl* p : n->previous) {
        if (!inPass(p)) return false;
      }
      for (const SubnodeLink& link : n->subnodes) {
        if (!inPass(link.node)) return false;
      }
    }
    return true;
  }

  void run() {
    findComponents();
    computeEntries();
    climbState_.assign(nodes_.size(), kUnknown);
    for (WEJobNodeImpl* n : nodes_) {
      if (n == job_->rootNode) continue;
      n->hostReuseMark = flagOf(n) ? 1 : 0;
    }
    if (job_->rootNode) job_->rootNode->hostReuseMark = 0;
  }

 private:
  enum : uint8_t { kUnknown, kClimbing, kNo, kYes };

  bool inPass(const WEJobNodeImpl* n) const { return n->passIndex < nodes_.size() && nodes_[n->passIndex] == n; }
  size_t at(const WEJobNodeImpl* n) const { return n->passIndex; }

  // Tarjan's components, iteratively. Components are numbered in the order they are
  // completed, so every link between two components leads from a higher number to a
  // lower one.
  void findComponents() {
    const size_t count = nodes_.size();
    component_.assign(count, kNone);
    onCycle_.assign(count, false);
    std::vector<size_t> order(count, kNone);
    std::vector<size_t> low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<size_t> stack;
    struct Frame {
      size_t node;
      size_t link;
    };
    std::vector<Frame> calls;
    size_t counter = 0;
    size_t components = 0;
    for (size_t root = 0; root < count; ++root) {
      if (order[root] != kNone) continue;
      calls.push_back({root, 0});
      order[root] = low[root] = counter++;
      stack.push_back(root);
      onStack[root] = true;
      while (!calls.empty()) {
        Frame& top = calls.back();
        const auto& links = nodes_[top.node]->subnodes;
        if (top.link < links.size()) {
          const size_t next = at(links[top.link++].node);
          if (next == top.node) onCycle_[next] = true;
          if (order[next] == kNone) {
            order[next] = low[next] = counter++;
            stack.push_back(next);
            onStack[next] = true;
            calls.push_back({next, 0});
          } else if (onStack[next]) {
            low[top.node] = std::min(low[top.node], order[next]);
          }
          continue;
        }
        const size_t done = top.node;
        calls.pop_back();
        if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[done]);
        if (low[done] != order[done]) continue;
        size_t members = 0;
        size_t member;
        do {
          member = stack.back();
          stack.pop_back();
          onStack[member] = false;
          component_[member] = components;
          ++members;
        } while (member != done);
        members_.emplace_back();
        if (members > 1) cyclicComponents_.push_back(components);
        ++components;
      }
    }
    for (size_t i = 0; i < count; ++i) members_[component_[i]].push_back(i);
    for (size_t c : cyclicComponents_) {
      for (size_t i : members_[c]) onCycle_[i] = true;
    }
  }

  // The entry state of every component, from the ones nothing leads to onwards.
  void computeEntries() {
    entry_.assign(members_.size(), EntryState{});
    for (size_t c = members_.size(); c-- > 0;) {
      EntryState& state = entry_[c];
      for (size_t i : members_[c]) {
        WEJobNodeImpl* n = nodes_[i];
        if (n->container) state.merge(n);
        for (WEJobNodeImpl* p : n->previous) {
          if (component_[at(p)] != c) state.merge(entry_[component_[at(p)]]);
        }
      }
    }
  }

  // What findEntryNodeImpl gives from n on a fresh walk. With one candidate the walk
  // finds that one whatever its order; with several the walk itself decides.
  WEJobNodeImpl* entryOf(WEJobNodeImpl* n) {
    if (n->container) return n;
    const EntryState& state = entry_[component_[at(n)]];
    if (state.kind == EntryState::kEmpty) return nullptr;
    if (state.kind == EntryState::kOne) return state.node;
    job_->clearVisitMarks();
    return n->findEntryNodeImpl();
  }

  // containerInLoop's climb from container c: c or a container above it on a cycle.
  bool climbFrom(WEJobNodeImpl* c) {
    std::vector<size_t> path;
    bool answer = false;
    for (WEJobNodeImpl* x = c;;) {
      const size_t i = at(x);
      if (climbState_[i] == kYes || climbState_[i] == kNo) {
        answer = climbState_[i] == kYes;
        break;
      }
      if (climbState_[i] == kClimbing) break;  // a container inside itself: no
      if (onCycle_[i]) {
        answer = true;
        break;
      }
      climbState_[i] = kClimbing;
      path.push_back(i);
      WEJobNodeImpl* entry = entryOf(x);
      if (!entry) break;
      x = entry->container;
    }
    for (size_t i : path) climbState_[i] = answer ? kYes : kNo;
    return answer;
  }

  bool flagOf(WEJobNodeImpl* n) {
    if (onCycle_[at(n)]) return true;
    WEJobNodeImpl* entry = entryOf(n);
    return entry && climbFrom(entry->container);
  }

  WEJobImpl* job_;
  std::vector<WEJobNodeImpl*> nodes_;         // the root first, then the job's nodes
  std::vector<size_t> component_;             // by node position
  std::vector<bool> onCycle_;                 // by node position
  std::vector<std::vector<size_t>> members_;  // node positions by component
  std::vector<size_t> cyclicComponents_;      // components of more than one node
  std::vector<EntryState> entry_;             // by component
  std::vector<uint8_t> climbState_;           // by node position
};

}  // namespace

void WEJobNodeImpl::computeLoopFlags(WEJobImpl* job) {
  ReusePass pass(job);
  if (pass.closed()) {
    pass.run();
    return;
  }
  for (WEJobNodeImpl* n : job->nodes) n->computeLoopFlag();
  if (job->rootNode) job->rootNode->hostReuseMark = 0;
}
