/*
 * Splits a text into name/value items and hands them out by position. Items are separated by runs
 * of blanks and commas, and a token without '=' is kept as a value with an empty name. parse
 * collects into a local list and moves it to attributes_ only after the whole text was accepted,
 * so a failed parse leaves no attributes.
 */
#include <kocore/kob_parse.h>

#include <new>
#include <string>
#include <string_view>

namespace {

bool isSeparator(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
bool isQuote(char c) noexcept { return c == '\'' || c == '"'; }

// Reads a quoted value starting at the opening quote; `pos` ends after the closing quote.
// False when the quote is never closed.
bool readQuoted(std::string_view text, size_t& pos, std::string& out) {
  const char quote = text[pos++];
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c != quote) {
      out += c;
    } else if (pos < text.size() && text[pos] == quote) {
      // A doubled quote stands for one quote character: 'it''s' gives it's. The other kind of
      // quote is ordinary text.
      out += quote;
      ++pos;
    } else {
      return true;
    }
  }
  return false;
}

// A value: quoted, or bare up to the next separator. A quoted value must end the item.
bool readValue(std::string_view text, size_t& pos, std::string& out) {
  if (pos < text.size() && isQuote(text[pos])) {
    if (!readQuoted(text, pos, out)) return false;
    // Rejects text glued to the closing quote, such as 'a'b.
    return pos == text.size() || isSeparator(text[pos]);
  }
  const size_t start = pos;
  while (pos < text.size() && !isSeparator(text[pos])) ++pos;
  // Only a separator ends a bare value, so a=b=c gives the name a with the value b=c, and "a="
  // gives an empty value.
  out.assign(text.substr(start, pos - start));
  return true;
}

}  // namespace

bool KobParse::parse(const KobString& text, int /*flags*/) {
  attributes_.clear();
  try {
    const std::string_view v = text.view();
    std::vector<std::pair<KobString, KobString>> items;
    size_t pos = 0;
    for (;;) {
      while (pos < v.size() && isSeparator(v[pos])) ++pos;
      if (pos == v.size()) break;
      std::string value;
      if (isQuote(v[pos])) {  // a quoted bare token
        if (!readValue(v, pos, value)) return false;
        items.emplace_back(KobString(""), KobString(std::move(value)));
        continue;
      }
      const size_t start = pos;
      while (pos < v.size() && !isSeparator(v[pos]) && v[pos] != '=') ++pos;
      const std::string_view name = v.substr(start, pos - start);
      if (pos < v.size() && v[pos] == '=') {
        // Refuses "=x", and also "a = b", because the blank has already ended the item a.
        if (name.empty()) return false;
        ++pos;
        if (!readValue(v, pos, value)) return false;
        items.emplace_back(KobString(name), KobString(std::move(value)));
      } else {
        items.emplace_back(KobString(""), KobString(name));
      }
    }
    attributes_ = std::move(items);
    return true;
  } catch (const std::bad_alloc&) {
    attributes_.clear();
    return false;
  }
}

bool KobParse::getAttribute(int index, KobString& name, KobString& value) const {
  if (index < 0 || static_cast<size_t>(index) >= attributes_.size()) return false;
  try {
    // Both copies are made before either output is assigned, so running out of memory while
    // copying leaves the caller's strings as they were.
    KobString n = attributes_[static_cast<size_t>(index)].first;
    KobString val = attributes_[static_cast<size_t>(index)].second;
    name = std::move(n);
    value = std::move(val);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
