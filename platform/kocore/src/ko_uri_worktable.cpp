// Work-table references: kowt:<name>[?<target>=<source>&...&$rows=<first>,<count>&$id=<n>].
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uri_codec.h"
#include "uri_worktable.h"

namespace kocore::detail {
namespace {

// Both ways of storing a range, parseRowRange through setReserved and setRowRange, refuse negative
// numbers, so a stored range has two values of at least 0. A count of 0 is accepted.
struct RowRange {
  int64_t first;
  int64_t count;
};

// Splits at the first comma, so "5,10" gives first 5 and count 10. A refused text such as "-1,5"
// may already have written to out, so pass a scratch value, as setReserved does.
bool parseRowRange(std::string_view text, RowRange& out) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  return parseInt64(text.substr(0, comma), out.first) && parseInt64(text.substr(comma + 1), out.count) &&
         out.first >= 0 && out.count >= 0;
}

std::string rowRangeText(const RowRange& rows) { return std::to_string(rows.first) + "," + std::to_string(rows.count); }

class WorkTableURI final : public KoWorkTableURI {
 public:
  void getScheme(KobString& out) const override { assignOut(out, scheme_); }
  void getPath(KobString& out) const override { assignOut(out, name_); }
  void getAuthority(KobString& out) const override { out.setNull(); }

  // The steps that can throw, encoding and copying the path, come before the move, which cannot.
  // The decoded and the printed name therefore change together or not at all. The query is left
  // alone and still prints as before.
  void setPath(const KobString& path) override {
    try {
      std::string encoded = percentEncode(path.view());
      name_ = path.view();
      rawName_ = std::move(encoded);
    } catch (...) {
      // Out of memory: the reference stays as it was.
    }
  }

  // An unchanged reference prints the text it was parsed from. Once a parameter changes, only the
  // query is rebuilt: "kowt:T?x=y&" keeps its trailing "&" until setRowRange(0, 10), then prints
  // as "kowt:T?x=y&$rows=0,10".
  void toString(KobString& out) const override {
    try {
      std::string text = scheme_ + ":" + rawName_;
      if (queryDirty_) {
        text += canonicalQuery();
      } else if (hasQueryMark_) {
        // The mark is tracked apart from the query text, so "kowt:T?" with an empty query keeps
        // its "?".
        text += "?" + rawQuery_;
      }
      out = KobString(std::move(text));
    } catch (...) {
      out.setNull();
    }
  }

  int getQueryParameterCount() const override {
    return static_cast<int>(mappings_.size()) + (rows_ ? 1 : 0) + (id_ ? 1 : 0);
  }

  // Indexes run over the mappings first, then the row range, then the id, the same order
  // canonicalQuery prints. With two mappings, index 2 is the row range if there is one and
  // otherwise the id. Flag 0 marks a mapping and 1 a reserved parameter, whose name comes without
  // the "$"; add() takes both back in this form.
  bool getQueryParameter(int index, KobString& name, KobString& value, int* flag) const override {
    try {
      if (index < 0) return false;
      auto at = static_cast<size_t>(index);
      if (at < mappings_.size()) {
        name = KobString(mappings_[at].first);
        value = KobString(mappings_[at].second);
        if (flag) *flag = 0;
        return true;
      }
      at -= mappings_.size();
      if (rows_ && at == 0) {
        name = KobString("rows");
        value = KobString(rowRangeText(*rows_));
        if (flag) *flag = 1;
        return true;
      }
      // at cannot be 0 here when a row range exists, because that case has returned above, so the
      // unsigned value does not wrap.
      if (rows_) --at;
      if (id_ && at == 0) {
        name = KobString("id");
        value = KobString(std::to_string(*id_));
        if (flag) *flag = 1;
        return true;
      }
      return false;
    } catch (...) {
      return false;
    }
  }

  // Replaces an earlier range. If even the error text cannot be allocated, the result is still
  // false and error may stay as it was.
  bool setRowRange(int64_t first, int64_t count, KobString& error) override {
    if (first < 0 || count < 0) {
      try {
        error = KobString("The row range needs a first row and a row count of at least 0.");
      } catch (...) {
      }
      return false;
    }
    rows_ = RowRange{first, count};
    queryDirty_ = true;
    return true;
  }

  // Ends the object's life, so it must have come from new, as in both factory functions below. No
  // pointer to it may be used afterwards.
  void release() override { delete this; }

  // An empty problem text means success. The dirty flag is set only then, so a refused parameter
  // does not change how the reference prints.
  bool addQueryParameter(const KobString& name, const KobString& value, int flag, KobString& error) override {
    try {
      std::string problem = add(name.view(), value.view(), flag);
      if (problem.empty()) {
        queryDirty_ = true;
        return true;
      }
      error = KobString(std::move(problem));
    } catch (...) {
      error = KobString("Out of memory.");
    }
    return false;
  }

