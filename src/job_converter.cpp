// The legacy job converter: paged and data jobs of the older job designer become process
// jobs with DATAFLOW nodes and DATAFLOW resources.
#include "job_converter.h"

#include <memory>
#include <utility>
#include <vector>

#include <kostage.h>
#include <kowf/log.h>
#include <kowf/we_job.h>
#include <kowf/we_jobnode.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/we_jobvars.h>
#include <kowf/we_resource.h>
#include <koxml.h>

#include "impl_we_engine.h"
#include "serialization.h"

namespace {

constexpr const char* kCatalog = "Process Flow";
constexpr const char* kSource = "job_converter";
constexpr const char* kLoggerName = "KO.WorkFlow.JobConvert";

constexpr const char* kPageElement = "page";
constexpr const char* kInputsTable = "WFINPUTS";
constexpr const char* kOutputsTable = "WFOUTPUTS";
constexpr const char* kJobInput = "JOB";
constexpr const char* kJobVariableType = "JOBVARIABLE";
constexpr double kFirstDataVersion = 1.1;
// A default value of this type names a job resource by id.
constexpr int kResourceReference = 2;
constexpr int kScopeInput = 1;
constexpr int kScopeOutput = 2;
constexpr int kMapFailMoveOn = 2;

// Lines of checkLegacyDocument's reports.
constexpr int kLineCheckRoot = 58;
// In these constants a kLine value is passed to the message catalog as the message's line, and a
// kLog value is the line given to the log call; the two are independent.
constexpr int kLineCheckClass = 67;

// Paged conversion.
constexpr int kLogPagedXml = 108;
constexpr int kLinePagedRoot = 116, kLogPagedRoot = 118;
constexpr int kLinePagedClass = 127, kLogPagedClass = 128;
constexpr int kLinePagedVersion = 137, kLogPagedVersion = 138;
constexpr int kLogPageCount = 159;
constexpr int kLogShellXml = 174;
constexpr int kLinePagedStepEngine = 202, kLogPagedStepEngine = 203;
constexpr int kLogPagedLoad = 209;
constexpr int kLogPagedDone = 229;
constexpr int kLogNoteFirst = 232;
constexpr int kLogPagedType = 241;
constexpr int kLogPagedFailed = 247;

// Data-job conversion.
constexpr int kLogDataXml = 287;
constexpr int kLineDataRoot = 295, kLogDataRoot = 296;
constexpr int kLineDataClass = 305, kLogDataClass = 306;
constexpr int kLineDataVersion = 316, kLogDataVersion = 318;
constexpr int kLineNoPage = 338, kLogNoPage = 339;
constexpr int kLineDataStepEngine = 355, kLogDataStepEngine = 356;
constexpr int kLogDataLoad = 362;
// addDefinition() indexes these: the first line covers making the definition and its description,
// the second the scope, the third the type.
constexpr int kInputDefinitionLines[3] = {393, 398, 403};
constexpr int kLogInputMapping = 411, kLogInputSource = 416, kLogInputMapType = 421;
constexpr int kLogInputValue = 429, kLogInputCell = 436;
constexpr int kOutputDefinitionLines[3] = {454, 459, 464};
constexpr int kLogOutputNode = 473;
constexpr int kLogDataDone = 493;
constexpr int kLogDataType = 497;
constexpr int kLogDataFailed = 503;

// createDataflowNode.
constexpr int kLogCreating = 519;
constexpr int kLogNoNode = 525;
constexpr int kLogNoResource = 532;
constexpr int kLogNoContent = 537;
constexpr int kLogResource = 540;
constexpr int kLogNoJobValue = 546;
constexpr int kLogJobValue = 551;
constexpr int kLogLinked = 556;
constexpr int kLogFirstPage = 561;

constexpr const char* kNoteLines[5] = {
    "NOTE - Any Gantrel job using setvar() in an expression",
    "       will need to update the Workflow job for that DataFlow node",
    "       to write that variable as an output variable.",
    "       The Dataflow nodes that need the output will need an input",
    "       declared and the output value mapped to that input.",
};

// Compares with case, so an element called "PAGE" does not count as a page.
bool named(const KoDomNode& node, const char* name) { return node.getName().compare(name, true) == 0; }

struct DataJobRelease {
  void operator()(DataJob* job) const { job->release(); }
};
using DataJobHolder = std::unique_ptr<DataJob, DataJobRelease>;

// The job of a conversion: released unless handed out.
struct JobHolder {
  // Null until the engine has made the job. A successful conversion swaps it back to null while
  // handing the job out, so the destructor releases only a job that nobody received.
  WEJob* job = nullptr;
  ~JobHolder() {
    if (job) job->release();
  }
};

}  // namespace

