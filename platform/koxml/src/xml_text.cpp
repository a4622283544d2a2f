// Character and name rules, escaping, and text collection over the tree.
#include <cstring>

#include "koxml_internal.h"

namespace koxml::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[at] that XML 1.0 can carry, or 0;
// for 0, *skip is the length of the ill-formed part to replace (at least 1): the longest
// start of a valid sequence, so that one broken character gives one U+FFFD and never
// swallows the byte after it.
size_t xmlCharAt(const unsigned char* s, size_t at, size_t n, size_t* skip) noexcept {
  const unsigned char lead = s[at];
  *skip = 1;
  if (lead < 0x80) return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte (no overlongs, surrogates, > U+10FFFF)
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool fits = at + i < n && (i == 1 ? (s[at + i] >= low && s[at + i] <= high) : (s[at + i] & 0xC0) == 0x80);
    if (!fits) {
      *skip = i;
      return 0;
    }
  }
  // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
  if (length == 3 && lead == 0xEF && s[at + 1] == 0xBF && s[at + 2] >= 0xBE) {
    *skip = 3;
    return 0;
  }
  return length;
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
  size_t skip = 1;
  while (i < n) {
    size_t len = xmlCharAt(s, i, n, &skip);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return text;
  scratch.assign(text.data(), i);
  while (i < n) {
    size_t len = xmlCharAt(s, i, n, &skip);
    if (len) {
      scratch.append(text.data() + i, len);
      i += len;
    } else {
      scratch.append(kReplacement);
      i += skip;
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

// ---- Escaping

namespace {

// The reference for an ASCII character at a place, or empty when it stays as it is.
// Controls XML cannot carry are not here: the character rule replaces them first.
std::string_view referenceFor(unsigned char ch, KoXmlPlace place) noexcept {
  switch (ch) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '\r':
      return "&#13;";
    case '>':
      return place == KoXmlPlace::SingleQuoted ? std::string_view() : "&gt;";
    case '\'':
      return place == KoXmlPlace::Text ? std::string_view() : "&apos;";
    case '"':
      return place == KoXmlPlace::Attribute ? "&quot;" : std::string_view();
    case '\t':
      return place == KoXmlPlace::Text ? std::string_view() : "&#9;";
    case '\n':
      return place == KoXmlPlace::Text ? std::string_view() : "&#10;";
    default:
      return {};
  }
}

// Characters that may need a reference somewhere; every other ASCII character from
// U+0020 is written as it stands in every place.
constexpr bool mayNeedReference(unsigned char ch) noexcept {
  return ch < 0x20 || ch == '&' || ch == '<' || ch == '>' || ch == '\'' || ch == '"';
}

}  // namespace

void KoXmlWriter::escaped(std::string_view text, KoXmlPlace place) noexcept {
  using koxml::detail::kReplacement;
  using koxml::detail::xmlCharAt;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Runs that need no change are appended whole, without a copy of their own.
  size_t run = 0;
  size_t at = 0;
  auto put = [&](std::string_view reference, size_t next) {
    if (at > run) add(text.substr(run, at - run));
    add(reference);
    at = run = next;
  };
  while (ok_ && at < n) {
    const unsigned char ch = s[at];
    if (ch < 0x80 && !mayNeedReference(ch)) {
      ++at;
      continue;
    }
    size_t skip = 1;
    const size_t length = xmlCharAt(s, at, n, &skip);
    if (length == 0) {
      put(kReplacement, at + skip);
    } else if (length > 1) {
      at += length;
    } else {
      std::string_view reference = referenceFor(ch, place);
      if (ch == '>' && place == KoXmlPlace::SingleQuoted && at >= 2 && s[at - 1] == ']' && s[at - 2] == ']')
        reference = "&gt;";
      if (reference.empty()) {
        ++at;
      } else {
        put(reference, at + 1);
      }
    }
  }
  // Also for an empty rest: like every append, it makes a null text empty.
  add(text.substr(run));
}

bool appendXmlEscaped(KobString& out, std::string_view text, KoXmlPlace place) noexcept {
  KoXmlWriter writer(out);
  writer.escaped(text, place);
  if (writer.ok()) return true;
  writer.takeBack();
  return false;
}
