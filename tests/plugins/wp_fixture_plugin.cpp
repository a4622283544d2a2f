// Node plugins for the registrar's tests, one source built in several variants:
//   FIXTURE_GOOD      two usable types (the first with options) and a third with no objects
//   FIXTURE_VERSION2  a factory that reports version 2
//   FIXTURE_NULL      a factory export that gives null
//   FIXTURE_FORK      one type named like a compiled-in one
//   FIXTURE_NOSYM     no factory export at all
// Besides the factory each variant exports counters the tests read through their own
// handle on the same library.
#include <atomic>

#include <kowf/kowf.hpp>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> factoryCalls{0};
std::atomic<int> liveObjects{0};

class FixtureNode final : public WPNode {
 public:
  FixtureNode() { ++liveObjects; }
  bool init(WPExecNode*) override { return true; }
  int reinit() override { return 0; }
  bool isReusable() override { return false; }
  void release() override {
    --liveObjects;
    delete this;
  }
  void execute() override {}
  WECursor* getStatus(bool) override { return nullptr; }
  void cancel() override {}
  void setObject(const KobString&, void*) override {}

 private:
  ~FixtureNode() = default;
};

class FixtureDiscovery final : public WPDiscovery {
 public:
  FixtureDiscovery() { ++liveObjects; }
  KobString getErrorText() override { return KobString(""); }
  int open(WPDiscoveryNode*, const KobString&, bool* handled) override {
    if (handled) *handled = false;
    return 2;
  }
  void reset() override {}
  bool getRequirements(WPDiscoveryCursor*) override { return true; }
  void setParameter(const KobString&, const KobString&) override {}
  bool fillTable(WPDiscoveryCursor*) override { return true; }
  void release() override {
    --liveObjects;
    delete this;
  }
  void setObject(const KobString&, void*) override {}
  bool isReusable() override { return false; }

 private:
  ~FixtureDiscovery() = default;
};

WPNode* makeNode() { return new FixtureNode(); }
WPDiscovery* makeDiscovery() { return new FixtureDiscovery(); }

struct TypeRow {
  const char* type;
  const char* description;
  WPNodeCreateFn createNode;
  WPDiscoveryCreateFn createDiscovery;
  int flags;
};

#if defined(FIXTURE_GOOD)
constexpr int kVersion = 1;
constexpr TypeRow kTypes[] = {
    {"WPGOOD_EXEC", "Good node", makeNode, makeDiscovery, 0x4},
    {"WPGOOD_NODE", "Good node only", makeNode, nullptr, 0x8},
    {"WPGOOD_NONE", "Good without objects", nullptr, nullptr, 0},
};
#elif defined(FIXTURE_VERSION2)
constexpr int kVersion = 2;
constexpr TypeRow kTypes[] = {{"WPV2_NODE", "Version two", makeNode, makeDiscovery, 0}};
#elif defined(FIXTURE_FORK)
constexpr int kVersion = 1;
constexpr TypeRow kTypes[] = {{"FORK", "Plugin fork", makeNode, makeDiscovery, 0x2}};
#else
constexpr int kVersion = 1;
constexpr TypeRow kTypes[] = {{"WPUNUSED", "", makeNode, makeDiscovery, 0}};
#endif

constexpr int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

class FixtureFactory final : public WPNodeFactory {
 public:
  int getVersion() override { return kVersion; }
  int getNodeCount() override { return kTypeCount; }
  WPNodeCreateFn getNodeCreateFunction(int i) override { return valid(i) ? kTypes[i].createNode : nullptr; }
  WPDiscoveryCreateFn getDiscoveryCreateFunction(int i) override {
    return valid(i) ? kTypes[i].createDiscovery : nullptr;
  }
  KobString getNodeType(int i) override { return KobString(valid(i) ? kTypes[i].type : ""); }
  KobString getNodeDescription(int i) override { return KobString(valid(i) ? kTypes[i].description : ""); }
  int getNodeFlags(int i) override { return valid(i) ? kTypes[i].flags : 0; }
  bool getNodeOption(int i, int k, KobString* name, int* value) override {
    // The first type offers ("a", 1) and ("b", 2).
    if (i != 0 || k < 0 || k > 1) return false;
    *name = KobString(k == 0 ? "a" : "b");
    *value = k + 1;
    return true;
  }
  void release() override { delete this; }

 private:
  static bool valid(int i) { return i >= 0 && i < kTypeCount; }
};

}  // namespace

#if !defined(FIXTURE_NOSYM)
KOWF_PLUGIN_EXPORT WPNodeFactory* node_create_factory11() {
  ++factoryCalls;
#if defined(FIXTURE_NULL)
  return nullptr;
#else
  return new FixtureFactory();
#endif
}
#endif

FIXTURE_EXPORT int wp_fixture_factory_calls() { return factoryCalls.load(); }
FIXTURE_EXPORT int wp_fixture_live_objects() { return liveObjects.load(); }
