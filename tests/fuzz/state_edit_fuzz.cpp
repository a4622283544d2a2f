// The state-file load from a real state file whose rows were edited: the input chooses
// the base file (a run cut off at a breakpoint in a fork or in a loop's branches, or a
// finished one) and a list of edits (a row deleted or duplicated, a column set to a text,
// a number or NULL). A file that loads is run on, and a run that does not end is a finding.
#include <string>
#include <vector>

#include <kolite.h>

#include "fuzz_support.h"
#include "state_support.h"

namespace {

struct Table {
  const char* name;
  std::vector<const char*> columns;  // ID first
};

const std::vector<Table> kTables = {
    {"wfs_priv", {"ID", "TIME", "TYPE", "KEY", "VAL"}},
    {"wfs_keyval", {"ID", "TIME", "JLID", "NID", "NINST", "KEY", "VAL", "VTYPE", "UTYPE", "METRIC"}},
    {"wfs_event", {"ID", "TIME", "JLID", "NID", "NINST", "NAME", "DATA", "EVID", "NTYPE"}},
    {"wfs_exeptr", {"ID", "TIME", "JLID", "NID", "NINST", "PNID", "PNINST", "STATE", "MTYPE", "CLDMTYPE"}},
    {"wfs_jobvars", {"ID", "TIME", "JLID", "JID", "KEY", "VAL", "VTYPE"}},
    {"wfs_jobfile", {"ID", "JID", "JOB"}},
};

constexpr int kMaxEdits = 12;

std::string quoted(const char* identifier) { return std::string("\"") + identifier + "\""; }

// The row ids of table, in order.
std::vector<int64_t> rowIds(SqliteDatabase* db, const Table& table) {
  std::vector<int64_t> ids;
  SqliteResultSet* rows = db->queryBuffered(KobString("SELECT ID FROM " + quoted(table.name) + " ORDER BY ID"), -1);
  if (!rows) return ids;
  rows->rewind();
  while (rows->next() == 1) ids.push_back(rows->getInt64(0));
  rows->close();
  return ids;
}

// The rows it changed (0 when SQLite refused it).
int run(SqliteDatabase* db, const std::string& sql, const std::vector<std::pair<int, KobString>>& texts,
        const std::vector<std::pair<int, int64_t>>& numbers, int nullAt = -1) {
  SqliteStatement* statement = db->prepare(KobString(sql));
  if (!statement) return 0;
  for (const auto& [index, value] : texts) statement->bindString(index, value);
  for (const auto& [index, value] : numbers) statement->bindInt64(index, value);
  if (nullAt >= 0) statement->bindNull(nullAt);
  int changed = 0;
  if (!statement->execute(&changed)) changed = 0;
  statement->release();
  return changed;
}

// Applies the edits the bytes describe; each is refused by SQLite or done.
void edit(SqliteDatabase* db, fuzz::Bytes& bytes) {
  // Each table's row ids, read once and kept as the edits change them (an edit of the ID
  // column itself reads them again).
  std::vector<std::vector<int64_t>> known(kTables.size());
  std::vector<bool> read(kTables.size(), false);
  for (int n = 0; n < kMaxEdits && !bytes.empty(); ++n) {
    const uint8_t op = bytes.byte();
    const size_t t = bytes.byte() % kTables.size();
    const Table& table = kTables[t];
    std::vector<int64_t>& ids = known[t];
    if (!read[t]) {
      ids = rowIds(db, table);
      read[t] = true;
    }
    if (ids.empty()) continue;
    const size_t at = bytes.byte() % ids.size();
    const int64_t id = ids[at];
    const std::string where = " WHERE ID = ?";
    switch (op % 5) {
      case 0:
        if (run(db, "DELETE FROM " + quoted(table.name) + where, {}, {{0, id}}) == 1) {
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 1: {
        std::string columns;
        for (size_t c = 1; c < table.columns.size(); ++c)
          columns.append(c > 1 ? ", " : "").append(quoted(table.columns[c]));
        std::string sql = "INSERT INTO " + quoted(table.name);
        sql.append(" (").append(columns).append(") SELECT ").append(columns).append(" FROM ");
        sql.append(quoted(table.name)).append(where);
        // The copy gets the next id, above every other.
        if (run(db, sql, {}, {{0, id}}) == 1) ids.push_back(db->getLastInsertRowId());
        break;
      }
      default: {
        const char* column = table.columns[bytes.byte() % table.columns.size()];
        if (column == table.columns[0]) read[t] = false;
        const std::string sql = "UPDATE " + quoted(table.name) + " SET " + quoted(column) + " = ?" + where;
        if (op % 5 == 2) {
          run(db, sql, {{0, KobString(bytes.shortText())}}, {{1, id}});
        } else if (op % 5 == 3) {
          run(db, sql, {}, {{0, static_cast<int64_t>(static_cast<int32_t>(bytes.number()))}, {1, id}});
        } else {
          run(db, sql, {}, {{1, id}}, 0);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string>& bases = fuzz::baseStateFiles();
  fuzz::Bytes bytes(data, size);
  // Low bits 3: the run held in a loop; else bit 0: the finished run or the run held in a fork.
  const uint8_t base = bytes.byte();
  const std::string path = fuzz::writeStateFile(bases[(base & 3) == 3 ? 2 : base & 1]);
  SqliteDatabase* db = openSqliteDatabase(KobString(path), 0);
  if (!db) fuzz::finding("a base state file does not open");
  // The edits are the target's own scratch: one transaction, no sync.
  db->execute(KobString("PRAGMA journal_mode = MEMORY"), 0);
  db->execute(KobString("PRAGMA synchronous = OFF"), 0);
  db->execute(KobString("BEGIN"), 0);
  edit(db, bytes);
  db->execute(KobString("COMMIT"), 0);
  db->close(false);
  fuzz::loadStateFile(path, true);
  return 0;
}
