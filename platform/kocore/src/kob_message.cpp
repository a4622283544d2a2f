// Catalog lookup and placeholder expansion.
#include <kocore/kob_message.h>

#include <kocore/kob_assert.h>
#include <kocore/testing.h>

#include <algorithm>
#include <string>

#include "kob_message_table.h"

namespace {

constexpr const char* kCategory = "KO.Platform";

// Binary search, which works only because kMessages is in strictly ascending order. lower_bound
// gives the first entry not below the number, so asking for 1607 lands on 1608 and the equality
// test turns that into null. A number above the last entry gives `end`, which must be ruled out
// before it is read.
const kocore::detail::MessageEntry* findMessage(int number) {
  using kocore::detail::kMessages;
  const auto* end = kMessages + kocore::detail::kMessageCount;
  const auto* found =
      std::lower_bound(kMessages, end, number, [](const auto& entry, int n) { return entry.number < n; });
  return found != end && found->number == number ? found : nullptr;
}

// {1}..{9} become the arguments; a brace not followed by a digit and '}' stays as written.
std::string expand(std::string_view pattern, const KobMsgArg* args, size_t count) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9' &&
        pattern[i + 2] == '}') {
      size_t which = static_cast<size_t>(pattern[i + 1] - '1');
      // A placeholder without a matching argument disappears: {3} with two arguments adds nothing.
      // Inserted text is never scanned again, so an argument that itself contains "{1}" stays as
      // it is.
      if (which < count && args) out.append(args[which].text());
      i += 2;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

// There is only the one catalog; its name is accepted and not checked.
KobString kob_get_message(const char* /*catalog*/, int number, const char* file, int line, const KobMsgArg* args,
                          size_t count) {
  try {
    const auto* entry = findMessage(number);
    std::string text;
    if (entry) {
      text = expand(entry->text, args, count);
    } else {
      text = "KOWF-" + std::to_string(number) + ": Unknown message.";
      std::string why = "unknown catalog message " + std::to_string(number);
      kobAssertFailure(why.c_str(), file, line);
    }
    kobTrace(1, kCategory, file, line, text.c_str());
    return KobString(std::move(text));
  } catch (...) {
  }
  // Out of memory: the shortest text that still names the failure.
  try {
    // A fixed text is used here because another lookup and expansion would need more allocations,
    // which may be what just failed.
    return KobString("KOWF-444: Out of memory.");
  } catch (...) {
    return KobString();
  }
}

KobString kob_get_message(const char* catalog, int number, const char* file, int line,
                          std::initializer_list<KobMsgArg> args) {
  // The list's array lives until this call returns, so passing a bare pointer to it is valid.
  return kob_get_message(catalog, number, file, line, args.begin(), args.size());
}

size_t kobMessageCatalogSize() noexcept { return kocore::detail::kMessageCount; }

// `index` is a position from 0, not a message number: index 1 gives message 257. Past the end the
// result is null and `number` is left untouched.
const char* kobMessageCatalogEntry(size_t index, int* number) noexcept {
  if (index >= kocore::detail::kMessageCount) return nullptr;
  if (number) *number = kocore::detail::kMessages[index].number;
  return kocore::detail::kMessages[index].text;
}
