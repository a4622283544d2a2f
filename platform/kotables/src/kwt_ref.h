#pragma once
#include <cstdint>
#include <vector>

#include <kocore/kob_string.h>

namespace kwt {

struct ColumnMapping {
  KobString target;
  KobString source;
};

// A parsed table reference: a plain name, or kowt:<name>?<target>=<source>&...&$rows=F,C&$id=N.
struct TableRef {
  KobString text;  // as the caller gave it, for error texts
  KobString name;  // the name as written; with $id it need not be valid
  bool hasId = false;
  int64_t id = 0;
  std::vector<ColumnMapping> mappings;
  bool hasRows = false;
  int64_t first = 0;
  int64_t count = 0;

  bool isWhole() const { return mappings.empty() && !hasRows; }
  // The name of the file to open: from $id when given, else the validated name.
  KobString fileName() const;
};

bool parseReference(const KobString& text, TableRef& ref, KobString& error);
TableRef referenceById(const KobString& name, int64_t id);

// kowt:<name> plus the mapping and row range of `ref`.
KobString referenceUri(const KobString& name, const TableRef& ref);

}  // namespace kwt
