#include <flowcommon/resident_cursor.h>

#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kOutOfMemory = "Out of memory while filling the cursor";

// Getters have no failure result but null, which is what a copy that runs out of memory gives.
KobString copyOrNull(const KobString& text) noexcept {
  try {
    return text;
  } catch (...) {
    return KobString();
  }
}

class ResidentCursorImpl final : public ResidentCursor {
 public:
  KobString getErrorText() override { return copyOrNull(errorText_); }

  void release() override { delete this; }

  int next() override {
    if (failed_) return 2;
    if (ended_) return 0;
    if (current_ + 1 < static_cast<int64_t>(rows_.size())) {
      ++current_;
      return 1;
    }
    // Rows added after the end are not reached until reset().
    ended_ = true;
    current_ = static_cast<int64_t>(rows_.size());
    return 0;
  }

  int getColumnCount() override { return static_cast<int>(columns_.size()); }

  KobString getColumnName(int column) override {
    if (column < 0 || static_cast<size_t>(column) >= columns_.size()) return KobString();
    return copyOrNull(columns_[column]);
  }

  KobString getValue(int column) override {
    if (column < 0 || static_cast<size_t>(column) >= columns_.size()) return KobString();
    if (current_ < 0 || current_ >= static_cast<int64_t>(rows_.size())) return KobString();
    const std::vector<KobString>& row = rows_[current_];
    // Rows hold only the cells up to the last one set.
    if (static_cast<size_t>(column) >= row.size()) return KobString();
    return copyOrNull(row[column]);
  }

  bool getRowCount(int* count) override {
    if (!count) return false;
    *count = static_cast<int>(rows_.size());
    return true;
  }

  bool isValid() override { return true; }

  bool reset() override {
    current_ = -1;
    ended_ = false;
    return true;
  }

  void addColumn(const KobString& name) override {
    try {
      columns_.push_back(name);
    } catch (const std::bad_alloc&) {
      fail(kOutOfMemory);
    }
  }

  int addRow() override {
    try {
      rows_.emplace_back();
      return static_cast<int>(rows_.size() - 1);
    } catch (const std::bad_alloc&) {
      fail(kOutOfMemory);
      return -1;
    }
  }

  void setCell(int column, int row, const KobString& value) override {
    try {
      if (column < 0 || row < 0 || static_cast<size_t>(column) >= columns_.size() ||
          static_cast<size_t>(row) >= rows_.size()) {
        fail(kobStringFormat("Cell (%d, %d) is outside the cursor's %zu columns and %zu rows", column, row,
                             columns_.size(), rows_.size())
                 .view());
        return;
      }
      std::vector<KobString>& cells = rows_[row];
      if (cells.size() <= static_cast<size_t>(column)) cells.resize(static_cast<size_t>(column) + 1);
      cells[column] = value;
    } catch (const std::bad_alloc&) {
      fail(kOutOfMemory);
    }
  }

 private:
  ~ResidentCursorImpl() = default;

  // The first failure is the one reported; later ones follow from it.
  void fail(std::string_view text) noexcept {
    if (failed_) return;
    failed_ = true;
    try {
      errorText_ = KobString(text);
    } catch (...) {
      // The text is lost, the failure is not.
    }
  }

  // The table, filled before it is read.
  std::vector<KobString> columns_;
  std::vector<std::vector<KobString>> rows_;  // each row holds cells up to the last one set

  // Reading position: -1 before the first row.
  int64_t current_ = -1;
  bool ended_ = false;

  // A fill that failed, and why.
  bool failed_ = false;
  KobString errorText_;
};

}  // namespace

ResidentCursor* createResidentCursor() { return new (std::nothrow) ResidentCursorImpl; }
