#pragma once
// State files for the state-file targets: two real ones made once per process by running
// a small job (one cut off while it stands at a breakpoint, with contexts, node values, an
// event and job variables; one whose run finished), and the load of a file as a host loads
// it, optionally running the loaded job on under a deadline.
#include <string>
#include <vector>

namespace fuzz {

// The bytes of the two state files: [0] cut off, [1] finished. Both record the job
// kStateJobId, so a copy must be named kStateJobId + ".wfs".
const std::vector<std::string>& baseStateFiles();
inline constexpr const char* kStateJobId = "state-fuzz";

// Writes bytes to a fresh state file of this process (the previous one and its side files
// removed first) and gives its path.
std::string writeStateFile(const std::string& bytes);

// Loads the job from the state file through the engine. When runOn is set and it loads,
// the job is run on (a loaded snapshot of a cut-off run is cancelled first, as a host
// would), and a run that has not ended after a generous deadline is a finding.
void loadStateFile(const std::string& path, bool runOn);

}  // namespace fuzz
