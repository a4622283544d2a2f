// KoXmlWriter: documents written straight to text. Its escaping lives with the
// character rules in xml_text.cpp.
#include <koxml/ko_xml_writer.h>

void KoXmlWriter::declaration() noexcept { add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

void KoXmlWriter::start(std::string_view name) noexcept {
  closeStartTag();
  add("<");
  add(name);
  if (!ok_) return;
  try {
    open_.emplace_back(name);
  } catch (...) {
    ok_ = false;
    return;
  }
  startOpen_ = true;
}

void KoXmlWriter::attr(std::string_view name, const KobString& value) noexcept {
  if (value.isNull()) return;
  if (!attributeAllowed()) return;
  add(" ");
  add(name);
  add("=\"");
  escaped(value.view(), KoXmlPlace::Attribute);
  add("\"");
}

void KoXmlWriter::attr(std::string_view name, int value) noexcept {
  // An int has at most 11 characters; no text of its own is needed.
  char digits[12];
  char* end = digits + sizeof digits;
  char* at = end;
  // Counted as negative so that INT_MIN needs no special case.
  int rest = value < 0 ? value : -value;
  do {
    *--at = static_cast<char>('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) *--at = '-';
  if (!attributeAllowed()) return;
  add(" ");
  add(name);
  add("=\"");
  add(std::string_view(at, static_cast<size_t>(end - at)));
  add("\"");
}

void KoXmlWriter::text(const KobString& value) noexcept {
  if (value.isEmpty()) return;
  closeStartTag();
  escaped(value.view(), KoXmlPlace::Text);
}

void KoXmlWriter::end() noexcept {
  if (open_.empty()) {
    ok_ = false;  // more ends than starts: the document would not be well-formed
    return;
  }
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

void KoXmlWriter::textElement(std::string_view name, const KobString& value) noexcept {
  start(name);
  text(value);
  end();
}

void KoXmlWriter::markup(std::string_view markup) noexcept {
  closeStartTag();
  add(markup);
}

void KoXmlWriter::takeBack() noexcept {
  if (out_->length() > startLength_) out_->cutRight(out_->length() - startLength_);
  if (startNull_) out_->setNull();
}

bool KoXmlWriter::attributeAllowed() noexcept {
  if (!startOpen_) ok_ = false;  // it would land in content: the document would be broken
  return ok_;
}

void KoXmlWriter::closeStartTag() noexcept {
  if (!startOpen_) return;
  add(">");
  startOpen_ = false;
}
