// The URI parser and the work-table reference built on it. A text that parses prints
// back unchanged; a reference whose parameters or path are changed prints a text that
// parses again to the same pieces.
#include <string>

#include <kocore.h>

#include "fuzz_support.h"

namespace {

struct Released {
  KoURI* uri;
  ~Released() {
    if (uri) uri->release();
  }
};

std::string printed(const KoURI* uri) {
  KobString out;
  uri->toString(out);
  return out.str();
}

// Path and parameters, decoded, as one text.
std::string pieces(const KoURI* uri) {
  KobString path;
  uri->getPath(path);
  std::string out = "path [" + path.str() + "]";
  for (int i = 0; i < uri->getQueryParameterCount(); ++i) {
    KobString name;
    KobString value;
    int flag = -1;
    if (!uri->getQueryParameter(i, name, value, &flag)) fuzz::finding("a counted parameter cannot be read");
    out += " " + std::to_string(flag) + "[" + name.str() + "]=[" + value.str() + "]";
  }
  return out;
}

void expectSamePiecesWhenReparsed(const KoURI* uri) {
  const std::string text = printed(uri);
  Released again{getURIFromURIString(KobString(text))};
  if (!again.uri) fuzz::finding("a printed URI does not parse", text);
  if (pieces(again.uri) != pieces(uri)) {
    fuzz::finding("a printed URI parses to other pieces", text + "\n" + pieces(uri) + "\n" + pieces(again.uri));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  fuzz::Bytes bytes(data, size);
  const uint8_t choice = bytes.byte();
  const std::string name = bytes.shortText(32);
  const std::string value = bytes.shortText(32);
  const KobString text = bytes.rest();

  Released uri{getURIFromURIString(text)};
  if (uri.uri) {
    if (printed(uri.uri) != text.str()) fuzz::finding("a parsed URI prints back otherwise", text.str());
    expectSamePiecesWhenReparsed(uri.uri);
    KobString scheme;
    uri.uri->getScheme(scheme);
    KobString authority;
    uri.uri->getAuthority(authority);
    KobString error;
    if (uri.uri->setRowRange(choice & 0x0f, choice >> 4, error)) expectSamePiecesWhenReparsed(uri.uri);
    if ((choice & 1) && !name.empty()) {
      uri.uri->setPath(KobString(name));
      KobString path;
      uri.uri->getPath(path);
      // Behind an authority a path starts at a '/'.
      const std::string expected = !authority.isNull() && name[0] != '/' ? "/" + name : name;
      if (path.str() != expected) fuzz::finding("a set path reads back otherwise", name + "\n" + path.str());
      expectSamePiecesWhenReparsed(uri.uri);
    }
  }

  // What a job input or a table name gives as a work-table reference.
  auto* reference = getWorkTableURIFromComponents(text);
  Released table{reference};
  if (reference) {
    expectSamePiecesWhenReparsed(reference);
    KobString error;
    if (reference->addQueryParameter(KobString(name), KobString(value), choice & 1, error)) {
      expectSamePiecesWhenReparsed(reference);
    }
  }
  Released built{getWorkTableURIFromComponents(text, static_cast<int64_t>(choice) - 128, -1)};
  if (built.uri) expectSamePiecesWhenReparsed(built.uri);
  return 0;
}
