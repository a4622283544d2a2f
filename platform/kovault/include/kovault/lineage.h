#pragma once
// Lineage analysis. The resource manager's link operations enter into a graph the objects
// a job's lineage rows name; the analysis adds the job's own object and writes the graph
// as plain text, one line per object and per link, fields separated by a TAB (a TAB, line
// break, carriage return or backslash inside a field is written \t, \n, \r, \\):
//
//   lineage  1                                   the format and its version
//   object   <n>  JOB  <job path> <folder> <name>  the job's object, always number 1
//   object   <n>  <kind> <name> [<detail>...]     each object named, in the order first named
//   link     1    <n>  uses                       the job uses object n
//
// An object's kind is its link operation's: FILE (file and source rows), PROFILE, RULE,
// TABLE, DATA, MONITOR, QMVJOB, ZELFILE; its name is the operation's first text and its
// details the further ones (trailing empty ones dropped). An object named twice is
// written once; a link operation without a name enters nothing and gives false. The
// platform's objects work only with each other (a graph or object from elsewhere is
// refused). A test may replace both factories (kovault/testing.h).
// Slot orders are binary contracts: never reorder, add new virtuals last.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class KO_API LineageObject {
 public:
  virtual void release() = 0;

 protected:
  ~LineageObject() = default;
};

class KO_API LineageGraph {
 public:
  virtual void release() = 0;

 protected:
  ~LineageGraph() = default;
};

// Owned by its analysis.
class KO_API LineageObjectFactory {
 public:
  // Null when no object can be made; the caller releases the object.
  virtual LineageObject* create(const KobString& folder, const KobString& name, const KobString& jobPath) = 0;

 protected:
  ~LineageObjectFactory() = default;
};

class KO_API KoLineageAnalysis {
 public:
  // The caller releases the graph.
  virtual LineageGraph* createGraph() = 0;
  virtual LineageObjectFactory* getFactory() = 0;
  virtual bool addObject(LineageObject* object, LineageGraph* graph) = 0;
  virtual bool writeResult(KobString& out, KobString& error, int reserved) = 0;
  virtual void release() = 0;

 protected:
  ~KoLineageAnalysis() = default;
};

// Finds and links the resources that lineage rows name. The parameters are the row's
// texts, passed on as they are.
class KO_API KoResourceManager {
 public:
  // Null when there is none (always on this platform: it has no repository to look in);
  // the caller releases the object.
  virtual LineageObject* findObject(LineageObjectFactory* factory, const KobString& type, const KobString& path,
                                    const KobString& location, const KobString& extra1, const KobString& extra2) = 0;
  virtual bool splitPath(const KobString& path, KobString& folder, KobString& name) = 0;
  virtual bool linkFileLineage(const KobString& path, LineageObjectFactory* factory, LineageGraph* graph) = 0;
  virtual bool linkProfileLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                                  const KobString& p2, const KobString& p3) = 0;
  virtual bool linkRuleLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                               const KobString& p2, const KobString& p3, const KobString& p4) = 0;
  virtual bool linkTableLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                                const KobString& p2, const KobString& p3, const KobString& p4, const KobString& p5) = 0;
  virtual bool linkDataLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                               const KobString& p2) = 0;
  virtual bool linkMonitorLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                                  const KobString& p2, const KobString& p3, const KobString& p4) = 0;
  virtual bool linkQmvJobLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                                 const KobString& p2, const KobString& p3, const KobString& p4,
                                 const KobString& p5) = 0;
  virtual bool linkZelFileLineage(LineageObjectFactory* factory, LineageGraph* graph, const KobString& p1,
                                  const KobString& p2, const KobString& p3, const KobString& p4,
                                  const KobString& p5) = 0;
  virtual void release() = 0;

 protected:
  ~KoResourceManager() = default;
};

// A new analysis and a new resource manager; null only when out of memory. Each is used by
// one thread; the caller releases what it gets.
KO_API KoLineageAnalysis* getKoLineageAnalysis();
KO_API KoResourceManager* createKoResourceManager();
