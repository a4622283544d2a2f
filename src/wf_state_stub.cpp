// The state file until its database arrives: nothing can create or open one yet
// (WEExecImpl::createStateFileImpl refuses), so no execution holds one and every record
// operation below succeeds without writing.
#include "wf_state.h"

WorkflowState::WorkflowState() = default;
WorkflowState::~WorkflowState() = default;

// No argument is read, so nothing is written through the leading pointer and 0 says nothing about
// the values passed in.
int WorkflowState::putKey(KobString*, const KobString&, const KobString&, int, const KobString&,
                          const KobString&, int, int, bool) {
  return 0;
}

int WorkflowState::setComplete(KobString*, const KobString&, const KobString&, int, bool) { return 0; }

int WorkflowState::addExecPtr(KobString*, const KobString&, const KobString&, int, const KobString&, int,
                              int, int, int) {
  return 0;
}

int WorkflowState::moveExecPtr(KobString*, const KobString&, const KobString&, int, const KobString&, int) {
  return 0;
}

int WorkflowState::deleteExecPtr(KobString*, const KobString&, const KobString&, int) { return 0; }

int WorkflowState::updateExecPtrState(KobString*, const KobString&, const KobString&, int, int, int, int) {
  return 0;
}

int WorkflowState::addEvent(KobString*, const KobString&, const KobString&, int, const KobString&,
                            const KobString&, const KobString&, int64_t) {
  return 0;
}

int WorkflowState::putJobVar(KobString*, const KobString&, const KobString&, const KobString&,
                             const KobString&, int) {
  return 0;
}

// Unlike the operations above, this one returns -1, because there is no record to read. Neither
// the string reference nor the int pointer is written, so a caller must check the result before
// using what it passed in.
int WorkflowState::getJobVar(KobString*, const KobString&, const KobString&, KobString&, int*) {
  return -1;
}

// The returned string is built before the guard releases stateLock, so the caller gets its own
// value and needs no lock to read it.
KobString WorkflowState::getPath() const {
  std::lock_guard<std::mutex> lock(stateLock);
  return path;
}

KobString WorkflowState::getStateId() const {
  std::lock_guard<std::mutex> lock(stateLock);
  return stateId;
}

// None of the operations above sets lastError, so even the -1 from getJobVar leaves this text as
// it was.
KobString WorkflowState::getErrorText() const {
  std::lock_guard<std::mutex> lock(stateLock);
  return lastError;
}
