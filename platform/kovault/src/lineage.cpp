// A small lineage analysis: the graph of the objects a job's lineage rows name, each
// linked from the job's own object, written as plain text (format in kovault/lineage.h).
#include <kovault/lineage.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kovault_internal.h"

namespace {

using kovault::detail::setText;

// One object: its kind, then its name and the further texts that identify it.
struct Entry {
  std::string kind;
  std::vector<std::string> fields;
  bool operator==(const Entry& other) const { return kind == other.kind && fields == other.fields; }
};

// The fields of a link operation's parameters: every text up to the last one that is not
// empty; none at all when the first (the object's name) is empty.
std::vector<std::string> fieldsOf(std::initializer_list<const KobString*> parameters) {
  std::vector<std::string> fields;
  for (const KobString* parameter : parameters) fields.push_back(parameter->str());
  while (!fields.empty() && fields.back().empty()) fields.pop_back();
  if (!fields.empty() && fields.front().empty()) fields.clear();
  return fields;
}

class Object final : public LineageObject {
 public:
  explicit Object(Entry made) : entry(std::move(made)) {}
  void release() override { delete this; }

  // Constant after construction
  const Entry entry;
};

class Graph final : public LineageGraph {
 public:
  void release() override { delete this; }

  // False for an object without a name. An object named twice is kept once.
  bool add(Entry entry) {
    if (entry.fields.empty()) return false;
    for (const Entry& known : objects) {
      if (known == entry) return true;
    }
    objects.push_back(std::move(entry));
    return true;
  }

  // Used by one thread: the objects in the order first named
  std::vector<Entry> objects;
};

class Factory final : public LineageObjectFactory {
 public:
  LineageObject* create(const KobString& folder, const KobString& name, const KobString& jobPath) override {
    try {
      if (name.isEmpty() && jobPath.isEmpty()) return nullptr;
      return new Object(Entry{"JOB", {jobPath.str(), folder.str(), name.str()}});
    } catch (...) {
      return nullptr;
    }
  }
};

// A text field with the characters that would break the line format escaped.
void appendField(std::string& out, const std::string& field) {
  out += '\t';
  for (char ch : field) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
}

class Analysis final : public KoLineageAnalysis {
 public:
  LineageGraph* createGraph() override { return new (std::nothrow) Graph(); }
  LineageObjectFactory* getFactory() override { return &factory_; }

  // Takes a copy of the graph around the job's object: the result stays valid after the
  // caller releases both.
  bool addObject(LineageObject* object, LineageGraph* graph) override {
    auto* job = dynamic_cast<Object*>(object);
    auto* objects = dynamic_cast<Graph*>(graph);
    if (!job || !objects) return false;
    try {
      std::vector<Entry> copy = objects->objects;
      job_ = job->entry;
      result_ = std::move(copy);
      haveResult_ = true;
      return true;
    } catch (...) {
      return false;
    }
  }

  bool writeResult(KobString& out, KobString& error, int /*reserved*/) override {
    try {
      if (!haveResult_) {
        setText(error, "no job object was added to a lineage graph");
        return false;
      }
      std::string text = "lineage\t1\n";
      auto object = [&](size_t number, const Entry& entry) {
        text += "object";
        appendField(text, std::to_string(number));
        appendField(text, entry.kind);
        for (const std::string& field : entry.fields) appendField(text, field);
        text += '\n';
      };
      object(1, job_);
      for (size_t i = 0; i < result_.size(); ++i) object(i + 2, result_[i]);
      for (size_t i = 0; i < result_.size(); ++i) {
        text += "link";
        appendField(text, "1");
        appendField(text, std::to_string(i + 2));
        appendField(text, "uses");
        text += '\n';
      }
      out = KobString(std::move(text));
      setText(error, "");
      return true;
    } catch (...) {
      setText(error, "out of memory while writing the lineage");
      return false;
    }
  }

  void release() override { delete this; }

 private:
  // Used by one thread
  Factory factory_;
  bool haveResult_ = false;
  Entry job_;
  std::vector<Entry> result_;
};

class ResourceManager final : public KoResourceManager {
 public:
  // There is no repository to look objects up in: the caller makes the job's object.
  LineageObject* findObject(LineageObjectFactory*, const KobString&, const KobString&, const KobString&,
                            const KobString&, const KobString&) override {
    return nullptr;
  }

  bool splitPath(const KobString& path, KobString& folder, KobString& name) override {
    try {
      const std::string& text = path.str();
      const size_t slash = text.find_last_of('/');
      std::string folderText = slash == std::string::npos ? std::string() : text.substr(0, slash);
      std::string nameText = slash == std::string::npos ? text : text.substr(slash + 1);
      folder = KobString(std::move(folderText));
      name = KobString(std::move(nameText));
      return true;
    } catch (...) {
      return false;
    }
  }

  bool linkFileLineage(const KobString& path, LineageObjectFactory*, LineageGraph* graph) override {
    return link(graph, "FILE", {&path});
  }
  bool linkProfileLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                          const KobString& p3) override {
    return link(graph, "PROFILE", {&p1, &p2, &p3});
  }
  bool linkRuleLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                       const KobString& p3, const KobString& p4) override {
    return link(graph, "RULE", {&p1, &p2, &p3, &p4});
  }
  bool linkTableLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                        const KobString& p3, const KobString& p4, const KobString& p5) override {
    return link(graph, "TABLE", {&p1, &p2, &p3, &p4, &p5});
  }
  bool linkDataLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2) override {
    return link(graph, "DATA", {&p1, &p2});
  }
  bool linkMonitorLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                          const KobString& p3, const KobString& p4) override {
    return link(graph, "MONITOR", {&p1, &p2, &p3, &p4});
  }
  bool linkQmvJobLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                         const KobString& p3, const KobString& p4, const KobString& p5) override {
    return link(graph, "QMVJOB", {&p1, &p2, &p3, &p4, &p5});
  }
  bool linkZelFileLineage(LineageObjectFactory*, LineageGraph* graph, const KobString& p1, const KobString& p2,
                          const KobString& p3, const KobString& p4, const KobString& p5) override {
    return link(graph, "ZELFILE", {&p1, &p2, &p3, &p4, &p5});
  }

  void release() override { delete this; }

 private:
  static bool link(LineageGraph* graph, const char* kind, std::initializer_list<const KobString*> parameters) {
    auto* objects = dynamic_cast<Graph*>(graph);
    if (!objects) return false;
    try {
      return objects->add(Entry{kind, fieldsOf(parameters)});
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

namespace kovault::detail {

KoLineageAnalysis* newLineageAnalysis() noexcept { return new (std::nothrow) Analysis(); }
KoResourceManager* newResourceManager() noexcept { return new (std::nothrow) ResourceManager(); }

}  // namespace kovault::detail