JobConverter::JobConverter(WEEngineImpl* owner) : engine(owner), logger(kologGetLogger(kLoggerName)) {}

// The root name must match exactly, while the class is compared without regard to case. A false
// result sets no error and leaves version untouched, so callers report the reason themselves.
bool JobConverter::isLegacyDocument(const KoDom& dom, KobString& version) {
  KoDomNode root = dom.getRoot();
  if (root.null() || root.getName().compare(jobdoc::kRoot, true) != 0) return false;
  if (root.getAttributeValue(KobString(jobdoc::kClass)).compare(jobdoc::kClassLegacy, false) != 0) return false;
  version = root.getAttributeValue(KobString(jobdoc::kVersion));
  return true;
}

// parseFailed separates the two kinds of failure: true when the text was refused or could not be
// loaded as XML, false when it loaded but is not a legacy job.
bool JobConverter::checkLegacyDocument(const KobString& text, KobString& version, bool& parseFailed) {
  parseFailed = false;
  KoDom dom;
  KobString error;
  if (!checkNoDocumentType(text, error) || !dom.loadXML(text)) {
    // An empty error is taken to mean that the document-type check passed and loadXML failed, so
    // the reason is then with the DOM.
    ctx.setError(error.isEmpty() ? dom.getErrorMessage() : error);
    parseFailed = true;
    return false;
  }
  KoDomNode root = dom.getRoot();
  // isLegacyDocument() tests the root again, but gives one false for both causes; testing it here
  // first lets a wrong root and a wrong class get different messages.
  if (root.null() || root.getName().compare(jobdoc::kRoot, true) != 0) {
    ctx.setError(kob_get_message(kCatalog, kMsgBadRoot, kSource, kLineCheckRoot, {}));
    return false;
  }
  if (!isLegacyDocument(dom, version)) {
    ctx.setError(kob_get_message(kCatalog, kMsgBadClass, kSource, kLineCheckClass, {}));
    return false;
  }
  return true;
}

// ---- Reports

bool JobConverter::fail(int number, int line, int logLine, std::initializer_list<KobMsgArg> args) {
  // The message is put in ctx before failLogged() runs, because that reads its text from there.
  // The result is false in every case, so callers can return the call directly.
  ctx.setError(kob_get_message(kCatalog, number, kSource, line, args));
  return failLogged(logLine);
}

bool JobConverter::failLogged(int logLine) {
  // The error goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  KOWF_LOG(logger, 5, kSource, logLine, "%s", ctx.getErrorText().c_str());
  return false;
}

bool JobConverter::parse(KoDom& dom, const KobString& text, int logLine) {
  // Legacy documents are held to the same rules as job documents: no document type.
  KobString error;
  // The check works on the raw text and comes first, so a text it refuses never reaches loadXML().
  if (!checkNoDocumentType(text, error)) {
    ctx.setError(error);
    return failLogged(logLine);
  }
  if (!dom.loadXML(text)) {
    ctx.setError(dom.getErrorMessage());
    return failLogged(logLine);
  }
  return true;
}

