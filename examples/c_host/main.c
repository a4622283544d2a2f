/* A host written in C: builds a small job node by node, saves it, loads it back, runs it,
   prints what it hears and the job variables, and frees everything.

       kowf_c_host PLUGIN_FOLDER [JOB_FILE]

   The job: START sets COUNT to 10, ADD adds what START gave (by a mapping) to COUNT again,
   so the run ends with COUNT = 20. Exit code 0 only when every step went as it should. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier): a feature-test macro is the program's to define */
#define _POSIX_C_SOURCE 200809L
#include <kowf/kowf.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Every failure the library reports, with the handle that heard it first. */
typedef struct HostErrors {
  ErrorCallbackRecord record;
  const char* name;
  int count;
} HostErrors;

static void onError(ErrorCallbackRecord* record, const char* text, int length) {
  HostErrors* errors = (HostErrors*)record;
  errors->count++;
  fprintf(stderr, "error    %s: %.*s\n", errors->name, length, text);
}

/* The run's end comes on the run thread: it is passed back through a pipe. */
typedef struct HostDone {
  CompletionCallbackRecord record;
  int pipe[2];
} HostDone;

static int onComplete(CompletionCallbackRecord* record, int success, const char* text) {
  HostDone* done = (HostDone*)record;
  char result = success ? 'C' : 'F';
  printf("result   %s%s%s\n", success ? "completed" : "failed", text && *text ? ": " : "", text ? text : "");
  fflush(stdout);
  if (write(done->pipe[1], &result, 1) != 1) return 1;
  return 0;
}

static const char* const kStates[] = {"IDLE", "RUNNING", "ENDING", "COMPLETED", "FAILED", "OTHER"};

static int onState(StateCallbackRecord* record, int state, const char* text) {
  (void)record;
  printf("job      %s%s%s\n", kStates[state >= 0 && state <= 5 ? state : 5], text && *text ? " " : "",
         text ? text : "");
  return 0;
}

static int onStatus(StatusCallbackRecord* record, const char* node, int instance, const char* key, const char* value) {
  (void)record;
  printf("status   %s[%d] %s = %s\n", node, instance, key, value);
  return 0;
}

static int onVariable(VariableCallbackRecord* record, const char* node, int instance, const char* name,
                      const char* value, int type, int isPublic, int isMetric) {
  (void)record;
  (void)type;
  (void)isMetric;
  /* The engine's own values start with "__". */
  if (isPublic && strncmp(name, "__", 2) != 0) printf("variable %s[%d] %s = %s\n", node, instance, name, value);
  return 0;
}

static int onCheckPoint(CheckPointCallbackRecord* record, const char* node, int instance) {
  (void)record;
  printf("check    %s[%d]\n", node, instance);
  return 0;
}

/* A JOBVARIABLE node with its name, operation and (when given) parameter as defaults. */
static JobNodeHandle* addVariableNode(JobHandle* job, const char* name, const char* operation, const char* parameter) {
  const char* names[3] = {"NAME", "OPERATION", "PARAMETER"};
  const char* values[3];
  JobNodeHandle* node = job->functions->jobAddNode(job, "JOBVARIABLE", name);
  int i;
  values[0] = "COUNT";
  values[1] = operation;
  values[2] = parameter;
  if (!node) return NULL;
  for (i = 0; i < 3 && values[i]; ++i) {
    NodeDefaultValueHandle* value = node->functions->jobNodeAddDefaultValue(node, names[i]);
    if (!value) break;
    value->functions->nodeDefaultValueSetValue(value, 0, 0, values[i]);
    value->functions->nodeDefaultValueFree(value);
  }
  return node;
}

/* Builds the job and saves it to path; 0 when every edit was taken. */
static int buildJob(EngineHandle* engine, HostErrors* errors, const char* path) {
  JobHandle* job = engine->functions->engineCreateJob(engine);
  const JobHandleTable* j;
  JobNodeHandle* root;
  JobNodeHandle* start;
  JobNodeHandle* add;
  MappingHandle* mapping;
  VariableDefinitionHandle* definition;
  JobDefaultValueHandle* initial;
  int failed = 0;
  if (!job) return 1;
  j = job->functions;
  j->jobSetErrorCallback(job, &errors->record);
  root = j->jobGetRootNode(job);
  start = addVariableNode(job, "START", "ASSIGN", "10");
  add = addVariableNode(job, "ADD", "ADD", NULL);
  if (!root || !start || !add) failed = 1;
  if (!failed && root->functions->jobNodeAddChild(root, start) < 0) failed = 1;
  if (!failed && start->functions->jobNodeAddSubnode(start, add) < 0) failed = 1;
  /* ADD's parameter is what START gave. */
  mapping = failed ? NULL : add->functions->jobNodeAddMapping(add, "PARAMETER");
  if (!mapping || mapping->functions->mappingSetSource(mapping, "START.VALUE") != 0) failed = 1;
  if (mapping) mapping->functions->mappingFree(mapping);
  definition = j->jobAddVariableDefinition(job, "COUNT");
  if (!definition || definition->functions->variableDefinitionSetScope(definition, 2) != 0 ||
      definition->functions->variableDefinitionSetDescription(definition, "The counter") != 0) {
    failed = 1;
  }
  if (definition) definition->functions->variableDefinitionFree(definition);
  initial = j->jobAddDefaultValue(job, "COUNT");
  if (!initial || initial->functions->jobDefaultValueSetValue(initial, 0, 0, "0") != 0) failed = 1;
  if (initial) initial->functions->jobDefaultValueFree(initial);
  if (!failed && j->jobSaveToFile(job, path) != 0) failed = 1;
  if (!failed) printf("saved    %s with %d nodes\n", path, j->jobGetNodeCount(job));
  if (add) add->functions->jobNodeFree(add);
  if (start) start->functions->jobNodeFree(start);
  if (root) root->functions->jobNodeFree(root);
  j->jobFree(job);
  return failed;
}

