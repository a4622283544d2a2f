#pragma once
// The developer self-test: exercises the library without a job document and writes what
// it sees to the log category "KO.WorkFlow.Test".
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// The slot order is the binary contract with hosts: never reorder, add new operations last.
class KO_API WETest {
 public:
  // The text of the last failure ("" when none).
  virtual KobString getErrorText() = 0;
  virtual void release() = 0;
  // Registers the plugins of BASE/PLUGIN_PATH into a registrar of its own and runs two
  // execution nodes of a trivial node type on a node launcher with two threads, in a
  // scratch engine, job and execution. False when registration or the launcher fails, or
  // when a node fails; getErrorText then says why.
  virtual bool runEngineTest() = 0;
  // Exercises the keyed containers and the default-value table; always true.
  virtual bool runContainerTest() = 0;

 protected:
  ~WETest() = default;
};

extern "C" {
// A new self-test object, or null when out of memory. The caller releases it.
KO_API WETest* createWorkflowTest();
}
