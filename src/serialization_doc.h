#pragma once
// What the job document's writer and reader parts share inside the library: the text
// writer, the temporary resources of a snapshot, and the element walks of the reader.
#include <vector>

#include <kocore.h>
#include <koxml.h>

#include "impl_we_job.h"
#include "impl_we_resource.h"

namespace jobdoc {

inline KobString intText(int value) {
  KobString text;
  text.assign(value);
  return text;
}

inline KobString int64Text(int64_t value) {
  KobString text;
  text.assign(value);
  return text;
}

// The job document is written as text by koxml's writer: a tree of the XML library
// would cost more than the text it ends up as.
using DocumentWriter = KoXmlWriter;

// Takes the resources a snapshot adds for its running sub-jobs out of the job again, on
// every way out of the writer, so that the job keeps exactly the resources it had.
class TemporaryResources {
 public:
  explicit TemporaryResources(WEJobImpl* job) : job_(job) {}
  ~TemporaryResources() {
    for (const KobString& id : ids_) {
      if (WEResourceImpl* resource = job_->resources.find(id)) {
        job_->resources.erase(id);
        delete resource;
      }
    }
  }
  TemporaryResources(const TemporaryResources&) = delete;
  TemporaryResources& operator=(const TemporaryResources&) = delete;

  void add(const KobString& id) { ids_.push_back(id); }

 private:
  WEJobImpl* job_;
  std::vector<KobString> ids_;
};

// ---- Reading

inline bool named(KoDomNode node, const char* name) { return node.getName().compare(name, false) == 0; }
inline KobString attr(KoDomNode node, const char* name) { return node.getAttributeValue(KobString(name)); }
inline int intAttr(KoDomNode node, const char* name) { return attr(node, name).asInt(); }

// Walks the element children of a node: for (KoDomNode c : elements(n)).
struct ElementRange {
  KoDomNode first;
  struct Iterator {
    KoDomNode node;
    KoDomNode operator*() const { return node; }
    Iterator& operator++() {
      node = node.getNextSibling(false);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return node.null() != other.node.null(); }
  };
  Iterator begin() const { return {first}; }
  Iterator end() const { return {KoDomNode()}; }
};
inline ElementRange elements(KoDomNode parent) { return {parent.getFirstChild(false)}; }

}  // namespace jobdoc
