#pragma once
#include <vector>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// Slot orders below are binary contracts: never reorder, add new virtuals last.

// The document's properties, in document order. Owned by its data job.
class KO_API DataJobProperties {
 public:
  // Back before the first property.
  virtual void rewind() = 0;
  // The next property and its values in order; false, leaving the outputs alone, past
  // the last.
  virtual bool next(KobString& name, std::vector<KobString>& values) = 0;

 protected:
  ~DataJobProperties() = default;
};

// A table of text cells. Owned by its data job.
class KO_API DataJobTable {
 public:
  virtual int getRowCount() = 0;
  // Null when the row or the column is not there.
  virtual KobString getCell(int column, int row) = 0;

 protected:
  ~DataJobTable() = default;
};

// What a data-flow document holds for the job converter:
//   <properties><property name="..."><value>...</value>...</property>...</properties>
//     (the first such element of the document; a property without a name is skipped)
//   <table name="WFINPUTS|WFOUTPUTS"><row><cell>...</cell>...</row>...</table>
//     (anywhere; the first table of each name)
// Everything else is ignored. A value's or cell's text is all the text inside it.
// Used by one thread at a time.
class KO_API DataJob {
 public:
  virtual DataJobProperties* getProperties() = 0;
  // "WFINPUTS" or "WFOUTPUTS" (exact case); null when the document has no such table.
  virtual DataJobTable* getTable(const KobString& name) = 0;
  virtual void release() = 0;

 protected:
  ~DataJob() = default;
};

// Thread-safe: one step engine serves every job load of its engine.
class KO_API StepEngine {
 public:
  // True on this platform.
  virtual bool initialize() = 0;
  // The text of the last failure of this step engine on any thread; `error` of loadJob is
  // the one to read when several threads load at once.
  virtual KobString getErrorText() = 0;
  virtual void release() = 0;
  // Null, with the XML parser's message in `error` and getErrorText, when the text is no
  // well-formed document. `flags` is accepted and ignored. The caller releases the job.
  virtual DataJob* loadJob(const KobString& text, KobString& error, int flags) = 0;

 protected:
  ~StepEngine() = default;
};

// A new step engine (`flags` ignored); never null on this platform unless out of memory
// or a test factory (kostage/testing.h) says so. The caller releases it.
KO_API StepEngine* createStepEngine(int flags);