bool JobConverter::checkRoot(KoDom& dom, int rootLine, int rootLogLine, int classMessage, int classLine,
                             int classLogLine) {
  KoDomNode root = dom.getRoot();
  if (root.null() || root.getName().compare(jobdoc::kRoot, true) != 0) {
    return fail(kMsgNotJobDocument, rootLine, rootLogLine);
  }
  if (root.getAttributeValue(KobString(jobdoc::kClass)).compare(jobdoc::kClassLegacy, false) != 0) {
    // The class message is the caller's choice, since the paged and the data conversion report a
    // wrong class under different numbers; the root message is the same for both.
    return fail(classMessage, classLine, classLogLine);
  }
  return true;
}

// ---- The step engine's view of the document

DataJob* JobConverter::loadDataJob(const KobString& text, int line, int logLine, int loadLogLine) {
  // The caller owns the job that is returned and must release it; both conversions put it straight
  // into a DataJobHolder. On null the reason is already in ctx and logged.
  StepEngine* stepEngine = engine->getStepEngine();
  if (!stepEngine) {
    fail(kMsgNoStepEngine, line, logLine);
    return nullptr;
  }
  KobString error;
  DataJob* data = stepEngine->loadJob(text, error, 0);
  if (!data) {
    // The reason is looked for in three places, the call's own text, the engine's text and then a
    // fixed sentence, so a null result does not leave the caller with an empty error.
    ctx.setError(error.isEmpty() ? stepEngine->getErrorText() : error);
    if (ctx.getErrorText().isEmpty()) ctx.setError(KobString("the step engine cannot read the document"));
    failLogged(loadLogLine);
  }
  return data;
}

bool JobConverter::copyProperties(DataJob* data, WEJob* job) {
  PropertySet* properties = job->getPropertySet(&ctx);
  DataJobProperties* list = data->getProperties();
  // When either side has no property list there is nothing to copy, which counts as success.
  if (!properties || !list) return true;
  list->rewind();
  KobString name;
  std::vector<KobString> values;
  while (list->next(name, values)) {
    Property* property = properties->add(name);
    if (!property) {
      // This failure is only put in ctx, not logged; the callers log it with their own line.
      ctx.setError(KobString("the job's property '" + name.str() + "' cannot be made"));
      return false;
    }
    // Values keep their positions: a property with values "a" and "b" gets "a" at index 0 and "b"
    // at index 1.
    for (size_t i = 0; i < values.size(); ++i) property->setValue(values[i], static_cast<int>(i));
  }
  return true;
}

// ---- One data flow

WEJobNode* JobConverter::createDataflowNode(const KobString& text, WEJob* job, WEJobNode* previous,
                                            const KobString& name) {
  // The data flow is stored in two linked parts: a resource holds the document text, and the
  // node's JOB default value holds that resource's id. The node is attached to its parent last, so
  // each earlier failure only has to delete the node and, once made, the resource.
  KOWF_LOG(logger, 2, kSource, kLogCreating, "Creating Dataflow node");
  const KobString type(kTypeDataflow);
  WEJobNode* node = job->addNode(&ctx, type, name);
  if (!node) {
    failLogged(kLogNoNode);
    return nullptr;
  }
  // The deletions on the failure paths get a context of their own, so whatever they report cannot
  // replace the error in ctx that the caller will read.
  WECallCtx cleanup;
  WEResource* resource = job->addResource(&ctx, type, KobString());
  if (!resource) {
    failLogged(kLogNoResource);
    job->deleteNode(&cleanup, node->getName());
    return nullptr;
  }
  const KobString id = resource->getId();
  if (!resource->setContent(&ctx, text)) {
    failLogged(kLogNoContent);
    job->deleteNode(&cleanup, node->getName());
    job->deleteResource(&cleanup, id);
    return nullptr;
  }
  KOWF_LOG(logger, 2, kSource, kLogResource, "Creating workflow resource: %s", id.c_str());
  WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, KobString(kJobInput));
  if (!value) {
    failLogged(kLogNoJobValue);
    job->deleteNode(&cleanup, node->getName());
    job->deleteResource(&cleanup, id);
    return nullptr;
  }
  // The type marks the text set next as the id of a job resource rather than an ordinary value.
  value->setType(&ctx, kResourceReference);
  value->setValue(&ctx, id, 0, 0);
  KOWF_LOG(logger, 2, kSource, kLogJobValue, "Setting Dataflow job parameter to resource %s", id.c_str());
  // Nodes form a chain, not a list of siblings: for pages A, B and C the root gets A, A gets B,
  // and B gets C.
  if (previous) {
    previous->addSubnode(&ctx, node, nullptr);
    KOWF_LOG(logger, 2, kSource, kLogLinked, "Linking subsquent node %s to node %s", node->getName().c_str(),
             previous->getName().c_str());
  } else {
    job->getRootNode(&ctx)->addChild(&ctx, node, nullptr);
    KOWF_LOG(logger, 2, kSource, kLogFirstPage, "First page is the top level node");
  }
  return node;
}

