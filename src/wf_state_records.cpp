// The rows a run writes into its state file and the readers a restore needs.
// (Skeleton: nothing is written until the bodies land; no state file can be made yet.)
#include "wf_state.h"

int WorkflowState::putKey(KobString*, const KobString&, const KobString&, int, const KobString&,
                          const KobString&, int, int, bool) { return 0; }
int WorkflowState::setComplete(KobString*, const KobString&, const KobString&, int, bool) { return 0; }
int WorkflowState::addExecPtr(KobString*, const KobString&, const KobString&, int, const KobString&, int, int,
                              int, int) { return 0; }
int WorkflowState::moveExecPtr(KobString*, const KobString&, const KobString&, int, const KobString&, int) {
  return 0;
}
int WorkflowState::deleteExecPtr(KobString*, const KobString&, const KobString&, int) { return 0; }
int WorkflowState::updateExecPtrState(KobString*, const KobString&, const KobString&, int, int, int, int) {
  return 0;
}
int WorkflowState::addEvent(KobString*, const KobString&, const KobString&, int, const KobString&,
                            const KobString&, const KobString&, int64_t) { return 0; }
int WorkflowState::putJobVar(KobString*, const KobString&, const KobString&, const KobString&,
                             const KobString&, int) { return 0; }
int WorkflowState::getJobVar(KobString*, const KobString&, const KobString&, KobString&, int*) { return -1; }
int WorkflowState::loadJobVars(KobString*, const KobString&, std::vector<StateJobVarRow>&) { return 1; }

int WorkflowState::getMaxStartedInstance(const KobString&, const KobString&, int& instance) {
  instance = 0;
  return 1;
}
int WorkflowState::loadNodeKeys(const KobString&, const KobString&, int, std::vector<StateKeyRow>&, int&) {
  return 1;
}
int WorkflowState::findLatestStamp(const KobString&, const KobString&, int, int*, int64_t*, int*) { return 1; }
int WorkflowState::loadExecPtrs(const KobString&, std::vector<StateExecPtrRow>&) { return 1; }
int WorkflowState::loadEvents(const KobString&, std::vector<StateEventRow>&) { return 1; }
int WorkflowState::readJobVar(const KobString&, const KobString&, KobString&, int*) { return 1; }
int WorkflowState::readJobVars(const KobString&, std::vector<StateJobVarRow>&) { return 1; }

int WorkflowState::writeKey(const KobString&, const KobString&, int, const KobString&, const KobString&, int,
                            int, int) { return 1; }
int WorkflowState::writeCompletionStamp(const KobString&, const KobString&, int, bool) { return 1; }
int WorkflowState::writeExecPtr(const KobString&, const KobString&, int, const KobString&, int, int, int, int) {
  return 1;
}
int WorkflowState::writeMoveExecPtr(const KobString&, const KobString&, int, const KobString&, int) { return 1; }
int WorkflowState::writeDeleteExecPtr(const KobString&, const KobString&, int) { return 1; }
int WorkflowState::writeExecPtrState(const KobString&, const KobString&, int, int, int, int) { return 1; }
int WorkflowState::writeEvent(const KobString&, const KobString&, int, const KobString&, const KobString&,
                              const KobString&, int64_t) { return 1; }
int WorkflowState::writeJobVar(const KobString&, const KobString&, const KobString&, const KobString&, int) {
  return 1;
}
int WorkflowState::findKey(const KobString&, const KobString&, int, const KobString&, int, KobString*, int*,
                           int64_t*) { return 1; }
int WorkflowState::findStampRow(const KobString&, const KobString&, int, int, int64_t&) { return 1; }
int WorkflowState::storeJobFile(const KobString&, const KobString&, int64_t&) { return 1; }
int WorkflowState::loadJobFile(int64_t, KobString&) { return 1; }
