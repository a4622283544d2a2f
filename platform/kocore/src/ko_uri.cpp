// URI parsing. Pieces are kept as written so that an unmodified URI prints back exactly;
// the kowt scheme has its own class with the work-table grammar.
#include <kocore/ko_uri.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "uri_codec.h"
#include "uri_worktable.h"

namespace {

using namespace kocore::detail;

// Characters a path keeps as written when set: the RFC 3986 pchar set and '/'.
constexpr std::string_view kPathKeep = "/:@!$&'()*+,;=";

bool isWorkTableScheme(std::string_view scheme) { return equalsIgnoreCase(scheme, "kowt"); }

void assignOut(KobString& out, const std::string& text) {
  try {
    out = KobString(text);
  } catch (...) {
    out.setNull();
  }
}

class GenericURI final : public KoURI {
 public:
  void getScheme(KobString& out) const override { assignOut(out, scheme_); }

  void getPath(KobString& out) const override {
    try {
      out = KobString(percentDecode(rawPath_));
    } catch (...) {
      out.setNull();
    }
  }

  void getAuthority(KobString& out) const override {
    if (hasAuthority_) {
      assignOut(out, authority_);
    } else {
      out.setNull();
    }
  }

  void setPath(const KobString& path) override {
    try {
      std::string encoded = percentEncode(path.view(), kPathKeep);
      // With an authority the path must start at a '/', or it would run into the host;
      // without one it must not start with "//", or it would read back as an authority.
      if (hasAuthority_ && !encoded.empty() && encoded.front() != '/') encoded.insert(0, 1, '/');
      if (!hasAuthority_ && encoded.rfind("//", 0) == 0) encoded.replace(1, 1, "%2F");
      rawPath_ = std::move(encoded);
    } catch (...) {
      // Out of memory: the URI stays as it was.
    }
  }

  void toString(KobString& out) const override {
    try {
      std::string text = scheme_ + ":";
      if (hasAuthority_) text += "//" + authority_;
      text += rawPath_;
      if (hasQuery_) text += "?" + rawQuery_;
      if (hasFragment_) text += "#" + fragment_;
      out = KobString(std::move(text));
    } catch (...) {
      out.setNull();
    }
  }

  int getQueryParameterCount() const override { return static_cast<int>(params_.size()); }

  bool getQueryParameter(int index, KobString& name, KobString& value, int* flag) const override {
    if (index < 0 || static_cast<size_t>(index) >= params_.size()) return false;
    try {
      const auto& [rawName, rawValue] = params_[static_cast<size_t>(index)];
      bool reserved = rawName == "$rows" || rawName == "$id";
      name = KobString(reserved ? rawName.substr(1) : percentDecode(rawName));
      value = KobString(percentDecode(rawValue));
      if (flag) *flag = reserved ? 1 : 0;
      return true;
    } catch (...) {
      return false;
    }
  }

  bool setRowRange(int64_t, int64_t, KobString& error) override {
    try {
      error = KobString("A row range applies to work table references only.");
    } catch (...) {
    }
    return false;
  }

  void release() override { delete this; }

  void parse(std::string_view text, size_t schemeLength) {
    scheme_ = text.substr(0, schemeLength);
    std::string_view rest = text.substr(schemeLength + 1);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      hasFragment_ = true;
      fragment_ = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
    size_t mark = rest.find('?');
    if (mark != std::string_view::npos) {
      hasQuery_ = true;
      rawQuery_ = rest.substr(mark + 1);
      rest = rest.substr(0, mark);
    }
    if (rest.substr(0, 2) == "//") {
      hasAuthority_ = true;
      size_t slash = rest.find('/', 2);
      authority_ = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rawPath_ = rest;
    std::string_view query = rawQuery_;
    while (hasQuery_ && !query.empty()) {
      size_t amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (piece.empty()) continue;
      size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        params_.emplace_back(std::string(piece), std::string());
      } else {
        params_.emplace_back(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
      }
    }
  }

 private:
  // All fields belong to the one thread using the URI; pieces are raw, as written.
  std::string scheme_;
  bool hasAuthority_ = false;
  std::string authority_;
  std::string rawPath_;
  bool hasQuery_ = false;
  std::string rawQuery_;
  bool hasFragment_ = false;
  std::string fragment_;
  std::vector<std::pair<std::string, std::string>> params_;  // raw name, raw value
};

struct Releaser {
  void operator()(KoURI* uri) const { uri->release(); }
};

}  // namespace

KoURI* getURIFromURIString(const KobString& text) {
  std::string_view view = text.view();
  size_t length = schemeLength(view);
  if (length == 0 || !hasValidEscapes(view)) return nullptr;
  if (isWorkTableScheme(view.substr(0, length))) return parseWorkTableURI(view, length);
  try {
    std::unique_ptr<GenericURI, Releaser> uri(new GenericURI);
    uri->parse(view, length);
    return uri.release();
  } catch (...) {
    return nullptr;
  }
}

KoWorkTableURI* getWorkTableURIFromComponents(const KobString& path, int64_t id, int /*reserved*/) {
  return makeWorkTableURI(path.view(), &id);
}

KoWorkTableURI* getWorkTableURIFromComponents(const KobString& value) {
  std::string_view view = value.view();
  if (view.empty()) return nullptr;
  size_t length = schemeLength(view);
  if (length == 0) return makeWorkTableURI(view, nullptr);
  // A URI of another scheme, or a malformed kowt one, is no table name either.
  if (!isWorkTableScheme(view.substr(0, length))) return nullptr;
  return parseWorkTableURI(view, length);
}
