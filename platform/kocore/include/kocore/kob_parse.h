#pragma once
#include <utility>
#include <vector>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// An attribute list: `name=value` items separated by blanks and/or commas. A value is bare
// or quoted in '...' or "..." with the quote doubled for one quote character. A bare token
// without '=' is an attribute with the name "" and the token as value.
class KO_API KobParse {
 public:
  // `flags` is accepted and ignored. False for an unterminated quote, an empty name before
  // '=' or text glued to a closing quote; no attributes are kept then.
  bool parse(const KobString& text, int flags = 0);
  int getAttributeCount() const noexcept { return static_cast<int>(attributes_.size()); }
  // False, and the outputs untouched, when `index` is out of range.
  bool getAttribute(int index, KobString& name, KobString& value) const;

 private:
  std::vector<std::pair<KobString, KobString>> attributes_;
};
