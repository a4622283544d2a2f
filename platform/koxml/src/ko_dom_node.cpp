// KoDomNode: building, changing and reading the tree through node handles.
#include <climits>
#include <new>

#include "koxml_internal.h"

using namespace koxml::detail;

namespace {

constexpr const char* kNotElement = "the node is not an element";

// Reports through the document the node belongs to. For a null node, or a document without a
// KoDomImpl behind it, there is nowhere to store the text and the call does nothing, so a failure
// on a null handle shows only in the return value.
void fail(const xmlNode* node, std::string_view text, std::string_view detail = {},
          std::string_view tail = {}) noexcept {
  if (KoDomImpl* impl = KoDomImpl::of(const_cast<xmlNodePtr>(node))) impl->setError(text, detail, tail);
}

xmlNodePtr element(KoDomNode handle) noexcept {
  xmlNodePtr node = KoDomImpl::raw(handle);
  return node && node->type == XML_ELEMENT_NODE ? node : nullptr;
}

// Linked by hand rather than with xmlAddChild, which may merge a text node into its
// neighbour and free it, leaving the caller's handle dangling.
void linkLast(xmlNodePtr parent, xmlNodePtr child) noexcept {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

// With at least one child present, parent->last stays right as it is; the empty case goes to
// linkLast, which sets both ends.
void linkFirst(xmlNodePtr parent, xmlNodePtr child) noexcept {
  if (!parent->children) return linkLast(parent, child);
  child->parent = parent;
  child->prev = nullptr;
  child->next = parent->children;
  parent->children->prev = child;
  parent->children = child;
}

// libxml2 keeps namespace declarations in a node's nsDef list, not among its properties, so the
// attribute methods must branch on this test before they search.
bool isNamespaceAttribute(std::string_view name) noexcept { return name == "xmlns" || name.substr(0, 6) == "xmlns:"; }

// Compares the prefix as written, not the namespace URI, so "p:id" and "q:id" are different names
// even when both prefixes are bound to the same URI.
xmlAttrPtr findAttribute(xmlNodePtr node, std::string_view name) noexcept {
  for (xmlAttrPtr a = node->properties; a; a = a->next)
    if (hasQualifiedName(a->ns ? a->ns->prefix : nullptr, a->name, name)) return a;
  return nullptr;
}

// The namespace a prefixed name binds to in node's scope, or null (the name is then
// kept as written, as the parser keeps a name whose prefix is not declared).
xmlNsPtr bindPrefix(xmlNodePtr node, std::string_view name, std::string& prefix) {
  size_t colon = name.find(':');
  // A name without a prefix gives null and leaves prefix empty. That is right for attributes,
  // which the default namespace does not cover; addChild looks up the default namespace for
  // elements itself.
  if (colon == std::string_view::npos) return nullptr;
  prefix.assign(name.substr(0, colon));
  return xmlSearchNs(node->doc, node, BAD_CAST prefix.c_str());
}

// A NUL-terminated form of a cleaned text (cleanText never leaves a NUL inside).
const xmlChar* terminated(const KobString& original, std::string_view cleaned, const std::string& scratch) noexcept {
  // cleanText returns the original view when nothing changed, so comparing data pointers tells
  // which of the two strings backs the result.
  return BAD_CAST(cleaned.data() == original.view().data() ? original.c_str() : scratch.c_str());
}

}  // namespace

KoDomNode KoDomNode::addChild(const KobString& name) const noexcept {
  xmlNodePtr parent = element(*this);
  if (!parent) {
    fail(KoDomImpl::raw(*this), kNotElement);
    return {};
  }
  if (!isQName(name)) {
    fail(parent, "invalid element name '", name.view(), "'");
    return {};
  }
  try {
    std::string prefix;
    std::string_view n = name.view();
    xmlNsPtr ns = bindPrefix(parent, n, prefix);
    xmlNodePtr child;
    // With a bound prefix only the local part becomes the node's name: for "p:item" the prefix has
    // size 1, so the name starts at offset 2, "item". An unprefixed name takes the default
    // namespace in scope, if there is one, and an undeclared prefix stays inside the name.
    if (ns)
      child = xmlNewDocNode(parent->doc, ns, BAD_CAST(name.c_str() + prefix.size() + 1), nullptr);
    else if (n.find(':') == std::string_view::npos)
      child = xmlNewDocNode(parent->doc, xmlSearchNs(parent->doc, parent, nullptr), BAD_CAST name.c_str(), nullptr);
    else
      child = xmlNewDocNode(parent->doc, nullptr, BAD_CAST name.c_str(), nullptr);
    if (!child) {
      fail(parent, kOutOfMemory);
      return {};
    }
    linkLast(parent, child);
    return KoDomImpl::wrap(child);
  } catch (...) {
    fail(parent, kOutOfMemory);
    return {};
  }
}

KoDomNode KoDomNode::addChild(KoDomNode node) const noexcept {
  xmlNodePtr parent = element(*this);
  xmlNodePtr child = KoDomImpl::raw(node);
  if (!parent) {
    fail(KoDomImpl::raw(*this), kNotElement);
    return {};
  }
  if (!child || !isTreeNode(child)) {
    fail(parent, "there is no node to add");
    return {};
  }
  if (child->doc != parent->doc) {
    fail(parent, "the node belongs to another document");
    return {};
  }
  // The walk starts at the parent itself, so adding a node to itself is refused along with adding
  // it to a descendant; either would make a cycle.
  for (xmlNodePtr p = parent; p; p = p->parent) {
    if (p == child) {
      fail(parent, "a node cannot be added below itself");
      return {};
    }
  }
  // A node without a parent is in the detached set and must leave it now; otherwise freeDocument
  // would free it once from the set and again with the tree.
  if (child->parent)
    xmlUnlinkNode(child);
  else if (KoDomImpl* impl = KoDomImpl::of(parent))
    impl->detached.erase(child);
  linkLast(parent, child);
  // A node moved from elsewhere may use declarations of its old ancestors.
  if (child->type == XML_ELEMENT_NODE) xmlReconciliateNs(parent->doc, child);
  return node;
}

bool KoDomNode::removeChild(KoDomNode node) const noexcept {
  xmlNodePtr parent = element(*this);
  xmlNodePtr child = KoDomImpl::raw(node);
  KoDomImpl* impl = KoDomImpl::of(parent);
  if (!parent || !impl) {
    fail(KoDomImpl::raw(*this), kNotElement);
    return false;
  }
  if (!child || !isTreeNode(child) || child->parent != parent) {
    fail(parent, "the node is not a child of this element");
    return false;
  }
  // Recorded before it is unlinked: if the insert throws, the tree is still unchanged, and at no
  // point is the child without an owner.
  try {
    impl->detached.insert(child);
  } catch (...) {
    fail(parent, kOutOfMemory);
    return false;
  }
  xmlUnlinkNode(child);
  // The child may use namespaces declared on its old ancestors; this gives it declarations of its
  // own, so that it no longer depends on them.
  if (child->type == XML_ELEMENT_NODE) xmlReconciliateNs(child->doc, child);
  return true;
}

bool KoDomNode::setAttributeValue(const KobString& name, const KobString& value) const noexcept {
  xmlNodePtr node = element(*this);
  if (!node) {
    fail(KoDomImpl::raw(*this), kNotElement);
    return false;
  }
  if (!isQName(name)) {
    fail(node, "invalid attribute name '", name.view(), "'");
    return false;
  }
  try {
    std::string_view n = name.view();
    xmlAttrPtr existing = isNamespaceAttribute(n) ? nullptr : findAttribute(node, n);
    if (value.isNull()) {
      // Elements and attributes point at the declaration record itself, so freeing it could leave
      // them dangling. Removing an absent ordinary attribute, by contrast, counts as success.
      if (isNamespaceAttribute(n)) {
        fail(node, "a namespace declaration cannot be removed");
        return false;
      }
      if (existing) xmlRemoveProp(existing);
      return true;
    }
    std::string scratch;
    std::string_view cleaned = cleanText(value.view(), scratch);
    const xmlChar* text = terminated(value, cleaned, scratch);

    if (isNamespaceAttribute(n)) {
      // "xmlns:p" gives the prefix "p" from offset 6; plain "xmlns" has length 5 and gives a null
      // prefix, which is how libxml2 marks the default namespace.
      std::string prefixText(n.size() > 5 ? n.substr(6) : std::string_view());
      const xmlChar* prefix = n.size() > 5 ? BAD_CAST prefixText.c_str() : nullptr;
      for (xmlNsPtr d = node->nsDef; d; d = d->next) {
        if (xmlStrEqual(d->prefix, prefix)) {
          // The record stays and only its URI changes, so nodes already bound to it move to the
          // new URI. The new string is made before the old one is freed, so running out of memory
          // leaves the declaration intact.
          xmlChar* href = xmlStrdup(text);
          if (!href) throw std::bad_alloc();
          xmlFree(const_cast<xmlChar*>(d->href));
          d->href = href;
          return true;
        }
      }
      // Reached when this element does not declare the prefix itself. A declaration of the same
      // prefix on an ancestor is left as it is and is hidden from here down.
      if (!xmlNewNs(node, text, prefix)) {
        fail(node, "invalid namespace declaration '", n, "'");
        return false;
      }
      return true;
    }

    xmlAttrPtr set;
    // An existing attribute is set through its own namespace and stored name. A new one is split
    // as in addChild: "p:attr" with p in scope is stored as "attr" in that namespace, otherwise
    // under the whole name.
    if (existing) {
      set = xmlSetNsProp(node, existing->ns, existing->name, text);
    } else {
      std::string prefix;
      xmlNsPtr ns = bindPrefix(node, n, prefix);
      set = ns ? xmlSetNsProp(node, ns, BAD_CAST(name.c_str() + prefix.size() + 1), text)
               : xmlSetNsProp(node, nullptr, BAD_CAST name.c_str(), text);
    }
    if (!set) throw std::bad_alloc();
    return true;
  } catch (...) {
    fail(node, kOutOfMemory);
    return false;
  }
}

KobString KoDomNode::getAttributeValue(const KobString& name) const noexcept {
  xmlNodePtr node = element(*this);
  if (!node) return {};
  try {
    std::string_view n = name.view();
    if (isNamespaceAttribute(n)) {
      // Only declarations on this element are searched, not inherited ones. A declaration with
      // prefix "p" is compared as "xmlns:p" and one without a prefix as "xmlns"; a missing URI
      // reads as "" so that it is not taken for an absent attribute.
      for (xmlNsPtr d = node->nsDef; d; d = d->next) {
        if (hasQualifiedName(d->prefix ? BAD_CAST "xmlns" : nullptr, d->prefix ? d->prefix : BAD_CAST "xmlns", n))
          return KobString(reinterpret_cast<const char*>(d->href ? d->href : BAD_CAST ""));
      }
      return {};
    }
    xmlAttrPtr a = findAttribute(node, n);
    if (!a) return {};
    std::string out;
    // The value may be split over several text nodes, which are joined here; entity references
    // among them add nothing. An attribute without children gives "", not null.
    for (xmlNodePtr c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) out.append(reinterpret_cast<const char*>(c->content));
    return KobString(std::move(out));
  } catch (...) {
    fail(node, kOutOfMemory);
    return {};
  }
}

bool KoDomNode::setValue(const KobString& text) const noexcept {
  xmlNodePtr node = KoDomImpl::raw(*this);
  if (!node) return false;
  try {
    std::string scratch;
    std::string_view cleaned = cleanText(text.view(), scratch);
    // The libxml2 calls below take the length as an int, so a larger size would not survive the
    // cast.
    if (cleaned.size() > static_cast<size_t>(INT_MAX)) {
      fail(node, "the text is too long");
      return false;
    }
    // A text or CDATA node is changed in place, so the caller's handle on it stays valid.
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      xmlNodeSetContentLen(node, BAD_CAST cleaned.data(), static_cast<int>(cleaned.size()));
      return true;
    }
    if (node->type != XML_ELEMENT_NODE) {
      fail(node, "the node holds no text");
      return false;
    }
    // The new text node is made before any old one is removed, so a failed allocation leaves the
    // element's text as it was. An empty text needs no node and just clears the old ones.
    xmlNodePtr fresh = nullptr;
    if (!cleaned.empty()) {
      fresh = xmlNewDocTextLen(node->doc, BAD_CAST cleaned.data(), static_cast<int>(cleaned.size()));
      if (!fresh) throw std::bad_alloc();
    }
    // The old text nodes are freed at once rather than kept as detached, so handles on them must
    // not be used afterwards. The next pointer is read first because the node may be gone by the
    // end of the step.
    for (xmlNodePtr c = node->children; c;) {
      xmlNodePtr next = c->next;
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
      }
      c = next;
    }
    // The new text goes before the remaining children: setting "z" on <a>x<b/>y</a> gives
    // <a>z<b/></a>.
    if (fresh) linkFirst(node, fresh);
    return true;
  } catch (...) {
    fail(node, kOutOfMemory);
    return false;
  }
}

