/* A C host of the engine: compiled as C so that kowf.h stays usable from C. The suite
   calls the function below and checks what it reports. */
#include <kowf/kowf.h>

#include <stdio.h>
#include <string.h>

/* An error record with host fields after the function, as a C host keeps one. */
typedef struct HostErrors {
  ErrorCallbackRecord record;
  int calls;
  char last[512];
} HostErrors;

static void onError(ErrorCallbackRecord* record, const char* text, int length) {
  HostErrors* errors = (HostErrors*)record;
  errors->calls++;
  snprintf(errors->last, sizeof errors->last, "%.*s", length, text);
}

int kowfCHostRun(const char* pluginPath, char* message, int size);

/* Sets the plugin folder, makes an engine and a job, frees both. 0 when every step gave
   what it should; otherwise the step's number, with the last reported text in message. */
int kowfCHostRun(const char* pluginPath, char* message, int size) {
  HostErrors errors;
  char options[600];
  EngineHandle* engine;
  JobHandle* job;
  const char* text = NULL;
  int length = -1;
  int result = 0;

  memset(&errors, 0, sizeof errors);
  errors.record.fn = onError;
  snprintf(options, sizeof options, "BASE/PLUGIN_PATH='%s'", pluginPath);
  if (kowfSetConfigOptions(options) != 0) return 1;

  engine = kowfEngineCreate(0, &errors.record);
  if (!engine) {
    result = 2;
  } else {
    if (engine->functions->engineSetWorkType(engine, 7) != 0) result = 3;
    job = engine->functions->engineCreateJob(engine);
    if (!job) {
      result = 4;
    } else {
      if (job->functions->jobIsConverted(job) != 0) result = 5;
      job->functions->jobSetErrorCallback(job, NULL);
      job->functions->jobFree(job);
    }
    if (result == 0 && engine->functions->engineGetStateFile(engine, 0, &text, &text) != 1) result = 6;
    if (result == 0) {
      /* Either the document with its length, or a failure with nothing and a report. */
      const int calls = errors.calls;
      const int got = engine->functions->engineGetDiscoveryXml(engine, &text, &length);
      if (got == 0 ? length != (int)strlen(text) : got != 1 || length != 0 || errors.calls != calls + 1) result = 7;
    }
    engine->functions->engineFree(engine);
  }
  snprintf(message, (size_t)size, "%s", errors.last);
  return result;
}

int kowfCHostJob(const char* pluginPath, char* message, int size);

/* Drives a job through its table: identity, options, document, a delete that fails and
   reports to the job's record and the engine's. 0 when every step gave what it should;
   otherwise the step's number, with the last reported text in message. */
int kowfCHostJob(const char* pluginPath, char* message, int size) {
  HostErrors engineErrors;
  HostErrors jobErrors;
  char options[600];
  EngineHandle* engine;
  JobHandle* job;
  const JobHandleTable* t;
  const char* text = NULL;
  const char* name = NULL;
  int length = -1;
  int result = 0;

  memset(&engineErrors, 0, sizeof engineErrors);
  memset(&jobErrors, 0, sizeof jobErrors);
  engineErrors.record.fn = onError;
  jobErrors.record.fn = onError;
  snprintf(options, sizeof options, "BASE/PLUGIN_PATH='%s'", pluginPath);
  if (kowfSetConfigOptions(options) != 0) return 1;

  engine = kowfEngineCreate(0, &engineErrors.record);
  if (!engine) return 2;
  job = engine->functions->engineCreateJob(engine);
  if (!job) {
    result = 3;
  } else {
    t = job->functions;
    t->jobSetErrorCallback(job, &jobErrors.record);
    text = t->jobSetId(job, "CJOB");
    if (!text || strcmp(text, "CJOB") != 0 || strcmp(t->jobGetId(job), "CJOB") != 0) result = 4;
    if (result == 0 && (t->jobSetOption(job, "A", "1") != 0 || strcmp(t->jobGetOption(job, "A"), "1") != 0)) result = 5;
    if (result == 0 &&
        (t->jobGetOptionCount(job) < 1 || t->jobGetOptionAt(job, 0, &name, &text) != 0 || strcmp(name, "") == 0))
      result = 6;
    if (result == 0 && (t->jobGetXml(job, &text, &length) != 0 || length != (int)strlen(text))) result = 7;
    if (result == 0 && (t->jobDeleteNode(job, "absent") != 1 || jobErrors.calls != 1 || engineErrors.calls != 1))
      result = 8;
    if (result == 0 && (t->jobSetErrorBehavior(job, 9) != 0 || t->jobGetErrorBehavior(job) != 0)) result = 9;
    t->jobFree(job);
  }
  engine->functions->engineFree(engine);
  snprintf(message, (size_t)size, "%s", jobErrors.last);
  return result;
}

int kowfCHostExecRun(JobHandle* job, CompletionCallbackRecord* done, StateCallbackRecord* states,
                     ErrorCallbackRecord* errors);

/* Starts a run of the job through the execution table, with the host's completion and
   state records; first it sets and reads back run flags and a job variable. 0 when every
   step gave what it should (the run then goes on); otherwise the step's number. */
int kowfCHostExecRun(JobHandle* job, CompletionCallbackRecord* done, StateCallbackRecord* states,
                     ErrorCallbackRecord* errors) {
  ExecHandle* exec = job->functions->jobGetExec(job);
  const ExecHandleTable* t;
  const char* value = NULL;
  int flags = -1;
  int type = -1;
  int failed = 7;
  int keep = 7;

  if (!exec) return 1;
  if (job->functions->jobGetExec(job) != exec) return 2;
  t = exec->functions;
  t->execSetErrorCallback(exec, errors);
  t->execSetStateCallback(exec, states);
  t->execNoOperation(exec);
  if (t->execSetRunFlags(exec, 1 << 30) != 0 || t->execGetRunFlags(exec, &flags) != 0 || flags != 1) return 3;
  if (t->execSetJobInputs(exec, "GREETING='hello world'") != 0 ||
      t->execGetJobVariable(exec, "GREETING", &value, &type, &failed) != 0 || strcmp(value, "hello world") != 0 ||
      type != 0 || failed != 7)
    return 4;
  if (t->execGetKeepWorkTables(exec, &keep) != 0 || (keep != 0 && keep != -1)) return 5;
  if (t->execRun(exec, done) != 0) return 6;
  return 0;
}
