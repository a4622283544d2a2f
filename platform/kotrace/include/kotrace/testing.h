#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include <kocore.h>

namespace kotrace {

struct CapturedRecord {
  KobString category;
  int level = 0;
  KobString file;
  int line = 0;
  KobString text;
};

// While one lives, records that pass their logger's threshold are kept here instead of
// being written out. Sinks nest: the newest one captures. Thread-safe.
class KO_API CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedRecord> records() const;
  size_t size() const;
  // Whether some record's text contains `fragment`; how many do.
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear();

  struct State;

 private:
  State* state_;
};

}  // namespace kotrace
