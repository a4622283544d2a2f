/* A C host that edits a job through the handles a job hands out: nodes and links, node and
   job default values, a mapping with column pairs, properties, a resource and a variable
   definition; and reads them back from the job document. The suite calls the function
   below. */
#include <kowf/kowf.h>

#include <stdio.h>
#include <string.h>

int kowfCHostEdit(JobHandle* job, char* message, int size);

/* The step's number when its check fails, with what it was about in message. */
#define CHECK(step, ok)                                          \
  do {                                                           \
    if (!(ok)) {                                                 \
      snprintf(message, (size_t)size, "step %d: %s", step, #ok); \
      return step;                                               \
    }                                                            \
  } while (0)

/* Runs its checks strictly in order on the caller's job, each building on what the earlier ones
   left there. The exact node counts below hold only for a job that arrives with no nodes of its
   own. The edits stay in the job, which is not freed here. Failing checks write to message through
   CHECK, which uses the parameters message and size by name. */
int kowfCHostEdit(JobHandle* job, char* message, int size) {
  const JobHandleTable* j = job->functions;
  JobNodeHandle* root = j->jobGetRootNode(job);
  JobNodeHandle* fork;
  JobNodeHandle* first;
  JobNodeHandle* second;
  JobNodeHandle* found;
  NodeDefaultValueHandle* cell;
  JobDefaultValueHandle* table;
  MappingHandle* mapping;
  PropertySetHandle* props;
  PropertyHandle* prop;
  ResourceHandle* resource;
  VariableDefinitionHandle* definition;
  const char* xml = NULL;
  const char* source = NULL;
  const char* target = NULL;
  int length = 0;
  int notFound = -1;
  int slot = -1;

  /* The root is there without having been added. The null test comes first because the name is
     read through the handle's own table. */
  CHECK(1, root != NULL && strcmp(root->functions->jobNodeGetName(root), "__TLF") == 0);
  fork = j->jobAddNode(job, "FORK", "SPLIT");
  first = j->jobAddNode(job, "JOBVARIABLE", "FIRST");
  /* No name is passed here, so later checks ask this handle for its name instead of comparing with
     a literal. */
  second = j->jobAddNode(job, "JOBVARIABLE", NULL);
  CHECK(2, fork && first && second);
  CHECK(3, strcmp(second->functions->jobNodeGetType(second), "JOBVARIABLE") == 0);
  /* Builds root > fork > first by child links, then first > second by a subnode link; the checks
     up to the count rely on this shape. */
  CHECK(4, root->functions->jobNodeAddChild(root, fork) == 0);
  CHECK(5, fork->functions->jobNodeAddChild(fork, first) == 0);
  CHECK(6, first->functions->jobNodeAddSubnode(first, second) == 0);
  /* The flag is 1 for the fork's child and 0 for the fork itself, although the fork is linked
     under the root. */
  CHECK(7, first->functions->jobNodeIsTopLevel(first) == 1 && fork->functions->jobNodeIsTopLevel(fork) == 0);
  /* slot starts at -1, so reading 0 proves that the call wrote it. The node found is compared by
     name, not by pointer, and its handle is freed separately while second stays in use. */
  found = first->functions->jobNodeGetSubnodeAt(first, 0, &slot);
  CHECK(8, found != NULL && slot == 0 &&
               strcmp(found->functions->jobNodeGetName(found), second->functions->jobNodeGetName(second)) == 0);
  found->functions->jobNodeFree(found);
  /* Linking twice is refused, by the result alone. */
  CHECK(9, first->functions->jobNodeAddSubnode(first, second) == -1);
  /* Counts fork, first and second: the root is left out, and the refused link added nothing. */
  CHECK(10, j->jobGetNodeCount(job) == 3);

  /* Cell 0, 0 is written without adding a column or row first, unlike the job's table value below. */
  cell = first->functions->jobNodeAddDefaultValue(first, "NAME");
  CHECK(11, cell != NULL && cell->functions->nodeDefaultValueSetValue(cell, 0, 0, "COUNT") == 0);
  CHECK(12, strcmp(cell->functions->nodeDefaultValueGetValue(cell, 0, 0), "COUNT") == 0);
  cell->functions->nodeDefaultValueFree(cell);

  table = j->jobAddDefaultValue(job, "ROWS");
  CHECK(13, table != NULL && table->functions->jobDefaultValueSetType(table, 2) == 0);
  CHECK(14, table->functions->jobDefaultValueGetType(table) == 2);
  CHECK(15, table->functions->jobDefaultValueAddColumn(table, "C0") == 0 &&
                table->functions->jobDefaultValueAddRow(table) == 0 &&
                table->functions->jobDefaultValueSetValue(table, 0, 0, "r0c0") == 0);
  table->functions->jobDefaultValueFree(table);
  /* An absent name still gives a handle: notFound becomes 1, changes through it are refused with
     -1, and it has to be freed like the others. */
  table = j->jobGetDefaultValue(job, "NONE", &notFound);
  CHECK(16, table != NULL && notFound == 1 && table->functions->jobDefaultValueAddRow(table) == -1);
  table->functions->jobDefaultValueFree(table);

  mapping = second->functions->jobNodeAddMapping(second, "PARAMETER");
  CHECK(17, mapping != NULL && mapping->functions->mappingSetSource(mapping, "FIRST.VALUE") == 0);
  CHECK(18, mapping->functions->mappingSetType(mapping, 2) == 0 &&
                mapping->functions->mappingAddColumnMapping(mapping, "A", "B") == 0);
  /* Both strings are compared while the mapping handle is still held. */
  CHECK(19, mapping->functions->mappingGetColumnMapping(mapping, 0, &source, &target) == 0 &&
                strcmp(source, "A") == 0 && strcmp(target, "B") == 0);
  mapping->functions->mappingFree(mapping);

  props = first->functions->jobNodeGetPropertySet(first);
  CHECK(20, props != NULL);
  prop = props->functions->propertySetCreateProperty(props, "color");
  CHECK(21, prop != NULL);
  /* The result is not checked here; finding "blue" in the document later is what shows that the
     value arrived. */
  prop->functions->propertySetValue(prop, 0, "blue");
  prop->functions->propertyFree(prop);
  props->functions->propertySetFree(props);

  resource = j->jobAddResource(job, "FILE", "RES1");
  /* 6 is the length of "<doc/>" without its terminator. */
  CHECK(22, resource != NULL && resource->functions->resourceSetContent(resource, "<doc/>", 6) == 0);
  resource->functions->resourceFree(resource);

  definition = j->jobAddVariableDefinition(job, "OUTPUT");
  CHECK(23, definition != NULL && definition->functions->variableDefinitionSetType(definition, 2) == 0 &&
                definition->functions->variableDefinitionAddColumn(definition, "X") == 0 &&
                definition->functions->variableDefinitionSetScope(definition, 2) == 0);
  CHECK(24, definition->functions->variableDefinitionGetType(definition) == 2);
  /* A text definition takes no columns: refused with -1. */
  definition->functions->variableDefinitionFree(definition);
  /* This definition is given no type before the column is tried, whereas OUTPUT was set to type 2
     first and accepted one. */
  definition = j->jobAddVariableDefinition(job, "PLAIN");
  CHECK(25, definition != NULL && definition->functions->variableDefinitionAddColumn(definition, "X") == -1);
  definition->functions->variableDefinitionFree(definition);

  /* The handles used for the values, mapping, property, resource and definitions are already
     freed, so finding their texts shows that the edits live in the job. The length excludes the
     terminator. */
  CHECK(25, j->jobGetXml(job, &xml, &length) == 0 && (int)strlen(xml) == length);
  CHECK(26, strstr(xml, "id=\"SPLIT\"") && strstr(xml, "id=\"FIRST\"") && strstr(xml, "COUNT") &&
                strstr(xml, "FIRST.VALUE") && strstr(xml, "r0c0") && strstr(xml, "blue") && strstr(xml, "RES1") &&
                strstr(xml, "name=\"OUTPUT\""));

  CHECK(27, fork->functions->jobNodeRemoveChild(fork, first) == 0);
  /* Only the fork goes, taking the count from 3 to 2; first was unlinked from it just before. */
  CHECK(28, j->jobDeleteNode(job, "SPLIT") == 0 && j->jobGetNodeCount(job) == 2);

  second->functions->jobNodeFree(second);
  first->functions->jobNodeFree(first);
  /* The fork's handle is still freed here, after its node was deleted from the job by name. */
  fork->functions->jobNodeFree(fork);
  root->functions->jobNodeFree(root);
  /* Success leaves an empty text. This writes one byte without looking at size, so the buffer must
     hold at least one. */
  message[0] = '\0';
  return 0;
}
