// Parsing, serialising and writing files: the only code that drives libxml2's parser
// and writer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include "koxml_internal.h"

namespace koxml::detail {

namespace {

// Parser options: never XML_PARSE_NOENT (entity substitution), XML_PARSE_DTDLOAD or
// XML_PARSE_HUGE, so nothing outside the text is read and the amplification limits hold.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

const struct ParserInit {
  ParserInit() { ensureParser(); }
} parserInit;

// Collects the library's error reports for this thread while it lives, so that none
// reaches stderr and the first one can be given to the caller. libxml2 keeps the
// handler per thread, so the guard affects no other thread.
class ErrorCapture {
 public:
  ErrorCapture() noexcept : previous_(xmlStructuredError), previousContext_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(this, &ErrorCapture::onError);
  }
  ~ErrorCapture() { xmlSetStructuredErrorFunc(previousContext_, previous_); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // The first fatal error, else the first error; empty when none was reported.
  std::string text() const {
    const Report& r = fatal_.set ? fatal_ : error_;
    if (!r.set) return {};
    return "line " + std::to_string(r.line) + ": " + r.message;
  }

 private:
  struct Report {
    bool set = false;
    int line = 0;
    std::string message;
  };

  static void onError(void* context, xmlErrorPtr error) {
    auto* self = static_cast<ErrorCapture*>(context);
    if (!error || error->level < XML_ERR_ERROR) return;
    Report& r = error->level == XML_ERR_FATAL ? self->fatal_ : self->error_;
    if (r.set) return;
    try {
      std::string message = error->message ? error->message : "unknown XML error";
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
      r.message = std::move(message);
      r.line = error->line;
      r.set = true;
    } catch (...) {
      // A report that cannot be stored is dropped; the failure is still reported.
    }
  }

  xmlStructuredErrorFunc previous_;
  void* previousContext_;
  Report fatal_;
  Report error_;
};

// Output sink for xmlSaveToIO: the text grows in place, without a second copy.
int appendOutput(void* context, const char* buffer, int len) {
  try {
    static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(len));
    return len;
  } catch (...) {
    return -1;
  }
}

int closeOutput(void*) { return 0; }

// True when an ancestor declares namespaces: the node alone would then lack
// declarations it may use, so it is written from a copy that carries them.
bool needsOwnDeclarations(const xmlNode* node) noexcept {
  if (node->type != XML_ELEMENT_NODE) return false;
  for (const xmlNode* p = node->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
    if (p->nsDef) return true;
  return false;
}

// Frees a scratch copy and its document on every path.
struct ScratchCopy {
  xmlDocPtr doc = nullptr;
  xmlNodePtr node = nullptr;
  ~ScratchCopy() {
    if (node) xmlFreeNode(node);
    if (doc) xmlFreeDoc(doc);
  }
};

}  // namespace

void ensureParser() noexcept {
  static const bool ready = (xmlInitParser(), true);
  (void)ready;
}

xmlDocPtr parseDocument(std::string_view text, std::string& error) {
  ensureParser();
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    error = "line 0: the document is too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error = kOutOfMemory;
    return nullptr;
  }
  xmlDocPtr doc;
  std::string captured;
  {
    ErrorCapture capture;
    doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
    captured = capture.text();
  }
  if (!doc) {
    if (captured.empty()) {
      xmlErrorPtr last = xmlCtxtGetLastError(ctxt);
      captured = "line " + std::to_string(last ? last->line : 0) + ": " +
                 (last && last->message ? std::string(last->message) : std::string("not an XML document"));
      while (!captured.empty() && captured.back() == '\n') captured.pop_back();
    }
    error = std::move(captured);
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

bool serialize(xmlDocPtr doc, xmlNodePtr node, bool declaration, bool format, std::string& out, std::string& error) {
  ScratchCopy scratch;
  if (node && needsOwnDeclarations(node)) {
    scratch.doc = xmlNewDoc(BAD_CAST "1.0");
    if (scratch.doc) {
      scratch.doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
      scratch.node = xmlDocCopyNode(node, scratch.doc, 1);
    }
    if (!scratch.node) {
      error = kOutOfMemory;
      return false;
    }
    node = scratch.node;
  }

  int options = format ? XML_SAVE_FORMAT : 0;
  if (!declaration || node) options |= XML_SAVE_NO_DECL;
  if (node && declaration) out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");

  ErrorCapture capture;
  // No encoding: the tree already holds UTF-8, so no converter runs. With the escape
  // function cleared, text keeps its UTF-8 and only &, <, > and CR are escaped.
  xmlSaveCtxtPtr save = xmlSaveToIO(appendOutput, closeOutput, &out, nullptr, options);
  if (!save) {
    error = kOutOfMemory;
    return false;
  }
  xmlSaveSetEscape(save, nullptr);
  long written = node ? xmlSaveTree(save, node) : xmlSaveDoc(save, doc);
  int closed = xmlSaveClose(save);
  if (written < 0 || closed < 0) {
    error = capture.text();
    if (error.empty()) error = "the document could not be written";
    return false;
  }
  if (node && format) out.push_back('\n');
  return true;
}

bool writeFile(const KobString& path, std::string_view text, std::string& error) {
  auto fail = [&](const char* what) {
    error = std::string(what) + " " + path.str() + ": " + kobErrnoText(errno).str();
    return false;
  };
  if (path.isEmpty() || std::strlen(path.c_str()) != path.length()) {
    error = "invalid file name";
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved ? saved : EIO;
      return fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("cannot write");
  return true;
}

}  // namespace koxml::detail
