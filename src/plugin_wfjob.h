#pragma once
// What the sub-job node "JOB" (plugin_wfjob.cpp) and its discovery object
// (plugin_wfjob_discovery.cpp) share, and the test access to the node's steps.

namespace wfjob {

inline constexpr const char* kCatalog = "Process Flow";
inline constexpr int kMsgNoJobFile = 443;  // the sub-job's file name is null
inline constexpr const char* kInputFileName = "FILENAME";
inline constexpr const char* kJobInputRepository = "REPOSITORY";
inline constexpr const char* kJobInputJobPath = "JOBPATH";
inline constexpr const char* kEngineObject = "__WE_ENGINE__";
inline constexpr const char* kJobObject = "__WE_JOB__";
// Variable-definition scopes: what the node hands in, and what it takes back.
inline constexpr int kScopeInput = 1;
inline constexpr int kScopeOutput = 2;
inline constexpr int kScopeMetric = 3;

// Test access: when set, asked before each numbered step of the node's execute (and 18
// for its completion); false fails that step as its own call would, with kTextInjected.
extern bool (*stepHook)(int step);
inline constexpr const char* kTextInjected = "injected failure of a sub-job step";

}  // namespace wfjob
