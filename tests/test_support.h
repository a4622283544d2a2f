#pragma once
// Small helpers many suites share: the number of a "KOWF-nnnn" text, a file's bytes, and
// configuration options that hold for one scope.
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <kocore.h>

// The number of a "KOWF-nnnn ..." message; 0 for any other text.
inline int messageNumber(const KobString& text) {
  const std::string s = text.str();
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