// ---- Paged jobs

bool JobConverter::convertPagedJob(const KobString& text, WEJob*& out) {
  // The text is parsed twice: once to strip the pages and keep the rest as a shell, once to
  // collect the pages. Each page is then put into a fresh copy of the shell and becomes one
  // data-flow node. The out job stays null unless the result is true.
  out = nullptr;
  JobHolder made;
  auto failed = [&] {
    KOWF_LOG(logger, 2, kSource, kLogPagedFailed, "Conversion failed");
    return false;
  };
  try {
    KoDom document;
    if (!parse(document, text, kLogPagedXml) ||
        !checkRoot(document, kLinePagedRoot, kLogPagedRoot, kMsgBadClass, kLinePagedClass, kLogPagedClass)) {
      return failed();
    }
    const KobString version = document.getRoot().getAttributeValue(KobString(jobdoc::kVersion));
    // The version is matched as text, not as a number, so another spelling of the same number is
    // refused.
    if (version.compare(kPagedVersion, true) != 0) {
      fail(kMsgPagedVersion, kLinePagedVersion, kLogPagedVersion, {version});
      return failed();
    }

    // The shell: the document without its pages, which every page document repeats.
    int pageCount = 0;
    KoDomNode root = document.getRoot();
    for (KoDomNode child = root.getFirstChild(false); !child.null();) {
      // The sibling is fetched before the child may be removed, since a removed node can no longer
      // lead to the rest of the list.
      KoDomNode next = child.getNextSibling(false);
      if (named(child, kPageElement)) {
        ++pageCount;
        root.removeChild(child);
      }
      child = next;
    }
    const KobString shell = document.createXML(true, KoDomNode());
    KOWF_LOG(logger, 2, kSource, kLogPageCount, "Gantrel Job page count: %d", pageCount);

    made.job = engine->createJob();
    if (!made.job) {
      ctx.setError(engine->getErrorText());
      return failed();
    }

    // The first document has lost its pages by now, so the text is parsed again to get at them.
    KoDom given;
    if (!parse(given, text, kLogPagedXml)) return failed();
    std::vector<KoDomNode> pages;
    for (KoDomNode child = given.getRoot().getFirstChild(false); !child.null(); child = child.getNextSibling(false)) {
      if (named(child, kPageElement)) pages.push_back(child);
    }
    WEJobNode* previous = nullptr;
    for (const KoDomNode& page : pages) {
      KoDom pageDocument;
      if (!parse(pageDocument, shell, kLogShellXml)) return failed();
      // The page belongs to another document, so it is imported into this one before it is added
      // under the root.
      pageDocument.getRoot().addChild(pageDocument.importNode(page));
      WEJobNode* node = createDataflowNode(pageDocument.createXML(true, KoDomNode()), made.job, previous, KobString());
      if (!node) return failed();
      // The next page's node will hang under this one, which keeps the nodes in page order.
      previous = node;
    }

    // The step engine reads the whole original text rather than a single page's document, and is
    // needed here only for the job's properties.
    DataJobHolder data(loadDataJob(text, kLinePagedStepEngine, kLogPagedStepEngine, kLogPagedLoad));
    if (!data) return failed();
    if (!copyProperties(data.get(), made.job)) {
      failLogged(kLogPagedLoad);
      return failed();
    }
    data.reset();

    KOWF_LOG(logger, 2, kSource, kLogPagedDone, "Conversion complete successfully");
    if (pageCount > 1) {
      // Each note line is its own log record, with log lines running from 232 to 236.
      for (int i = 0; i < 5; ++i) KOWF_LOG(logger, 3, kSource, kLogNoteFirst + i, "%s", kNoteLines[i]);
    }
    KOWF_LOG(logger, 3, kSource, kLogPagedType, "DATAFLOW job type");
    out = std::exchange(made.job, nullptr);
    return true;
  } catch (...) {
    // Any exception ends up here and is reported as lack of memory. The half-built job is released
    // by its holder on return.
    ctx.setError(KobString("out of memory while converting a paged job"));
    return failed();
  }
}

