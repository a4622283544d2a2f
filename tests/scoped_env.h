#pragma once
// The process environment in tests: a variable's value, and a variable set or unset for one
// scope and put back as it was after it. Tests change the environment on their main thread
// only, while no other thread reads it; that is what makes these calls safe, and why their
// thread-safety warnings are silenced here.
#include <cstdlib>
#include <optional>
#include <string>

// The variable's value; nullopt when it is not set.
inline std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread sets it meanwhile
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name), saved_(envValue(name)) { put(value); }
  ~ScopedEnv() { put(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const char* value) const {
    if (value) {
      ::setenv(name_.c_str(), value, 1);  // NOLINT(concurrency-mt-unsafe): main thread, no other thread reads it
    } else {
      ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe): main thread, no other thread reads it
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};
