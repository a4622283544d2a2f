// The node runner's frame decoder, on the side the first byte picks (what the child reads
// from its parent, or the parent from its child). Every frame it accepts encodes back to
// exactly the bytes it took; a malformed one stops the stream with a reason.
#include <string>

#include <flowrunner/frame.h>

#include "fuzz_support.h"

namespace {

// The null flag is compared apart from the text, so a null that comes back as an empty text counts
// as a difference; column names are compared by text alone. Each pair of sizes is matched before
// its elements are indexed, which keeps the reads of b inside its vectors.
bool sameMessage(const flowrunner::Message& a, const flowrunner::Message& b) {
  if (a.type != b.type || a.ints != b.ints || a.texts.size() != b.texts.size() || a.tables.size() != b.tables.size())
    return false;
  for (size_t i = 0; i < a.texts.size(); ++i) {
    if (a.texts[i].isNull() != b.texts[i].isNull() || a.texts[i].str() != b.texts[i].str()) return false;
  }
  for (size_t i = 0; i < a.tables.size(); ++i) {
    const flowrunner::Table& x = a.tables[i];
    const flowrunner::Table& y = b.tables[i];
    if (x.columns.size() != y.columns.size() || x.rows.size() != y.rows.size()) return false;
    for (size_t c = 0; c < x.columns.size(); ++c) {
      if (x.columns[c].str() != y.columns[c].str()) return false;
    }
    for (size_t r = 0; r < x.rows.size(); ++r) {
      if (x.rows[r].size() != y.rows[r].size()) return false;
      for (size_t c = 0; c < x.rows[r].size(); ++c) {
        if (x.rows[r][c].isNull() != y.rows[r][c].isNull() || x.rows[r][c].str() != y.rows[r][c].str()) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size == 0) return 0;
  // Only bit 0 counts: 0x01 and 0x03 both pick kChild.
  const auto from = data[0] & 1 ? flowrunner::Sender::kChild : flowrunner::Sender::kParent;
  const uint8_t* stream = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    flowrunner::Message message;
    size_t used = 0;
    KobString error;
    const int rc = flowrunner::frDecodeFrame(from, stream, left, message, &used, error);
    // Result 1 ends the input without a finding, while -1 must bring a reason.
    if (rc == 1) break;
    if (rc == -1) {
      if (error.isEmpty()) fuzz::finding("a malformed frame without a reason");
      break;
    }
    // With used at 0 the loop would never advance, and with used above left the unsigned
    // subtraction below would wrap to a huge length.
    if (rc != 0 || used == 0 || used > left) fuzz::finding("a decoded frame took no bytes or too many");
    std::string encoded;
    if (!flowrunner::frEncodeFrame(message, encoded, error)) {
      fuzz::finding("an accepted frame does not encode", error.str());
    }
    if (encoded != std::string(reinterpret_cast<const char*>(stream), used)) {
      fuzz::finding("an accepted frame encodes to other bytes");
    }
    // The bytes are already known to be equal, but encoded ends with this frame while stream may
    // go on, so a decoder whose result depends on what follows the frame shows up here.
    flowrunner::Message again;
    size_t usedAgain = 0;
    if (flowrunner::frDecodeFrame(from, reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), again,
                                  &usedAgain, error) != 0 ||
        usedAgain != used || !sameMessage(message, again)) {
      fuzz::finding("an accepted frame does not decode back to itself");
    }
    stream += used;
    left -= used;
  }
  return 0;
}