// ---- Data jobs

bool JobConverter::addDefinition(WEJob* job, const KobString& name, const KobString& description, int scope,
                                 const int lines[3]) {
  WEJobVariableDefinition* definition = job->addVariableDefinition(&ctx, name);
  if (!definition) {
    // A reason already in ctx is kept; the general text is used only when there is none.
    if (ctx.getErrorText().isEmpty()) {
      ctx.setError(kobStringFormat("the variable definition '%s' cannot be made", name.c_str()));
    }
    return failLogged(lines[0]);
  }
  if (!definition->setDescription(&ctx, description)) return failLogged(lines[0]);
  if (!definition->setScope(&ctx, scope)) return failLogged(lines[1]);
  if (!definition->setType(&ctx, 0)) return failLogged(lines[2]);
  return true;
}

// Ties one job input to the data-flow node under a single name: a variable definition on the job,
// a mapping whose source is that variable, and a default value. Nothing is undone on failure,
// because the caller then drops the whole job.
bool JobConverter::addInput(WEJob* job, WEJobNode* node, const KobString& name, const KobString& description) {
  if (!addDefinition(job, name, description, kScopeInput, kInputDefinitionLines)) return false;
  WEJobNodeMapping* mapping = node->addMapping(&ctx, name);
  if (!mapping) return failLogged(kLogInputMapping);
  if (!mapping->setSource(&ctx, name)) return failLogged(kLogInputSource);
  if (!mapping->setType(&ctx, 0)) return failLogged(kLogInputMapType);
  WEJobNodeDefaultValue* value = node->addDefaultValue(&ctx, name);
  if (!value) return failLogged(kLogInputValue);
  value->setNullMacro(true);
  // In the format each pair of percent signs prints one, so the name ends up between two on either
  // side: REGION becomes %%REGION%%.
  if (!value->setValue(&ctx, kobStringFormat("%%%%%s%%%%", name.c_str()), 0, 0)) return failLogged(kLogInputCell);
  return true;
}

// Adds a variable node that assigns one output of the data flow to a job variable. previous is
// both read and moved on, so for outputs A and B the data-flow node gets A's node, and A's node
// gets B's.
bool JobConverter::addOutput(WEJob* job, WEJobNode*& previous, const KobString& name, const KobString& description) {
  if (!addDefinition(job, name, description, kScopeOutput, kOutputDefinitionLines)) return false;
  WEJobNode* variable = job->addNode(&ctx, KobString(kJobVariableType), KobString());
  if (!variable) return failLogged(kLogOutputNode);
  previous->addSubnode(&ctx, variable, nullptr);
  previous = variable;
  if (WEJobNodeDefaultValue* value = variable->addDefaultValue(&ctx, KobString("NAME"))) {
    value->setValue(&ctx, name, 0, 0);
  }
  if (WEJobNodeDefaultValue* value = variable->addDefaultValue(&ctx, KobString("OPERATION"))) {
    value->setValue(&ctx, KobString("ASSIGN"), 0, 0);
  }
  if (WEJobNodeMapping* mapping = variable->addMapping(&ctx, KobString("PARAMETER"))) {
    // The source is the data-flow node's name, a dot and the output's name. convertDataJob() gives
    // the node this same constant as its name, and the mapping would not find it under another
    // one.
    KobString source(kDataJobNodeName);
    source += ".";
    source += name;
    mapping->setSource(&ctx, source);
  }
  return true;
}

