#pragma once
// Small helpers many suites share: the number of a "KOWF-nnnn" text, a file's bytes,
// configuration options that hold for one scope, and a C host's error record that keeps
// what it is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <kocore.h>
#include <kowf/kowf.h>

// The number of a "KOWF-nnnn ..." message; 0 for any other text.
inline int messageNumber(const KobString& text) {
  const std::string& s = text.str();
  return s.rfind("KOWF-", 0) == 0 ? std::atoi(s.c_str() + 5) : 0;
}

// Everything in the file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Sets configuration options for one scope and unsets them again.
class ScopedOptions {
 public:
  ScopedOptions(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [key, value] : values) {
      kobGetConfigOptions("")->set(key, KobString(value));
      keys_.push_back(key);
    }
  }
  ~ScopedOptions() {
    for (const char* key : keys_) kobGetConfigOptions("")->set(key, KobString());
  }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;

 private:
  std::vector<const char*> keys_;
};

// An error record that keeps every text it is sent, in order, under a name; with a log
// shared by the records of one test, also as "name: text" there.
struct ErrorRecorder {
  ErrorCallbackRecord record{&ErrorRecorder::call};
  std::string name;
  std::vector<std::string>* log;
  std::vector<std::string> texts;

  ErrorRecorder(std::string n, std::vector<std::string>* shared) : name(std::move(n)), log(shared) {}
  static void call(ErrorCallbackRecord* record, const char* text, int length) {
    auto* self = reinterpret_cast<ErrorRecorder*>(record);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(text));
    self->texts.emplace_back(text, static_cast<size_t>(length));
    if (self->log) self->log->push_back(self->name + ": " + self->texts.back());
  }
  std::string last() const { return texts.empty() ? std::string() : texts.back(); }
};
