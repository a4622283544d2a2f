#pragma once
// Converts job documents of the older job designer into process jobs as the engine loads
// them: a paged job (version "1.0", a sequence of data-flow pages) or a data job (version
// 1.1 or later, one data flow with declared inputs and outputs). Each data flow becomes a
// node of type "DATAFLOW" whose "DATAFLOW" resource holds the data-flow document; the
// data-flow content is read only through the step engine.
#include <kocore.h>
#include <kotrace.h>
#include <kowf/we_callctx.h>

class DataJob;
class KoDom;
class WEEngineImpl;
class WEJob;
class WEJobNode;

class JobConverter {
 public:
  // Catalog messages (source job_converter).
  static constexpr int kMsgNotJobDocument = 1596;
  static constexpr int kMsgBadRoot = 288;
  static constexpr int kMsgBadClass = 289;
  static constexpr int kMsgPagedVersion = 1643;
  static constexpr int kMsgNotDataJob = 1644;
  static constexpr int kMsgDataVersion = 1645;
  static constexpr int kMsgNoPage = 1646;
  static constexpr int kMsgNoStepEngine = 1103;

  static constexpr const char* kPagedVersion = "1.0";
  static constexpr const char* kTypeDataflow = "DATAFLOW";
  static constexpr const char* kDataJobNodeName = "KO001";

  // Lives for one load of engine; the engine must outlive it.
  explicit JobConverter(WEEngineImpl* engine);
  virtual ~JobConverter() = default;
  JobConverter(const JobConverter&) = delete;
  JobConverter& operator=(const JobConverter&) = delete;

  // True for a legacy document (root "korvanedocument" of class "gantreljob"); version
  // receives its "version" attribute. False otherwise, with parseFailed telling whether
  // the text was no XML at all (the XML message is then in getErrorText()).
  bool checkLegacyDocument(const KobString& text, KobString& version, bool& parseFailed);
  // The same over a parsed document, without a message.
  static bool isLegacyDocument(const KoDom& dom, KobString& version);

  // The conversions. On failure the job made so far is released, out stays null and
  // getErrorText() says why.
  bool convertPagedJob(const KobString& text, WEJob*& out);
  bool convertDataJob(const KobString& text, WEJob*& out);

  // A DATAFLOW node (named by the job when name is null) with a new DATAFLOW resource
  // holding text, referenced by the node's input "JOB"; put into the root container, or
  // linked after previous. Null when one of the job operations fails (what it made is
  // removed again).
  WEJobNode* createDataflowNode(const KobString& text, WEJob* job, WEJobNode* previous, const KobString& name);

  KobString getErrorText() const { return ctx.getErrorText(); }

 private:
  // Parses text with the job documents' reader rules; false with the reason in ctx.
  bool parse(KoDom& dom, const KobString& text, int logLine);
  // Checks the root and class of a conversion's document; false with the reason in ctx.
  bool checkRoot(KoDom& dom, int rootLine, int rootLogLine, int classMessage, int classLine, int classLogLine);
  // ctx := catalog message, logged at level 5 with logLine; false.
  bool fail(int number, int line, int logLine, std::initializer_list<KobMsgArg> args = {});
  // Logs ctx's text at level 5 with logLine; false.
  bool failLogged(int logLine);
  // Copies the data job's properties into the job's property set.
  bool copyProperties(DataJob* data, WEJob* job);
  // The step engine's data job over text; null with the reason in ctx.
  DataJob* loadDataJob(const KobString& text, int line, int logLine, int loadLogLine);
  bool addDefinition(WEJob* job, const KobString& name, const KobString& description, int scope, const int lines[3]);
  bool addInput(WEJob* job, WEJobNode* node, const KobString& name, const KobString& description);
  bool addOutput(WEJob* job, WEJobNode*& previous, const KobString& name, const KobString& description);

  // Constant after construction --------------------------------------------------------
  WEEngineImpl* engine;
  // Used by the one thread that loads ----------------------------------------------------
  WECallCtx ctx;
  Logger* logger;
};
