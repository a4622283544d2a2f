// Job references to local file names. Only plain paths and file: URIs name local files;
// every other scheme is refused here, so that no job is ever fetched from elsewhere.
#include <string>
#include <string_view>

#include <kocore/ko_uri.h>

#include "kovault_internal.h"

namespace {

bool isLetter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The scheme of `text`, `[A-Za-z][A-Za-z0-9+.-]+` before a ':', or "" for a plain path.
// One letter is a drive name, not a scheme. Same grammar as the URI parser, read here
// directly so that a URI with a bad escape is not mistaken for a plain path.
std::string_view schemeOf(std::string_view text) {
  if (text.empty() || !isLetter(text[0])) return {};
  size_t at = 1;
  while (at < text.size() &&
         (isLetter(text[at]) || isDigit(text[at]) || text[at] == '+' || text[at] == '-' || text[at] == '.')) {
    ++at;
  }
  if (at < 2 || at >= text.size() || text[at] != ':') return {};
  return text.substr(0, at);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return KobString(a).compare(b, false) == 0; }

// The local path of a file: URI, or an empty string with `why` set.
std::string localPathOf(const KobString& reference, std::string& why) {
  std::string_view text = reference.view();
  if (text.find_first_of("?#") != std::string_view::npos) {
    why = "a file reference takes no query or fragment: '" + std::string(text) + "'";
    return {};
  }
  KoURI* uri = getURIFromURIString(reference);
  if (!uri) {
    why = "'" + std::string(text) + "' is not a valid file reference";
    return {};
  }
  KobString authority, path;
  uri->getAuthority(authority);
  uri->getPath(path);
  uri->release();
  if (!authority.isEmpty() && !equalsIgnoreCase(authority.view(), "localhost")) {
    why =
        "file reference '" + std::string(text) + "' names host '" + authority.str() + "'; only local files can be used";
    return {};
  }
  if (path.view().empty() || path.view().front() != '/') {
    why = "file reference '" + std::string(text) + "' does not name an absolute path";
    return {};
  }
  if (path.view().find('\0') != std::string_view::npos) {
    why = "file reference '" + std::string(text) + "' holds a NUL character";
    return {};
  }
  return path.str();
}

}  // namespace

namespace kovault::detail {

void setText(KobString& out, std::string_view text) noexcept {
  try {
    out = KobString(text);
  } catch (...) {
    out.setNull();
  }
}

bool resolveLocalFile(const KobString& reference, KobString& file, bool* relative, KobString& error) noexcept {
  try {
    // Callers pass one string as both reference and file: work on a copy.
    const KobString input = reference;  // NOLINT(performance-unnecessary-copy-initialization)
    std::string_view scheme = schemeOf(input.view());
    if (scheme.empty()) {
      if (relative) *relative = input.view().empty() || input.view().front() != '/';
      file = input;
      setText(error, "");
      return true;
    }
    if (!equalsIgnoreCase(scheme, "file")) {
      error = KobString("repository access is not available for '" + std::string(scheme) + "' references");
      return false;
    }
    std::string why;
    std::string path = localPathOf(input, why);
    if (path.empty()) {
      error = KobString(why);
      return false;
    }
    if (relative) *relative = false;
    file = KobString(std::move(path));
    setText(error, "");
    return true;
  } catch (...) {
    setText(error, "out of memory while resolving a job reference");
    return false;
  }
}

}  // namespace kovault::detail
