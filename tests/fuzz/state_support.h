#pragma once
// State files for the state-file targets: real ones made once per process by running small
// jobs (cut off while they stand at a breakpoint, with contexts, node values, an event and
// job variables, or finished), and the load of a file as a host loads it, optionally
// running the loaded job on under a deadline.
#include <string>
#include <vector>

namespace fuzz {

// The bytes of the base state files: [0] cut off inside a FORK, [1] finished, [2] cut off
// in the three branches of a FORKLOOP. All record the job kStateJobId.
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
