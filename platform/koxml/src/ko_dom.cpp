// KoDom: the document, its life cycle, text in and out, and imports.
#include <new>

#include "koxml_internal.h"

using namespace koxml::detail;

namespace {

// The tree is UTF-8 whatever the input declared; the declaration written says so.
void markUtf8(xmlDocPtr doc) noexcept {
  xmlChar* utf8 = xmlStrdup(BAD_CAST "UTF-8");
  if (!utf8) return;  // the writer then escapes non-ASCII characters: still correct
  if (doc->encoding) xmlFree(const_cast<xmlChar*>(doc->encoding));
  doc->encoding = utf8;
}

constexpr const char* kNoDocument = "there is no document";
constexpr const char* kForeignNode = "the node belongs to another document";

}  // namespace

// The three pieces are joined into a separate string before the stored error is replaced. If
// memory runs out here too, the error becomes null rather than keeping the text of an earlier
// failure.
void KoDomImpl::setError(std::string_view text, std::string_view detail, std::string_view tail) noexcept {
  try {
    std::string full;
    full.reserve(text.size() + detail.size() + tail.size());
    full.append(text).append(detail).append(tail);
    error = KobString(std::move(full));
  } catch (...) {
    error = KobString(nullptr);
  }
}

void KoDomImpl::freeDocument() noexcept {
  // Nodes first: freeing a node consults its document's dictionary.
  for (xmlNodePtr node : detached) xmlFreeNode(node);
  // Clearing the set together with nulling doc lets a later call, such as the destructor after
  // release, find nothing left to free.
  detached.clear();
  if (doc) xmlFreeDoc(doc);
  doc = nullptr;
}

// Callers pass a fully built document, so the old one is freed only once its replacement is
// certain. The error text is left alone, so a success does not erase the message of an earlier
// failure.
void KoDomImpl::adopt(xmlDocPtr fresh) noexcept {
  freeDocument();
  markUtf8(fresh);
  // KoDomImpl::of follows this pointer from a node, which is how KoDomNode methods reach the error
  // text and the detached set.
  fresh->_private = this;
  doc = fresh;
}

KoDom::KoDom() noexcept : impl_(new (std::nothrow) KoDomImpl) { ensureParser(); }

KoDom::~KoDom() {
  if (!impl_) return;
  impl_->freeDocument();
  delete impl_;
}

void KoDom::release() noexcept {
  if (impl_) impl_->freeDocument();
}

bool KoDom::startNewDocument(const KobString& rootName) noexcept {
  if (!impl_) return false;
  if (!isQName(rootName)) {
    impl_->setError("invalid element name '", rootName.view(), "'");
    return false;
  }
  xmlDocPtr fresh = xmlNewDoc(BAD_CAST "1.0");
  // A prefixed root name such as "p:root" is stored whole and without a namespace, since a new
  // document declares none yet.
  xmlNodePtr root = fresh ? xmlNewDocNode(fresh, nullptr, BAD_CAST rootName.c_str(), nullptr) : nullptr;
  if (!root) {
    if (fresh) xmlFreeDoc(fresh);
    impl_->setError(kOutOfMemory);
    return false;
  }
  xmlDocSetRootElement(fresh, root);
  impl_->adopt(fresh);
  return true;
}

bool KoDom::loadXML(const KobString& text) noexcept {
  if (!impl_) return false;
  try {
    std::string error;
    // The text is parsed into a separate document, and the current one is replaced only by adopt
    // below.
    xmlDocPtr fresh = parseDocument(text.view(), error);
    if (!fresh) {
      impl_->setError(error);
      return false;
    }
    impl_->adopt(fresh);
    return true;
  } catch (...) {
    impl_->setError(kOutOfMemory);
    return false;
  }
}

KoDomNode KoDom::getRoot() const noexcept {
  if (!impl_ || !impl_->doc) return {};
  return KoDomImpl::wrap(xmlDocGetRootElement(impl_->doc));
}

KobString KoDom::createXML(bool declaration, KoDomNode node) noexcept {
  if (!impl_) return {};
  xmlNodePtr raw = KoDomImpl::raw(node);
  if (!impl_->doc) {
    impl_->setError(kNoDocument);
    return {};
  }
  // Detached nodes pass this test as well: an imported or removed node keeps its doc pointer, so
  // it can be written without being in the tree.
  if (raw && raw->doc != impl_->doc) {
    impl_->setError(kForeignNode);
    return {};
  }
  try {
    std::string out;
    std::string error;
    if (!serialize(impl_->doc, raw, declaration, false, out, error)) {
      impl_->setError(error);
      return {};
    }
    return KobString(std::move(out));
  } catch (...) {
    impl_->setError(kOutOfMemory);
    return {};
  }
}

bool KoDom::createFile(const KobString& path, int format, KoDomNode node) noexcept {
  if (!impl_) return false;
  xmlNodePtr raw = KoDomImpl::raw(node);
  if (!impl_->doc) {
    impl_->setError(kNoDocument);
    return false;
  }
  if (raw && raw->doc != impl_->doc) {
    impl_->setError(kForeignNode);
    return false;
  }
  try {
    std::string out;
    std::string error;
    // The || stops at a failed serialize, so an existing file at path is not truncated when the
    // text cannot be made.
    if (!serialize(impl_->doc, raw, true, format != 0, out, error) || !writeFile(path, out, error)) {
      impl_->setError(error);
      return false;
    }
    return true;
  } catch (...) {
    impl_->setError(kOutOfMemory);
    return false;
  }
}

KoDomNode KoDom::importNode(KoDomNode foreign) noexcept {
  if (!impl_) return {};
  xmlNodePtr source = KoDomImpl::raw(foreign);
  if (!impl_->doc) {
    impl_->setError(kNoDocument);
    return {};
  }
  if (!source || !isTreeNode(source)) {
    impl_->setError("there is no node to import");
    return {};
  }
  // The copy declares on itself every namespace it uses that was declared above it.
  xmlNodePtr copy = xmlDocCopyNode(source, impl_->doc, 1);
  if (!copy) {
    impl_->setError("the node could not be copied");
    return {};
  }
  // Until the set holds the copy, nothing else would free it, so a failed insert has to free it
  // here.
  try {
    impl_->detached.insert(copy);
  } catch (...) {
    xmlFreeNode(copy);
    impl_->setError(kOutOfMemory);
    return {};
  }
  return KoDomImpl::wrap(copy);
}

KobString KoDom::getErrorMessage() const noexcept {
  try {
    // A null impl_ means the constructor's allocation failed, so there is no stored text to
    // return.
    if (!impl_) return KobString(kOutOfMemory);
    return impl_->error;
  } catch (...) {
    return {};
  }
}
