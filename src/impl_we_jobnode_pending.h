#pragma once
// The texts of the job-node operations whose parts are not in the library yet. Each such
// operation fails cleanly with one of these after the admission (job lock or busy token)
// it will have; a text goes away with the part that replaces its operation.
namespace jobnode_pending {

inline constexpr const char* kDiscovery = "node discovery is not available in this build yet";
inline constexpr const char* kExecution = "job execution is not available in this build yet";

}  // namespace jobnode_pending
