// Life cycle of a state file: schema, create, open, clone, remove and listing.
// (Skeleton: every operation refuses until the bodies land.)
#include "wf_state.h"

namespace {
const char* const kNotYet = "state files are not available in this build yet";
}

WorkflowState::WorkflowState() = default;
WorkflowState::~WorkflowState() {
  if (lock) koLockDestroy(lock);
}

int WorkflowState::open(KobString* error, const KobString&, const KobString*) {
  if (error) *error = KobString(kNotYet);
  return 1;
}

int WorkflowState::create(const KobString&, const KobString&, const KobString&, const KobString&, int,
                          const KobString&, bool, KobString* error) {
  if (error) *error = KobString(kNotYet);
  return 1;
}

WorkflowState* WorkflowState::cloneState(const KobString&, const KobString&, const KobString&, int,
                                         const KobString&, KobString* error) {
  if (error) *error = KobString(kNotYet);
  return nullptr;
}

int WorkflowState::remove(KobString* error) {
  if (error) *error = KobString(kNotYet);
  return 1;
}

KobString WorkflowState::getStateId() const { return stateId; }
KobString WorkflowState::getRepository() const { return repository; }
KobString WorkflowState::getPath() const { return path; }
KobString WorkflowState::getJobId() const { return jobId; }
int WorkflowState::getMode() const { return mode; }
KobString WorkflowState::getErrorText() const { return lastError; }

void WorkflowState::suspendRecording() { ++suspendCount; }
void WorkflowState::resumeRecording() {
  if (suspendCount > 0) --suspendCount;
}
bool WorkflowState::isRecordingSuspended() const { return suspendCount > 0; }

WorkflowState::Batch::Batch(WorkflowState* state) : state_(state) {}
WorkflowState::Batch::~Batch() = default;

bool WorkflowState::createTables() { return false; }
bool WorkflowState::prepareStatements() { return false; }
void WorkflowState::releaseStatements() {}
int WorkflowState::selectPrivRow(const KobString&, SqliteResultSet**) { return 1; }
void WorkflowState::deleteWorkTables() {}
bool WorkflowState::makeLock(KobString*) { return false; }
int WorkflowState::failStatement(SqliteStatement*) { return 1; }
int WorkflowState::failResult(SqliteResultSet*) { return 1; }
int WorkflowState::failDatabase() { return 1; }

void deleteWorkflowState(WorkflowState* state) { delete state; }

int findStateFiles(const KobString&, const KobString&, std::vector<KobString>&, std::vector<int64_t>&,
                   KobString* error) {
  if (error) *error = KobString(kNotYet);
  return 1;
}

bool copyWorkTableValue(KoWorkTableManager*, const KobString&, KoWorkTableManager*, KobString&,
                        KobString* error) {
  if (error) *error = KobString(kNotYet);
  return false;
}

bool isSafePathComponent(const KobString&) { return false; }
