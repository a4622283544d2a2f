/*
 * Holds the behaviour that reading and writing tables share: self-deletion, the last error text
 * and column descriptions.
 */
#include <new>

#include "kwt_table.h"

namespace kwt {

void TableBase::release() { delete this; }

// Returns false always, so a caller can store the text and leave in one statement.
bool TableBase::fail(KobString text) {
  lastError_ = std::move(text);
  return false;
}

// Answers from columns_, which for a writer holds just the columns defined so far. Type, size and
// scale are the same for each column, and a null pointer skips that answer.
bool TableBase::describeColumn(int index, KobString& name, int* type, int* size, int* scale) {
  if (index < 0 || static_cast<size_t>(index) >= columns_.size())
    return fail(kobStringFormat("work table '%s' has no column %d", name_.c_str(), index));
  try {
    name = columns_[static_cast<size_t>(index)];
  } catch (const std::bad_alloc&) {
    return failOutOfMemory();
  }
  if (type) *type = 4;
  if (size) *size = 0;
  if (scale) *scale = 0;
  return true;
}

}  // namespace kwt
