#pragma once
#include <utility>
#include <vector>

#include <kocore/kob_string.h>
#include <kostage/step_engine.h>

namespace kostage::detail {

struct PropertyEntry {
  KobString name;
  std::vector<KobString> values;
};

using TableRows = std::vector<std::vector<KobString>>;

// What a data-flow document holds for the converter.
struct DataJobContent {
  std::vector<PropertyEntry> properties;
  bool hasInputs = false;
  TableRows inputs;  // WFINPUTS
  bool hasOutputs = false;
  TableRows outputs;  // WFOUTPUTS
};

// Reads `text`; false with the XML parser's message in `error`. Throws only bad_alloc.
bool readDataJob(const KobString& text, DataJobContent& content, KobString& error);

// A data job over read content; null when out of memory.
DataJob* newDataJob(DataJobContent&& content) noexcept;

}  // namespace kostage::detail
