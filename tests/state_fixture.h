#pragma once
// A temporary folder for state files, and a second connection to a state file for
// looking at or tampering with its rows.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <kolite.h>

// Made empty under /tmp, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "kowf_state") {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  KobString path() const { return KobString(path_); }
  std::vector<std::string> entries() const { return entriesOf(path_); }
  // The names in folder, sorted.
  static std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

class RawDb {
 public:
  explicit RawDb(const KobString& path) : db_(openSqliteDatabase(path, 0)) {}
  ~RawDb() {
    if (db_) db_->close(false);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  bool ok() const { return db_ != nullptr; }
  bool execute(const std::string& sql) { return db_->execute(KobString(sql), 0); }
  // Every row of a query, its cells joined by '|' (NULL shown as "<null>");
  // {"<query failed>"} when it fails.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    SqliteResultSet* result = db_->queryBuffered(KobString(sql), -1);
    if (!result) return {"<query failed>"};
    result->rewind();
    while (result->next() == 1) {
      std::string line;
      for (int c = 0;; ++c) {
        KobString cell;
        if (!result->getString(cell, c)) break;
        if (c) line += "|";
        line += cell.isNull() ? "<null>" : cell.str();
      }
      out.push_back(line);
    }
    result->close();
    return out;
  }
  // The rows of table; -1 when they cannot be counted.
  int count(const std::string& table) {
    const auto found = rows("SELECT COUNT(*) FROM \"" + table + "\"");
    return found.size() == 1 ? std::stoi(found[0]) : -1;
  }

 private:
  SqliteDatabase* db_;
};
