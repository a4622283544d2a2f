// The data job handed to the converter: read once, then only looked at.
#include "data_job.h"

#include <climits>
#include <new>

namespace {

using kostage::detail::DataJobContent;
using kostage::detail::PropertyEntry;
using kostage::detail::TableRows;

class Table final : public DataJobTable {
 public:
  explicit Table(const TableRows& rows) : rows_(rows) {}

  int getRowCount() override { return rows_.size() > INT_MAX ? INT_MAX : static_cast<int>(rows_.size()); }

  KobString getCell(int column, int row) override {
    if (row < 0 || column < 0 || static_cast<size_t>(row) >= rows_.size()) return KobString();
    const std::vector<KobString>& cells = rows_[static_cast<size_t>(row)];
    if (static_cast<size_t>(column) >= cells.size()) return KobString();
    try {
      return cells[static_cast<size_t>(column)];
    } catch (...) {
      return KobString();
    }
  }

 private:
  // Constant after construction; the rows belong to the data job.
  const TableRows& rows_;
};

class Properties final : public DataJobProperties {
 public:
  explicit Properties(const std::vector<PropertyEntry>& entries) : entries_(entries) {}

  void rewind() override { position_ = 0; }

  bool next(KobString& name, std::vector<KobString>& values) override {
    if (position_ >= entries_.size()) return false;
    try {
      const PropertyEntry& entry = entries_[position_];
      std::vector<KobString> copy = entry.values;
      KobString nameCopy = entry.name;
      values = std::move(copy);
      name = std::move(nameCopy);
    } catch (...) {
      // Out of memory: the caller sees the end of the list rather than a half-copied entry.
      return false;
    }
    ++position_;
    return true;
  }

 private:
  // Constant after construction; the entries belong to the data job.
  const std::vector<PropertyEntry>& entries_;
  // Owned by the one thread using the data job.
  size_t position_ = 0;
};

class Job final : public DataJob {
 public:
  explicit Job(DataJobContent&& content)
      : content_(std::move(content)),
        properties_(content_.properties),
        inputs_(content_.inputs),
        outputs_(content_.outputs) {}

  DataJobProperties* getProperties() override { return &properties_; }

  DataJobTable* getTable(const KobString& name) override {
    if (name.compare("WFINPUTS", true) == 0) return content_.hasInputs ? &inputs_ : nullptr;
    if (name.compare("WFOUTPUTS", true) == 0) return content_.hasOutputs ? &outputs_ : nullptr;
    return nullptr;
  }

  void release() override { delete this; }

 private:
  // Constant after construction (the property cursor excepted, see Properties).
  const DataJobContent content_;
  Properties properties_;
  Table inputs_;
  Table outputs_;
};

}  // namespace

namespace kostage::detail {

DataJob* newDataJob(DataJobContent&& content) noexcept { return new (std::nothrow) Job(std::move(content)); }

}  // namespace kostage::detail
