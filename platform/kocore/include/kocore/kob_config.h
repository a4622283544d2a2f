#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// The process-wide configuration options. Sources are explicit only: the key=value file
// named by KOWF_CONFIG (read at first use) and set(). The environment is never imported,
// because macros expand options into inputs, state files and logs.
// Thread-safe; the object is never released.
class KO_API KobConfigOptions {
 public:
  KobConfigOptions(const KobConfigOptions&) = delete;
  KobConfigOptions& operator=(const KobConfigOptions&) = delete;

  // Keys compare ASCII case-insensitively. True when the key is present.
  bool get(std::string_view key, KobString& out) const;
  // A null value removes the key. False only for an empty key or when memory runs out.
  bool set(std::string_view key, const KobString& value);
  // All options in the order they were first set.
  std::vector<std::pair<KobString, KobString>> snapshot() const;
  // Bumped on every change, so readers may cache what they derive from the options.
  uint64_t generation() const noexcept;

  // Test hooks.
  void clear();   // drops every option
  void reload();  // clear, then read the KOWF_CONFIG file again

 private:
  friend KobConfigOptions* kobGetConfigOptions(const char* name);
  KobConfigOptions();
  ~KobConfigOptions();
  struct Impl;
  Impl* impl_;
};

// "" (or null) names the one process-wide object; any other name gives null.
KO_API KobConfigOptions* kobGetConfigOptions(const char* name);
