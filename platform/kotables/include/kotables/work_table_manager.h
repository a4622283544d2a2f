#pragma once
#include <cstdint>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>
#include <kotables/work_table.h>

// The recorded id of a table as openTableById takes it: {id, -1}; `reserved` is ignored.
struct KoWorkTableId {
  int64_t id;
  int64_t reserved;
};

// The tables of one key in one folder. Any manager made from the same key and folder
// sees the same tables, and tables outlive managers. A manager is thread-safe.
// References are plain table names or "kowt:" URIs
// (kowt:<name>?<target>=<source>&...&$rows=<first>,<count>&$id=<n>).
// Every failure fills `error`. Plugins and hosts are compiled against this slot order:
// never reorder, add new virtuals last.
class KO_API KoWorkTableManager {
 public:
  // A new table to write, named and numbered at once; visible to readers after close().
  virtual WorkTable* createTable(int columnCount, int, int, KobString& error) = 0;
  // A table to read, by name or URI (mapping, row range and $id honoured).
  virtual WorkTable* openTable(const KobString& reference, int, KobString& error) = 0;
  // The table recorded under id.id; `name` only appears in error texts.
  virtual WorkTable* openTableById(const KobString& name, int, int, KoWorkTableId id, KobString& error) = 0;
  // A copy of the referenced table of key `managerKey` in this folder, as a new table of
  // this manager, returned open for reading.
  virtual WorkTable* copyTable(int, int, const KobString& managerKey, const KobString& reference, KobString& error) = 0;
  // The same from another manager's key and folder.
  virtual WorkTable* copyTableFrom(int, int, KoWorkTableManager* other, const KobString& reference,
                                   KobString& error) = 0;
  // Appends the (possibly mapped or ranged) source's rows to the whole destination table
  // in one transaction; the column counts must match.
  virtual bool appendTable(const KobString& destination, const KobString& source, KobString& error) = 0;
  // Removes the table's files; a missing table gives false.
  virtual bool dropTable(const KobString& reference, KobString& error) = 0;
  // Name reservations of this manager object, case-insensitive. A second reservation
  // fails at once; releaseName releases only what the calling thread reserved.
  virtual bool reserveName(const KobString& name, KobString& error) = 0;
  virtual void releaseName(const KobString& name) = 0;
  virtual void getKey(KobString& out) const = 0;
  virtual void getDirectories(KobString& out) const = 0;  // the one absolute folder
  // Frees the manager; its tables stay, and tables still open keep working.
  virtual void release() = 0;

 protected:
  ~KoWorkTableManager() = default;
};

// A manager for `key` in `folder` (empty: the system's temporary folder). The key must
// be [A-Za-z0-9_-]{1,128} and the folder must exist. Null on failure, with the text in
// *error when error is not null.
KO_API KoWorkTableManager* kowtCreateManager(const KobString& key, const KobString& folder, KobString* error);
