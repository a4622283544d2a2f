#pragma once
// What the job document's writer and reader parts share inside the library: the text
// writer, the temporary resources of a snapshot, and the element walks of the reader.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kocore.h>
#include <koxml.h>

#include "bean_document.h"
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

// Writes the document as text, element by element, through the system's one escaping
// helper; a tree of the XML library would cost more than the text it ends up as. An
// element's start tag stays open until its first content or its end, so an element
// without content is written "<name/>", and attributes can be added only while it is
// open. A null attribute value is left out (it reads back as null). Once the text cannot
// grow every later step is a no-op; the writer checks failed() at the end.
class DocumentWriter {
 public:
  DocumentWriter() { add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

  void start(std::string_view name) {
    openContent();
    add("<");
    add(name);
    open_.push_back(std::string(name));
    startOpen_ = true;
  }
  void attr(std::string_view name, const KobString& value) {
    if (value.isNull()) return;
    add(" ");
    add(name);
    add("=\"");
    escaped(value.view(), XmlPlace::Attribute);
    add("\"");
  }
  void attr(std::string_view name, int value) { attr(name, intText(value)); }
  void text(const KobString& value) {
    if (value.isEmpty()) return;
    openContent();
    escaped(value.view(), XmlPlace::Text);
  }
  // Markup that is already well-formed XML (a resource's content as written by koxml).
  void markup(const KobString& value) {
    openContent();
    add(value.view());
  }
  void end() {
    if (startOpen_) {
      add("/>");
      startOpen_ = false;
    } else {
      add("</");
      add(open_.back());
      add(">");
    }
    open_.pop_back();
  }
  // start, attributes, text and end of an element without child elements.
  void textElement(std::string_view name, const KobString& value) {
    start(name);
    text(value);
    end();
  }

  bool failed() const { return failed_; }
  // The whole document; call once every element has ended.
  KobString finish() {
    add("\n");
    return failed_ ? KobString() : std::move(out_);
  }

 private:
  void openContent() {
    if (!startOpen_) return;
    add(">");
    startOpen_ = false;
  }
  void add(std::string_view piece) {
    if (!failed_ && !out_.append(piece)) failed_ = true;
  }
  void escaped(std::string_view piece, XmlPlace place) {
    if (!failed_ && !appendXmlEscaped(out_, piece, place)) failed_ = true;
  }

  KobString out_{""};
  std::vector<std::string> open_;  // names of the elements not yet ended
  bool startOpen_ = false;
  bool failed_ = false;
};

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
