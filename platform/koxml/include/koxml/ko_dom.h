#pragma once
#include <kocore.h>

class KoDom;
struct KoDomImpl;

// A handle on one node of a KoDom document: a plain value, cheap to copy, valid while
// the document that holds the node lives (and until loadXML, startNewDocument or
// release replaces that document). A default-constructed handle is null.
//
// "anyNode" false walks element nodes only; true also visits text, CDATA, comment,
// processing-instruction and entity-reference nodes. Custom entity references are kept
// as they came (written back as "&name;") and give no text; they are never expanded.
class KO_API KoDomNode {
 public:
  KoDomNode() noexcept = default;

  bool null() const noexcept { return node_ == nullptr; }

  // Appends a new element (a QName such as "job" or "p:item"; a prefix in scope binds
  // to its namespace). Null, with the document's error text set, for a name XML cannot
  // carry or a node that is not an element.
  KoDomNode addChild(const KobString& name) const noexcept;
  // Appends a node of the same document: an imported copy, a removed node, or a node
  // moved from elsewhere in the tree. Gives the node, or null when it belongs to
  // another document or would become its own descendant.
  KoDomNode addChild(KoDomNode node) const noexcept;
  // Detaches a direct child. The child stays valid (and may be added again) until the
  // document goes, which frees it.
  bool removeChild(KoDomNode child) const noexcept;

  // A null value removes the attribute, so that null and "" read back as they were set.
  // Characters XML 1.0 cannot carry (controls other than TAB/LF/CR, NUL, bad UTF-8)
  // are stored as U+FFFD.
  bool setAttributeValue(const KobString& name, const KobString& value) const noexcept;
  // Matches the qualified name as written ("p:attr"); null when absent.
  KobString getAttributeValue(const KobString& name) const noexcept;

  // Replaces the element's own text (its direct text and CDATA children); child
  // elements stay. Same character rule as setAttributeValue.
  bool setValue(const KobString& text) const noexcept;
  // all false: the node's own direct text; all true: every descendant text, in order.
  // "" for an element without text; null for a null handle.
  KobString getValue(bool all) const noexcept;

  KoDomNode getFirstChild(bool anyNode) const noexcept;
  KoDomNode getNextSibling(bool anyNode) const noexcept;

  // Elements: the qualified name as written ("prefix:local"). Other nodes: "#text",
  // "#cdata-section", "#comment", a processing instruction's target, an entity
  // reference's name. Null for a null handle.
  KobString getName() const noexcept;

 private:
  friend class KoDom;
  friend struct KoDomImpl;
  explicit KoDomNode(void* node) noexcept : node_(node) {}

  void* node_ = nullptr;  // the library's node; owned by its document
};

// One XML document. Made by its constructor, empty until startNewDocument or loadXML;
// the destructor (or release) frees the document with every node in it, including
// imported or removed nodes that were never attached. Used by one thread at a time.
class KO_API KoDom {
 public:
  KoDom() noexcept;
  ~KoDom();
  KoDom(const KoDom&) = delete;
  KoDom& operator=(const KoDom&) = delete;

  // Replaces the document by a new one holding only the root element.
  bool startNewDocument(const KobString& rootName) noexcept;
  // Replaces the document by the parsed text; on failure the previous document stays
  // and getErrorMessage gives "line <n>: <message>". The declared encoding is honoured.
  bool loadXML(const KobString& text) noexcept;
  // Frees the document; the object may be used again.
  void release() noexcept;

  KoDomNode getRoot() const noexcept;  // null when there is no document

  // declaration true, node null: the whole document with the XML declaration;
  // declaration false, node null: the whole document without it;
  // a node: that node alone (after the declaration when asked for), with the namespace
  // declarations it needs. UTF-8; adds no whitespace. Null text on failure.
  KobString createXML(bool declaration, KoDomNode node) noexcept;
  // Writes the whole document (or the node) with the declaration, in UTF-8. format 1
  // indents: whitespace is added only between elements, never inside an element that
  // has text. The text is made in full before the file is opened.
  bool createFile(const KobString& path, int format, KoDomNode node) noexcept;

  // A deep copy of a node of any document, owned by this one and detached until added
  // with KoDomNode::addChild. Null when there is no document or the copy fails.
  KoDomNode importNode(KoDomNode foreign) noexcept;

  KobString getErrorMessage() const noexcept;

 private:
  KoDomImpl* impl_;  // null only when memory ran out in the constructor
};
