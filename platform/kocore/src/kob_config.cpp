// Process-wide configuration options: the KOWF_CONFIG file and set(), nothing else.
#include <kocore/kob_config.h>

#include <kocore/kob_assert.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr const char* kCategory = "KO.Platform";
constexpr const char* kFileVariable = "KOWF_CONFIG";

// Folds only ASCII letters and does not depend on the locale, so a key gives the same index entry
// on each system. Other bytes pass unchanged.
std::string foldKey(std::string_view key) {
  std::string folded(key);
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return folded;
}

// The result points into the text passed in and must not outlive it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Each option has one element in entries, with its key as first written, and one slot in index
// under the folded key. The positions in index must match entries, so both change together under
// the exclusive lock.
struct KobConfigOptions::Impl {
  // Guarded by mutex.
  mutable std::shared_mutex mutex;
  std::vector<std::pair<KobString, KobString>> entries;  // insertion order
  std::unordered_map<std::string, size_t> index;         // folded key -> position in entries

  // Atomic; read without the mutex by loggers checking their cached thresholds.
  std::atomic<uint64_t> generation{0};

  // Written by the constructor before the object is published; the warning is sent
  // by the first kobGetConfigOptions caller, outside any lock, because the trace hook
  // itself reads the configuration.
  std::string pendingWarning;
  std::atomic<bool> warningPending{false};

  // Caller holds the mutex exclusively.
  void store(std::string_view key, const KobString& value) {
    std::string folded = foldKey(key);
    auto found = index.find(folded);
    // A null value removes the option. Removing an unknown key returns early and leaves the
    // generation as it was, so cached thresholds stay valid.
    if (value.isNull()) {
      if (found == index.end()) return;
      size_t at = found->second;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
      index.erase(found);
      // Erasing moves the later entries down by one, so their positions must follow: after
      // removing the first of three options, positions 1 and 2 become 0 and 1.
      for (auto& slot : index) {
        if (slot.second > at) --slot.second;
      }
    } else if (found != index.end()) {
      // A replaced value keeps its place in the order and the first spelling of its key.
      entries[found->second].second = value;
    } else {
      entries.emplace_back(KobString(key), value);
      index.emplace(std::move(folded), entries.size() - 1);
    }
    // Comes after the change and pairs with the acquire load in generation().
    generation.fetch_add(1, std::memory_order_release);
  }

  // Caller holds the mutex exclusively. Returns the warning to send, or "".
  std::string loadFile() {
    // secure_getenv gives null in a process running with raised privileges, such as a set-user-ID
    // program, so the variable is ignored there. An unset or empty variable means no file and no
    // warning.
    const char* path = secure_getenv(kFileVariable);
    if (!path || !*path) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("configuration file '") + path + "' cannot be read";
    std::string line;
    int lineNumber = 0;
    int badLines = 0;
    int firstBad = 0;
    while (std::getline(in, line)) {
      ++lineNumber;
      // The file is opened as binary, so the carriage return of a Windows line ending is still
      // there and would otherwise become part of the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string_view text = line;
      // Drops a UTF-8 byte order mark, which would otherwise become part of the first key.
      if (lineNumber == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
      // The trimmed copy serves only to detect blank lines and comments. The value is cut from the
      // untrimmed text and keeps its blanks: "a = b=c" gives key "a" and value " b=c".
      std::string_view head = trimBlanks(text);
      if (head.empty() || head.front() == '#') continue;
      size_t equals = text.find('=');
      std::string_view key = equals == std::string_view::npos ? std::string_view() : trimBlanks(text.substr(0, equals));
      // Catches both a line without "=" and one with nothing before it. Such lines are counted and
      // skipped, and the rest of the file still loads.
      if (key.empty()) {
        if (badLines++ == 0) firstBad = lineNumber;
        continue;
      }
      // A key repeated in the file, in whatever case, ends up with its last value.
      store(key, KobString(text.substr(equals + 1)));
    }
    if (badLines == 0) return {};
    return std::string("configuration file '") + path + "': " + std::to_string(badLines) +
           " line(s) without 'key=' ignored, the first is line " + std::to_string(firstBad);
  }

  // The caller holds the mutex exclusively. The generation moves on instead of restarting, so a
  // cached number from before cannot match again.
  void clearAll() {
    entries.clear();
    index.clear();
    generation.fetch_add(1, std::memory_order_release);
  }
};

// loadFile runs without the lock here, because no other thread can reach the object yet. If memory
// runs out midway, the options read so far remain.
KobConfigOptions::KobConfigOptions() : impl_(new Impl) {
  try {
    impl_->pendingWarning = impl_->loadFile();
  } catch (...) {
    impl_->pendingWarning = "configuration file cannot be read: out of memory";
  }
  // The release order makes pendingWarning visible to the thread whose exchange in
  // kobGetConfigOptions takes the flag.
  impl_->warningPending.store(!impl_->pendingWarning.empty(), std::memory_order_release);
}

KobConfigOptions::~KobConfigOptions() { delete impl_; }

// False stands for an unknown key and for running out of memory alike. An unknown key leaves out
// untouched, so a caller can preset a default.
bool KobConfigOptions::get(std::string_view key, KobString& out) const {
  try {
    std::shared_lock lock(impl_->mutex);
    auto found = impl_->index.find(foldKey(key));
    if (found == impl_->index.end()) return false;
    out = impl_->entries[found->second].second;
    return true;
  } catch (...) {
    return false;
  }
}

// A null value removes the option, and the result is true even if there was nothing to remove.
bool KobConfigOptions::set(std::string_view key, const KobString& value) {
  if (key.empty()) return false;
  try {
    std::unique_lock lock(impl_->mutex);
    impl_->store(key, value);
    return true;
  } catch (...) {
    return false;
  }
}

// Copies the list under the lock, so the caller can walk it while other threads change options. An
// empty result can also mean that memory ran out.
std::vector<std::pair<KobString, KobString>> KobConfigOptions::snapshot() const {
  try {
    std::shared_lock lock(impl_->mutex);
    return impl_->entries;
  } catch (...) {
    return {};
  }
}

uint64_t KobConfigOptions::generation() const noexcept { return impl_->generation.load(std::memory_order_acquire); }

void KobConfigOptions::clear() {
  std::unique_lock lock(impl_->mutex);
  impl_->clearAll();
}

// Clearing and loading happen under one exclusive lock, so get() cannot see the empty state in
// between. Options made with set() are lost unless the file has them too.
void KobConfigOptions::reload() {
  std::string warning;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->clearAll();
    try {
      warning = impl_->loadFile();
    } catch (...) {
      warning = "configuration file cannot be read: out of memory";
    }
  }
  // Sent after the lock is released: a trace hook that calls get() would otherwise block on the
  // mutex this thread holds.
  if (!warning.empty()) kobTrace(4, kCategory, __FILE__, __LINE__, warning.c_str());
}

// Only a null or empty name is known, and it means the process-wide options; another name gives
// null. The object is not deleted, so it stays usable while static objects are destroyed at exit.
KobConfigOptions* kobGetConfigOptions(const char* name) {
  if (name && *name) return nullptr;
  static KobConfigOptions* const options = []() -> KobConfigOptions* {
    try {
      return new KobConfigOptions();
    } catch (...) {
      return nullptr;
    }
  }();
  // The exchange lets exactly one caller send the warning. The flag is already cleared when the
  // hook runs, so a hook that comes back here does not send it again.
  if (options && options->impl_->warningPending.exchange(false, std::memory_order_acq_rel)) {
    kobTrace(4, kCategory, __FILE__, __LINE__, options->impl_->pendingWarning.c_str());
  }
  return options;
}
