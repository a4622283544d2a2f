#pragma once
// Shared by the koxml sources only; the one place that sees both KoDom and libxml2.
#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include <koxml.h>

// The state behind one KoDom. The document's _private points here, so a node handle
// reaches its document's error text and detached-node list through node->doc.
struct KoDomImpl {
  // Owned; null when there is no document.
  xmlDocPtr doc = nullptr;
  // Nodes of doc that hang in no tree: imports not yet added and removed children.
  // They are freed with doc. Every member has parent == nullptr.
  std::unordered_set<xmlNodePtr> detached;
  // Last failure of this document or one of its nodes.
  KobString error;

  void setError(std::string_view text, std::string_view detail = {}, std::string_view tail = {}) noexcept;
  // Frees doc and every detached node; handles into it become invalid.
  void freeDocument() noexcept;
  // Installs a fresh document in place of the current one.
  void adopt(xmlDocPtr fresh) noexcept;

  static xmlNodePtr raw(KoDomNode node) noexcept { return static_cast<xmlNodePtr>(node.node_); }
  static KoDomNode wrap(xmlNodePtr node) noexcept { return KoDomNode(node); }
  // The KoDom state behind a node, or null for a node of a document koxml did not make.
  static KoDomImpl* of(xmlNodePtr node) noexcept {
    return node && node->doc ? static_cast<KoDomImpl*>(node->doc->_private) : nullptr;
  }
};

namespace koxml::detail {

inline constexpr const char* kOutOfMemory = "out of memory";

// xmlInitParser, exactly once per process.
void ensureParser() noexcept;

// The text with every character XML 1.0 cannot carry (NUL, controls other than TAB, LF
// and CR, U+FFFE, U+FFFF, bytes that are not UTF-8) replaced by U+FFFD. Gives `text`
// itself when nothing needs replacing, else a view of `scratch`. May throw bad_alloc.
std::string_view cleanText(std::string_view text, std::string& scratch);

// A name XML (with namespaces) can carry as an element or attribute name.
bool isQName(const KobString& name) noexcept;

// "prefix:local" or "local" as written, and whether a node's name equals `name`.
std::string qualifiedName(const xmlNode* node);
bool hasQualifiedName(const xmlChar* prefix, const xmlChar* local, std::string_view name) noexcept;

// Appends the node's own text (all false) or all descendant text (all true). Custom
// entity references contribute nothing: they are never expanded.
void collectText(const xmlNode* node, bool all, std::string& out);

// Nodes a handle may stand on: elements, text, CDATA, comments, processing
// instructions and entity references (never attributes, DTD parts or documents).
bool isTreeNode(const xmlNode* node) noexcept;

// Parses hardened; null with `error` set to "line <n>: <message>" on failure.
xmlDocPtr parseDocument(std::string_view text, std::string& error);

// Serialises the whole document (node null) or one node, in UTF-8, appending to out.
// format adds indentation between elements. False with `error` set on failure.
bool serialize(xmlDocPtr doc, xmlNodePtr node, bool declaration, bool format, std::string& out, std::string& error);

// Writes text to path (created 0666 less the umask, truncated). False with `error` set.
bool writeFile(const KobString& path, std::string_view text, std::string& error);

}  // namespace koxml::detail