bool JobConverter::convertDataJob(const KobString& text, WEJob*& out) {
  // Unlike a paged job, the document is stored whole and unchanged as the content of a single
  // node; the rows of its two tables then add the inputs and outputs around it.
  out = nullptr;
  JobHolder made;
  DataJobHolder data;
  auto failed = [&] {
    KOWF_LOG(logger, 2, kSource, kLogDataFailed, "DataJob conversion failed");
    return false;
  };
  try {
    KoDom document;
    if (!parse(document, text, kLogDataXml) ||
        !checkRoot(document, kLineDataRoot, kLogDataRoot, kMsgNotDataJob, kLineDataClass, kLogDataClass)) {
      return failed();
    }
    // Read as a number: "1.10" passes, and a version that is no number at all is refused
    // rather than taken for 0.
    const KobString version = document.getRoot().getAttributeValue(KobString(jobdoc::kVersion));
    bool numeric = false;
    const double number = version.toDouble(&numeric);
    // The limit itself is accepted: "1.1" and "2.0" pass, "1.0" does not.
    if (!numeric || number < kFirstDataVersion) {
      fail(kMsgDataVersion, kLineDataVersion, kLogDataVersion, {version});
      return failed();
    }

    made.job = engine->createJob();
    if (!made.job) {
      ctx.setError(engine->getErrorText());
      return failed();
    }

    bool hasPage = false;
    // Stops at the first page, as one is enough; further pages are neither counted nor refused.
    for (KoDomNode child = document.getRoot().getFirstChild(false); !child.null() && !hasPage;
         child = child.getNextSibling(false)) {
      hasPage = named(child, kPageElement);
    }
    if (!hasPage) {
      fail(kMsgNoPage, kLineNoPage, kLogNoPage);
      return failed();
    }

    WEJobNode* node = createDataflowNode(text, made.job, nullptr, KobString(kDataJobNodeName));
    if (!node) return failed();
    node->setMapFailBehavior(&ctx, kMapFailMoveOn);

    data.reset(loadDataJob(text, kLineDataStepEngine, kLogDataStepEngine, kLogDataLoad));
    if (!data) return failed();
    if (!copyProperties(data.get(), made.job)) {
      failLogged(kLogDataLoad);
      return failed();
    }

    // A document without this table simply has no inputs, and the same holds for outputs below. In
    // both tables column 0 is the name and column 1 the description.
    if (DataJobTable* inputs = data->getTable(KobString(kInputsTable))) {
      for (int row = 0; row < inputs->getRowCount(); ++row) {
        if (!addInput(made.job, node, inputs->getCell(0, row), inputs->getCell(1, row))) return failed();
      }
    }
    if (DataJobTable* outputs = data->getTable(KobString(kOutputsTable))) {
      // Starts at the data-flow node; addOutput() moves it on with every row, while node itself
      // stays the one the inputs were added to.
      WEJobNode* previous = node;
      for (int row = 0; row < outputs->getRowCount(); ++row) {
        if (!addOutput(made.job, previous, outputs->getCell(0, row), outputs->getCell(1, row))) return failed();
      }
    }
    // The two tables came from this object, so it is let go only after their last row has been
    // read.
    data.reset();

    KOWF_LOG(logger, 2, kSource, kLogDataDone, "DataJob conversion complete successfully");
    KOWF_LOG(logger, 3, kSource, kLogDataType, "DATAFLOW job type");
    // From here the caller owns the job, and the holder has nothing left to release.
    out = std::exchange(made.job, nullptr);
    return true;
  } catch (...) {
    ctx.setError(KobString("out of memory while converting a data job"));
    return failed();
  }
}
