// What the job document's reader and writer share, and the job's document slots (getXml,
// saveToFile) that hand a job to the writer.
#include "serialization.h"

#include <koxml.h>

#include "impl_we_job.h"

KobString boolToString(bool value) { return KobString(value ? "1" : "0"); }

bool stringToBool(const KobString& text) {
  if (text.isNull()) return false;
  return text.compare("0", true) != 0;
}

bool checkNoDocumentType(const KobString& text, KobString& error) {
  // Only the prolog can hold the declaration: the XML declaration, processing
  // instructions, comments and blanks come before it, the root element after it.
  const std::string_view t = text.view();
  size_t at = 0;
  for (;;) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\r' || t[at] == '\n')) ++at;
    const std::string_view rest = t.substr(at);
    size_t end = std::string_view::npos;
    if (rest.starts_with("<?")) {
      end = rest.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("<!--")) {
      end = rest.find("-->");
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      error = KobString("job documents must not carry a document type declaration");
      return false;
    } else {
      return true;
    }
    // An unterminated prolog item is the parser's to report.
    if (end == std::string_view::npos) return true;
    at += end;
  }
}

// ---- The job's document slots

bool WEJobImpl::getXml(WECallCtx* ctx, KobString& out) {
  return jobSlot(ctx, false, [&] {
    JobLockGuard lock(this);
    return serializeJob(ctx, this, out, 0);
  });
}

bool WEJobImpl::saveToFile(WECallCtx* ctx, const KobString& path) {
  return jobSlot(ctx, false, [&] {
    JobEditGuard edit(this, ctx);
    if (!edit.ok()) return false;
    KobString text;
    if (!serializeJob(ctx, this, text, 0)) return false;
    // The file holds the document as the XML library lays it out (indented), not the
    // writer's text byte for byte.
    KoDom dom;
    if (!dom.loadXML(text)) return failCtx(ctx, dom.getErrorMessage());
    if (!dom.createFile(path, 1, KoDomNode())) return failCtx(ctx, dom.getErrorMessage());
    return true;
  });
}
