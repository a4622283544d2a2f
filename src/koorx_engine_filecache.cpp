// The file-cache adapter: each getter asks the host's record for the path's entry and
// reads one field of it.
#include "koorx_engine.h"

namespace koorx {

namespace {

// Answers the repository library's questions about a file from entries that the host keeps. Each
// getter goes through entryFor, which asks the host's function for the path's entry and sorts out
// missing and failed ones; the getter then reads its one value. Getters return 0, 1 or 2 and leave
// a text in error unless the result is 0.
constexpr const char* kSource = "koorx_engine";
constexpr int kLineText = 50;
constexpr int kLineDate = 78;
constexpr int kLineFlag = 106;
constexpr const char* kWrapper = "(Cache entry wrapper)";
constexpr const char* kBadDate = "the cached date of '%s' is not a valid date";

constexpr int kFound = 0;
constexpr int kNoEntry = 1;
constexpr int kEntryFailed = 2;

}  // namespace

FileCacheEntry* MyFileAccessCacheManager::entryFor(const KobString& path, int line, int& result,
                                                   KobString& error) noexcept {
  try {
    FileCacheEntry* entry = record_ && record_->fn ? record_->fn(record_, path.c_str()) : nullptr;
    if (!entry || !entry->functions) {
      error = couldNotCreate(kWrapper, kSource, line);
      result = kNoEntry;
      return nullptr;
    }
    // Only the pointer is tested, so even an empty text marks the entry as failed. An entry
    // without this slot counts as good.
    const char* failure = entry->functions->getErrorText ? entry->functions->getErrorText(entry) : nullptr;
    if (failure) {
      error = KobString(failure);
      result = kEntryFailed;
      return nullptr;
    }
    error = KobString("");
    result = kFound;
    return entry;
  } catch (...) {
    error = exceptionText();
    result = kNoEntry;
    return nullptr;
  }
}

int MyFileAccessCacheManager::getText(void*, const KobString& path, KobString& text, KobString& error) {
  int result = kNoEntry;
  FileCacheEntry* entry = entryFor(path, kLineText, result, error);
  if (!entry) return result;
  try {
    text = KobString(entry->functions->getText ? entry->functions->getText(entry) : nullptr);
    return kFound;
  } catch (...) {
    error = exceptionText();
    return kNoEntry;
  }
}

int MyFileAccessCacheManager::getFlag(void*, const KobString& path, bool& flag, KobString& error) {
  int result = kNoEntry;
  FileCacheEntry* entry = entryFor(path, kLineFlag, result, error);
  if (!entry) return result;
  // An entry without the slot gives false and still counts as found.
  flag = entry->functions->getFlag && entry->functions->getFlag(entry) != 0;
  return kFound;
}

int MyFileAccessCacheManager::getDate(void*, const KobString& path, KobDate& date, KobString& error) {
  int result = kNoEntry;
  FileCacheEntry* entry = entryFor(path, kLineDate, result, error);
  if (!entry) return result;
  // A date that is no time at all must not pass as the file's date.
  if (!entry->functions->getDate || !date.assign(entry->functions->getDate(entry))) {
    // Building the message can itself throw. The result stays kEntryFailed, and error then keeps
    // the empty text that entryFor left.
    try {
      error = kobStringFormat(kBadDate, path.c_str());
    } catch (...) {
    }
    return kEntryFailed;
  }
  return kFound;
}

bool MyFileAccessCacheManager::isEnabled(void*) { return true; }

// Works only for an object made with new, as engineSetFileCacheManager does. Nothing may use the
// manager afterwards.
void MyFileAccessCacheManager::release() { delete this; }

void MyFileAccessCacheManager::noOperation(void*) {}

}  // namespace koorx