KobString KoDomNode::getValue(bool all) const noexcept {
  xmlNodePtr node = KoDomImpl::raw(*this);
  if (!node) return {};
  try {
    std::string out;
    collectText(node, all, out);
    return KobString(std::move(out));
  } catch (...) {
    fail(node, kOutOfMemory);
    return {};
  }
}

KoDomNode KoDomNode::getFirstChild(bool anyNode) const noexcept {
  // Only elements are entered. The children pointer of an entity reference can lead to the
  // entity's declaration, which is not part of the tree walked here.
  xmlNodePtr node = element(*this);
  if (!node) return {};
  for (xmlNodePtr c = node->children; c; c = c->next)
    if (anyNode ? isTreeNode(c) : c->type == XML_ELEMENT_NODE) return KoDomImpl::wrap(c);
  return {};
}

KoDomNode KoDomNode::getNextSibling(bool anyNode) const noexcept {
  xmlNodePtr node = KoDomImpl::raw(*this);
  if (!node) return {};
  // Unlinking clears the next pointer, so a loop that removes children must fetch the next sibling
  // before it removes the current one.
  for (xmlNodePtr c = node->next; c; c = c->next)
    if (anyNode ? isTreeNode(c) : c->type == XML_ELEMENT_NODE) return KoDomImpl::wrap(c);
  return {};
}

KobString KoDomNode::getName() const noexcept {
  xmlNodePtr node = KoDomImpl::raw(*this);
  if (!node) return {};
  try {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        return KobString(qualifiedName(node));
      case XML_TEXT_NODE:
        return KobString("#text");
      case XML_CDATA_SECTION_NODE:
        return KobString("#cdata-section");
      case XML_COMMENT_NODE:
        return KobString("#comment");
      // Processing instructions and entity references keep their target or name in node->name.
      default:
        return KobString(reinterpret_cast<const char*>(node->name ? node->name : BAD_CAST ""));
    }
  } catch (...) {
    return {};
  }
}
