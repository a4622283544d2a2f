#pragma once
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// A parsed URI. The pieces are kept as written, so an unmodified URI prints back exactly.
// Slot order is a binary contract with plugins: never reorder, add new virtuals last.
class KO_API KoURI {
 public:
  virtual void getScheme(KobString& out) const = 0;     // as written ("HTTP" stays "HTTP")
  virtual void getPath(KobString& out) const = 0;       // percent-decoded; for kowt the table name
  virtual void getAuthority(KobString& out) const = 0;  // null when there is none
  virtual void setPath(const KobString& path) = 0;      // keeps scheme and query
  virtual void toString(KobString& out) const = 0;
  virtual int getQueryParameterCount() const = 0;
  // Decoded name and value of parameter `index`. A reserved work-table key ("$rows",
  // "$id") gives its name without the '$' and *flag = 1; any other gives *flag = 0.
  virtual bool getQueryParameter(int index, KobString& name, KobString& value, int* flag) const = 0;
  // Work-table references only; both >= 0. (0, 0) asks for the structure only.
  virtual bool setRowRange(int64_t first, int64_t count, KobString& error) = 0;
  virtual void release() = 0;

 protected:
  ~KoURI() = default;
};

// A work-table reference: kowt:<name>[?<target>=<source>&...&$rows=<first>,<count>&$id=<n>].
// Names and columns are percent-encoded outside [A-Za-z0-9._~-], so a literal '$' only
// starts a reserved key. Mappings print in the order added, then $rows, then $id.
class KO_API KoWorkTableURI : public KoURI {
 public:
  // flag 0: a column mapping, target `name` from source `value`; both non-empty and no
  // target twice. flag 1: a reserved key, "rows" ("<first>,<count>") or "id" (an integer);
  // a leading '$' on the name is accepted. On refusal `error` says why.
  virtual bool addQueryParameter(const KobString& name, const KobString& value, int flag, KobString& error) = 0;

 protected:
  ~KoWorkTableURI() = default;
};

// Null when the text is not a URI (no scheme of at least two characters, so table names,
// POSIX paths and "C:\x" are not) or holds a bad percent escape. A kowt URI whose
// query does not follow the work-table grammar is also refused.
KO_API KoURI* getURIFromURIString(const KobString& text);
// kowt:<path>?$id=<id>; `reserved` is ignored. Null for an empty path.
KO_API KoWorkTableURI* getWorkTableURIFromComponents(const KobString& path, int64_t id, int reserved);
// A kowt URI gives itself (parsed anew); other non-empty text that is not a URI gives
// kowt:<value>; anything else gives null.
KO_API KoWorkTableURI* getWorkTableURIFromComponents(const KobString& value);
