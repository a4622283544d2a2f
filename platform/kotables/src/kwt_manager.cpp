/*
 * Implements the work-table manager: an object bound to one folder and one key that creates,
 * opens, copies, appends and drops tables and keeps a set of reserved names. kowtCreateManager
 * checks the key and resolves the folder once, so the manager's methods can build file paths from
 * loc_ without checking it again. Operations that report an error run inside guarded, which turns
 * exceptions into an error text and a failure value. The location never changes, so table
 * operations take no lock; mutex_ covers just the reservations.
 */
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <kotables/work_table_manager.h>

#include "kwt_names.h"
#include "kwt_table.h"
#include "kwt_transfer.h"

namespace kwt {

namespace {

// Runs one manager operation so that no exception leaves it.
template <class Result, class Body>
Result guarded(KobString& error, Result failed, Body body) {
  // A body that fails by its own checks has already set error and returns normally. Only
  // exceptions get their text here, and bad_alloc is caught first because it is itself a
  // std::exception.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = KobString("work-table failure: ") + e.what();
  } catch (...) {
    error = "work-table failure";
  }
  return failed;
}

// Folds ASCII letters only, so "Sales_1" and "SALES_1" share the key "sales_1" while other bytes
// stay as they are.
std::string reservationKey(const KobString& name) {
  std::string key(name.view());
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

class Manager final : public KoWorkTableManager {
 public:
  explicit Manager(Location loc) : loc_(std::move(loc)) {}

  WorkTable* createTable(int columnCount, int, int, KobString& error) override {
    return guarded<WorkTable*>(error, nullptr, [&] { return WriteTable::create(loc_, columnCount, error); });
  }

  WorkTable* openTable(const KobString& reference, int, KobString& error) override {
    // The return type is spelled out because the lambda returns both nullptr and a ReadTable*,
    // from which no common type can be deduced.
    return guarded<WorkTable*>(error, nullptr, [&]() -> WorkTable* {
      TableRef ref;
      if (!parseReference(reference, ref, error)) return nullptr;
      return ReadTable::open(loc_, ref, error);
    });
  }

  WorkTable* openTableById(const KobString& name, int, int, KoWorkTableId id, KobString& error) override {
    return guarded<WorkTable*>(error, nullptr, [&]() -> WorkTable* {
      // newTableId gives only positive ids, so zero or less can match no table.
      if (id.id <= 0) {
        error =
            kobStringFormat("invalid table id %lld for work table '%s'", static_cast<long long>(id.id), name.c_str());
        return nullptr;
      }
      // The name is not validated: with an id the file name comes from the id, and the name serves
      // only for error texts.
      return ReadTable::open(loc_, referenceById(name, id.id), error);
    });
  }

  WorkTable* copyTable(int, int, const KobString& managerKey, const KobString& reference, KobString& error) override {
    return guarded<WorkTable*>(error, nullptr, [&]() -> WorkTable* {
      // The key becomes part of the source file's path, so it must pass the name check first. The
      // source is looked up in this manager's own folder under that key.
      if (!isValidName(managerKey)) {
        error = invalidNameText(managerKey);
        return nullptr;
      }
      return copyTableInto(loc_, Location{loc_.folder, managerKey}, reference, error);
    });
  }

  WorkTable* copyTableFrom(int, int, KoWorkTableManager* other, const KobString& reference, KobString& error) override {
    return guarded<WorkTable*>(error, nullptr, [&]() -> WorkTable* {
      if (other == nullptr) {
        error = "no work-table manager to copy from";
        return nullptr;
      }
      Location from;
      KobString folder;
      other->getKey(from.key);
      other->getDirectories(folder);
      from.folder = folder.str();
      // The other manager is known only through its interface, so its key is checked here like one
      // given by a caller.
      if (!isValidName(from.key)) {
        error = invalidNameText(from.key);
        return nullptr;
      }
      return copyTableInto(loc_, from, reference, error);
    });
  }

  bool appendTable(const KobString& destination, const KobString& source, KobString& error) override {
    return guarded(error, false, [&] { return appendTableRows(loc_, destination, source, error); });
  }

  bool dropTable(const KobString& reference, KobString& error) override {
    return guarded(error, false, [&] { return dropTableFiles(loc_, reference, error); });
  }

  bool reserveName(const KobString& name, KobString& error) override {
    return guarded(error, false, [&] {
      std::string key = reservationKey(name);
      std::lock_guard<std::mutex> lock(mutex_);
      // emplace leaves an existing entry alone, so a second reservation fails even for the thread
      // that already holds the name.
      if (!reserved_.emplace(std::move(key), std::this_thread::get_id()).second) {
        error = KobString("work-table name '") + name + "' is already reserved";
        return false;
      }
      return true;
    });
  }

  void releaseName(const KobString& name) override {
    try {
      const std::string key = reservationKey(name);
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = reserved_.find(key);
      // Only the thread that made the reservation can end it. A call from another thread, or for a
      // name not reserved, does nothing.
      if (it != reserved_.end() && it->second == std::this_thread::get_id()) reserved_.erase(it);
    } catch (...) {
      // Only the key copy can throw; the reservation then stays, which is the safe side.
    }
  }

  void getKey(KobString& out) const override { out = loc_.key; }
  void getDirectories(KobString& out) const override { out = KobString(loc_.folder); }
  void release() override { delete this; }

 private:
  // Constant after construction.
  const Location loc_;
  // Guarded by mutex_: reserved name (ASCII lower case) -> the reserving thread.
  std::mutex mutex_;
  std::unordered_map<std::string, std::thread::id> reserved_;
};

bool absoluteFolder(const KobString& folder, std::string& out, KobString& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty folder selects the system's temporary directory. A failure there skips the next step,
  // so ec still holds the first error when it is reported.
  fs::path path = folder.isEmpty() ? fs::temp_directory_path(ec) : fs::path(folder.str());
  if (!ec) path = fs::absolute(path, ec);
  if (ec) {
    error = KobString("cannot use work-table folder '") + folder + "': " + std::string_view(ec.message());
    return false;
  }
  // Normalizing works on the text and keeps a trailing slash: "/data/x/../kwt/" becomes
  // "/data/kwt/", and the loop then cuts it to "/data/kwt". The size test keeps the root "/"
  // whole.
  out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  struct stat st;
  if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = KobString("work-table folder '") + std::string_view(out) + "' does not exist";
    return false;
  }
  return true;
}

}  // namespace

}  // namespace kwt

// Returns null on failure. The error pointer may be null, so the text is gathered in a local and
// handed over only when there is somewhere to put it. The caller ends the manager's life with
// release().
KoWorkTableManager* kowtCreateManager(const KobString& key, const KobString& folder, KobString* error) {
  KobString text;
  KoWorkTableManager* manager = kwt::guarded<KoWorkTableManager*>(text, nullptr, [&]() -> KoWorkTableManager* {
    if (!kwt::isValidName(key)) {
      text = kwt::invalidNameText(key);
      return nullptr;
    }
    kwt::Location loc;
    loc.key = key;
    if (!kwt::absoluteFolder(folder, loc.folder, text)) return nullptr;
    return new kwt::Manager(std::move(loc));
  });
  if (!manager && error) *error = std::move(text);
  return manager;
}
