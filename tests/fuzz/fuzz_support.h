#pragma once
// What every fuzz target shares: a quiet, strict process set-up (no log output, an
// internal assertion aborts so that the fuzzer sees it), one scratch folder, one engine
// with the built-in node types, and a small reader that turns the input's bytes into
// choices. Built with clang's libFuzzer and, for the corpus replay, with any compiler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <kocore.h>

#include "impl_we_engine.h"

namespace fuzz {

// A folder of this process, removed at exit; the plugin folder (empty) and the work
// tables of the engine's jobs live in it.
const std::string& scratchFolder();

// The process-wide set-up, done once: every target calls it first.
void setUp();

// The engine every target loads its jobs into: created once, its built-in node types
// registered from the empty plugin folder. Never released.
WEEngineImpl* engine();

// The bytes as one text (NUL bytes and all).
inline KobString text(const uint8_t* data, size_t size) {
  return KobString(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Stops the process with a message the fuzzer shows: a property of the target broke.
[[noreturn]] void finding(const char* what, const std::string& detail = std::string());

// Reads choices off the front of the input; the bytes left over are the text the target
// feeds on. Past the end every read gives 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t number() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }
  // Up to max bytes as a text, its length taken from one byte.
  std::string shortText(size_t max = 255) {
    const size_t wanted = byte() % (max + 1);
    const size_t length = wanted < size_ - pos_ ? wanted : size_ - pos_;
    std::string out(reinterpret_cast<const char*>(data_) + pos_, length);
    pos_ += length;
    return out;
  }
  bool empty() const { return pos_ >= size_; }
  // What is left, as one text.
  KobString rest() const { return text(data_ + pos_, size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
