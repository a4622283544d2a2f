// Character and name rules, and text collection over the tree.
#include <cstring>

#include "koxml_internal.h"

namespace koxml::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the XML character at s[i], or 0 when the bytes there are not one.
size_t xmlCharLength(const unsigned char* s, size_t i, size_t n) noexcept {
  unsigned char c = s[i];
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    if (c == 0xEF && c1 == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) return 0;  // U+FFFE/F
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// U+FFFE and U+FFFF are one three-byte sequence each; they are replaced whole.
size_t badLength(const unsigned char* s, size_t i, size_t n) noexcept {
  if (s[i] == 0xEF && i + 2 < n && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) return 3;
  return 1;
}

bool isTextNode(const xmlNode* node) noexcept {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

void appendContent(const xmlNode* node, std::string& out) {
  if (node->content) out.append(reinterpret_cast<const char*>(node->content));
}

}  // namespace

std::string_view cleanText(std::string_view text, std::string& scratch) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t len = xmlCharLength(s, i, n);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return text;
  scratch.assign(text.data(), i);
  while (i < n) {
    size_t len = xmlCharLength(s, i, n);
    if (len) {
      scratch.append(text.data() + i, len);
      i += len;
    } else {
      scratch.append(kReplacement);
      i += badLength(s, i, n);
    }
  }
  return scratch;
}

bool isQName(const KobString& name) noexcept {
  if (name.isEmpty() || std::strlen(name.c_str()) != name.length()) return false;
  std::string scratch;
  try {
    if (cleanText(name.view(), scratch).data() != name.view().data()) return false;
  } catch (...) {
    return false;
  }
  return xmlValidateQName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) == 0;
}

std::string qualifiedName(const xmlNode* node) {
  std::string out;
  if (node->ns && node->ns->prefix) {
    out.append(reinterpret_cast<const char*>(node->ns->prefix));
    out.push_back(':');
  }
  if (node->name) out.append(reinterpret_cast<const char*>(node->name));
  return out;
}

bool hasQualifiedName(const xmlChar* prefix, const xmlChar* local, std::string_view name) noexcept {
  std::string_view l(local ? reinterpret_cast<const char*>(local) : "");
  if (!prefix) return l == name;
  std::string_view p(reinterpret_cast<const char*>(prefix));
  return name.size() == p.size() + 1 + l.size() && name.substr(0, p.size()) == p && name[p.size()] == ':' &&
         name.substr(p.size() + 1) == l;
}

void collectText(const xmlNode* node, bool all, std::string& out) {
  if (node->type != XML_ELEMENT_NODE) {
    if (isTextNode(node) || node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) appendContent(node, out);
    return;
  }
  if (!all) {
    for (const xmlNode* c = node->children; c; c = c->next)
      if (isTextNode(c)) appendContent(c, out);
    return;
  }
  // Iterative, so that a deep tree built by hand cannot exhaust the stack. Entity
  // references are not entered: their children belong to the entity declaration.
  const xmlNode* c = node->children;
  while (c && c != node) {
    if (isTextNode(c)) appendContent(c, out);
    if (c->type == XML_ELEMENT_NODE && c->children) {
      c = c->children;
      continue;
    }
    while (c != node && !c->next) c = c->parent;
    if (c != node) c = c->next;
  }
}

bool isTreeNode(const xmlNode* node) noexcept {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
      return true;
    default:
      return false;
  }
}

}  // namespace koxml::detail
