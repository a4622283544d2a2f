// The state-file load from raw bytes: whatever the file holds, the engine's load of a job
// from it fails cleanly or gives a job.
#include <string>

#include "fuzz_support.h"
#include "state_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::engine();
  const std::string path = fuzz::writeStateFile(std::string(reinterpret_cast<const char*>(data), size));
  fuzz::loadStateFile(path, false);
  return 0;
}
