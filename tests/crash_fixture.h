#pragma once
// What the tests that kill a run in a child process share: the child is this program
// started again with a flag, its engine loads the example plugin, and the parent finds the
// state files the child's runs made.
#include <spawn.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <kocore.h>

#include "impl_we_engine.h"

extern char** environ;

// An engine whose plugin folder holds the example plugin (the build's KOWF_EXAMPLE_PLUGINS);
// null when it cannot be made or registered.
inline WEEngineImpl* newExampleEngine() {
  kobGetConfigOptions("")->set("BASE/PLUGIN_PATH", KobString(KOWF_EXAMPLE_PLUGINS));
  WEEngineImpl* engine = WEEngineImpl::create(true);
  if (!engine) return nullptr;
  KobString error;
  if (engine->registerPlugins(error)) return engine;
  std::fprintf(stderr, "plugins: %s\n", error.c_str());
  engine->release();
  return nullptr;
}

// This program started again with args after its own path; the child's pid, -1 when it
// cannot be started.
inline pid_t spawnSelf(std::vector<std::string> args) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The state files of job jobId under folder, one per run folder.
inline std::vector<std::string> stateFilesOf(const std::string& folder, const std::string& jobId) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& run : std::filesystem::directory_iterator(folder, ec)) {
    const std::filesystem::path file = run.path() / (jobId + ".wfs");
    if (std::filesystem::exists(file)) found.push_back(file.string());
  }
  return found;
}