  // Parsing and building; false or a problem text refuses.
  bool parse(std::string_view text, size_t schemeLength) {
    // The escapes of the whole text are checked before a part is decoded. A false from here or
    // from a later step can leave the object half filled, so parseWorkTableURI discards it.
    if (!hasValidEscapes(text)) return false;
    scheme_ = text.substr(0, schemeLength);
    // schemeLength does not count the colon, which the + 1 skips: "kowt:T?a=b" with 4 leaves
    // "T?a=b". If the text is too short for that, substr throws and parseWorkTableURI returns
    // null.
    std::string_view rest = text.substr(schemeLength + 1);
    size_t mark = rest.find('?');
    // Without a "?" mark is npos, and substr then takes the whole rest as the name.
    rawName_ = rest.substr(0, mark);
    name_ = percentDecode(rawName_);
    if (name_.empty()) return false;
    if (mark == std::string_view::npos) return true;
    hasQueryMark_ = true;
    rawQuery_ = rest.substr(mark + 1);
    std::string_view query = rawQuery_;
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      // Empty pieces are skipped, so "a=b&&c=d" and a trailing "&" are accepted. A piece that has
      // text but no "=" refuses the whole reference.
      if (piece.empty()) continue;
      size_t equals = piece.find('=');
      if (equals == std::string_view::npos) return false;
      std::string_view key = piece.substr(0, equals);
      std::string_view val = piece.substr(equals + 1);
      // The "$" is looked for before decoding, so a key starting with "%24" is a column mapping
      // and not a reserved parameter. Reserved values are not decoded either: "$rows=0%2C10" has
      // no comma and is refused.
      if (!key.empty() && key.front() == '$') {
        if (!setReserved(key.substr(1), val, /*replace=*/false).empty()) return false;
      } else if (!addMapping(percentDecode(key), percentDecode(val)).empty()) {
        return false;
      }
    }
    return true;
  }

  // Expects a fresh object and a name that makeWorkTableURI has found not to be empty. The dirty
  // flag is what makes the id print, as there is no raw query to print it from.
  void build(std::string_view name, const int64_t* id) {
    scheme_ = "kowt";
    name_ = name;
    rawName_ = percentEncode(name);
    if (id) {
      id_ = *id;
      queryDirty_ = true;
    }
  }

 private:
  static void assignOut(KobString& out, const std::string& text) {
    try {
      out = KobString(text);
    } catch (...) {
      out.setNull();
    }
  }

  // Names and values arrive decoded here, unlike in parse. For flag 1 the leading "$" is optional,
  // and a new value replaces the old one, whereas a repeat within parsed text is refused.
  std::string add(std::string_view name, std::string_view value, int flag) {
    if (flag == 0) return addMapping(std::string(name), std::string(value));
    if (flag != 1) return "Unknown work table parameter kind " + std::to_string(flag) + ".";
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    return setReserved(name, value, /*replace=*/true);
  }

  // Returns an empty string on success and changes nothing otherwise. Targets are compared without
  // regard to case, so "A=X&a=Y" is refused, while one source may feed several targets.
  std::string addMapping(std::string target, std::string source) {
    if (target.empty() || source.empty()) return "A column mapping needs a target and a source column.";
    for (const auto& mapping : mappings_) {
      if (equalsIgnoreCase(mapping.first, target)) return "The target column '" + target + "' is mapped twice.";
    }
    mappings_.emplace_back(std::move(target), std::move(source));
    return {};
  }

  // The value is parsed into a local first, so a malformed one leaves the stored range or id as it
  // was. Key names ignore case, and unknown ones are refused instead of being kept.
  std::string setReserved(std::string_view key, std::string_view value, bool replace) {
    if (equalsIgnoreCase(key, "rows")) {
      RowRange rows{};
      if (!parseRowRange(value, rows)) return "The row range '" + std::string(value) + "' is not <first>,<count>.";
      if (rows_ && !replace) return "The row range is given twice.";
      rows_ = rows;
      return {};
    }
    if (equalsIgnoreCase(key, "id")) {
      int64_t id = 0;
      if (!parseInt64(value, id)) return "The table id '" + std::string(value) + "' is not an integer.";
      if (id_ && !replace) return "The table id is given twice.";
      id_ = id;
      return {};
    }
    return "Unknown reserved work table parameter '$" + std::string(key) + "'.";
  }

  // The first piece brings the "?" and later ones "&", so a reference without parameters gets no
  // mark at all. Mappings keep the order in which they were added.
  std::string canonicalQuery() const {
    std::string query;
    auto piece = [&query](const std::string& text) {
      query += query.empty() ? "?" : "&";
      query += text;
    };
    for (const auto& mapping : mappings_) piece(percentEncode(mapping.first) + "=" + percentEncode(mapping.second));
    if (rows_) piece("$rows=" + rowRangeText(*rows_));
    if (id_) piece("$id=" + std::to_string(*id_));
    return query;
  }

  // All fields belong to the one thread using the reference.
  std::string scheme_;   // as written
  std::string rawName_;  // as written, or encoded after setPath
  std::string name_;     // decoded
  bool hasQueryMark_ = false;
  std::string rawQuery_;                                       // as written; printed until the parameters change
  bool queryDirty_ = false;                                    // parameters changed: print them in canonical order
  std::vector<std::pair<std::string, std::string>> mappings_;  // target, source; decoded
  std::optional<RowRange> rows_;
  std::optional<int64_t> id_;
};

// Makes a unique_ptr end the object through release(), the same way its later holder does.
struct Releaser {
  void operator()(WorkTableURI* uri) const { uri->release(); }
};

}  // namespace

KoWorkTableURI* parseWorkTableURI(std::string_view text, size_t schemeLength) {
  try {
    std::unique_ptr<WorkTableURI, Releaser> uri(new WorkTableURI);
    if (!uri->parse(text, schemeLength)) return nullptr;
    // This is the release of unique_ptr: it hands the object over without deleting it. The caller
    // then owns it and ends it with the object's own release().
    return uri.release();
  } catch (...) {
    return nullptr;
  }
}

// Returns null for an empty name, which parse refuses too, and when memory runs out. A null id
// means the reference carries none.
KoWorkTableURI* makeWorkTableURI(std::string_view name, const int64_t* id) {
  if (name.empty()) return nullptr;
  try {
    std::unique_ptr<WorkTableURI, Releaser> uri(new WorkTableURI);
    uri->build(name, id);
    return uri.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace kocore::detail
