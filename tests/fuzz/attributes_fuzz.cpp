// The attribute-list parser. A list that parses, written back with every value quoted,
// parses again to the same attributes.
#include <string>
#include <utility>
#include <vector>

#include <kocore.h>

#include "fuzz_support.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any repeated names, so the later comparison notices a list that is reordered
// or loses a duplicate.
Attributes attributesOf(const KobParse& parsed) {
  Attributes out;
  for (int i = 0; i < parsed.getAttributeCount(); ++i) {
    KobString name;
    KobString value;
    if (!parsed.getAttribute(i, name, value)) fuzz::finding("a counted attribute cannot be read");
    out.emplace_back(name.str(), value.str());
  }
  return out;
}

// Doubles each quote inside the value: with a single quote, it's becomes 'it''s', and an empty
// value becomes ''.
std::string quoted(const std::string& value, char quote) {
  std::string out(1, quote);
  for (const char ch : value) {
    out += ch;
    if (ch == quote) out += quote;
  }
  return out + quote;
}

std::string describe(const Attributes& attributes) {
  std::string out;
  for (const auto& [name, value] : attributes) out.append("[").append(name).append("]=[").append(value).append("]\n");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size == 0) return 0;
  // The first byte picks the quote and the separator of the text written back.
  const char quote = data[0] & 1 ? '"' : '\'';
  // Bits 0 and 1 are independent: a byte of 0 gives single quotes and a space, 3 gives double
  // quotes and a comma with a space.
  const char* separator = data[0] & 2 ? ", " : " ";
  KobParse parsed;
  if (!parsed.parse(fuzz::text(data + 1, size - 1))) {
    // A refused list is a normal outcome for arbitrary input, but it must not leave a partial
    // result behind.
    if (parsed.getAttributeCount() != 0) fuzz::finding("a refused list keeps attributes");
    return 0;
  }
  const Attributes first = attributesOf(parsed);
  std::string written;
  for (const auto& [name, value] : first) {
    if (!written.empty()) written += separator;
    // A value without a name is written without the equals sign, so that it is read back as
    // nameless.
    if (!name.empty()) written += name + "=";
    written += quoted(value, quote);
  }
  KobParse again;
  if (!again.parse(KobString(written))) fuzz::finding("a written list does not parse", written);
  const Attributes second = attributesOf(again);
  // Compares the attributes and not the texts, since quoting and spacing may differ from the
  // input.
  if (second != first)
    fuzz::finding("a written list parses otherwise", written + "\n" + describe(first) + describe(second));
  return 0;
}