/* Loads the saved job, runs it with every record set, prints its variables. */
static int runJob(EngineHandle* engine, HostErrors* errors, const char* path) {
  JobHandle* job = engine->functions->engineLoadJob(engine, path, 0);
  ExecHandle* exec;
  JobNodeHandle* nodes[2] = {NULL, NULL};
  const char* names[2] = {"START", "ADD"};
  StateCallbackRecord states = {onState};
  StatusCallbackRecord status = {onStatus};
  VariableCallbackRecord variables = {onVariable};
  CheckPointCallbackRecord checkPoints = {onCheckPoint};
  HostDone done;
  char result = 0;
  int count = 0;
  int failed = 0;
  int i;
  if (!job) return 1;
  job->functions->jobSetErrorCallback(job, &errors->record);
  for (i = 0; i < 2; ++i) {
    int notFound = 0;
    nodes[i] = job->functions->jobGetNode(job, names[i], &notFound);
    if (!nodes[i] || notFound) {
      failed = 1;
      continue;
    }
    nodes[i]->functions->jobNodeSetStatusCallback(nodes[i], &status);
    nodes[i]->functions->jobNodeSetVariableCallback(nodes[i], &variables);
    nodes[i]->functions->jobNodeSetCheckPointCallback(nodes[i], &checkPoints);
  }
  exec = job->functions->jobGetExec(job);
  done.record.fn = onComplete;
  if (failed || !exec || pipe(done.pipe) != 0) {
    failed = 1;
  } else {
    exec->functions->execSetStateCallback(exec, &states);
    if (exec->functions->execRun(exec, &done.record) != 0 || read(done.pipe[0], &result, 1) != 1 || result != 'C') {
      failed = 1;
    }
    close(done.pipe[0]);
    close(done.pipe[1]);
  }
  if (!failed && exec->functions->execOpenJobVariables(exec, &count) == 0) {
    for (i = 0; i < count; ++i) {
      const char* name = NULL;
      const char* value = NULL;
      int type = 0;
      if (exec->functions->execGetJobVariableAt(exec, i, &name, &value, &type) == 0) {
        printf("jobvar   %s = %s\n", name, value);
        if (strcmp(name, "COUNT") == 0 && strcmp(value, "20") != 0) failed = 1;
      }
    }
  }
  /* What the last node gave, read from its run instance. */
  if (!failed) {
    ExecNodeHandle* instance = nodes[1]->functions->jobNodeGetExecNode(nodes[1], 0);
    const char* value = NULL;
    int type = 0;
    int metric = -1;
    int missing = 0;
    if (!instance || instance->functions->execNodeGetOutput(instance, "VALUE", &type, &value, &metric, &missing) != 0) {
      failed = 1;
    } else {
      printf("output   ADD.VALUE = %s\n", value);
    }
    if (instance) instance->functions->execNodeFree(instance);
  }
  for (i = 0; i < 2; ++i) {
    if (nodes[i]) nodes[i]->functions->jobNodeFree(nodes[i]);
  }
  job->functions->jobFree(job);
  return failed;
}

int main(int argc, char** argv) {
  const char* path = argc > 2 ? argv[2] : "kowf_c_host_job.kjf";
  char options[1024];
  HostErrors errors;
  EngineHandle* engine;
  int failed;
  errors.record.fn = onError;
  errors.name = "engine";
  errors.count = 0;
  if (argc > 1) {
    if (snprintf(options, sizeof options, "BASE/PLUGIN_PATH='%s'", argv[1]) >= (int)sizeof options) return 2;
    if (kowfSetConfigOptions(options) != 0) return 2;
  }
  engine = kowfEngineCreate(0, &errors.record);
  if (!engine) return 1;
  failed = buildJob(engine, &errors, path);
  if (!failed) failed = runJob(engine, &errors, path);
  engine->functions->engineFree(engine);
  if (errors.count) failed = 1;
  return failed;
}
