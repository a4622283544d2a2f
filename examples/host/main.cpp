// Creates an engine, registers the node types of the plugin folder named by the
// configuration key BASE/PLUGIN_PATH, and lists them.
#include <cstdio>

#include <kowf/kowf.hpp>

int main(int argc, char** argv) {
  if (argc > 1) kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(argv[1]));
  WEEngine* engine = createWorkflowEngine(1);
  if (!engine) return 1;
  KobString error;
  if (!engine->registerPlugins(error)) {
    std::fprintf(stderr, "registration failed: %s\n", error.c_str());
    engine->release();
    return 1;
  }
  std::puts("kowf engine ready");
  engine->release();
  return 0;
}
