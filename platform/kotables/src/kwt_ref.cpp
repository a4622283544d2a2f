/*
 * Turns a caller's table reference into a TableRef and writes one back as a URI. parseReference
 * accepts either a plain name or a kowt URI whose query maps columns and may set a row range and
 * an id. It judges only the text: whether the table, its columns or its rows exist is settled
 * later, when the view is resolved. referenceUri goes the other way but leaves out the id, so its
 * caller passes the name of the file itself.
 */
#include "kwt_ref.h"

#include <kocore/ko_uri.h>

#include "kwt_names.h"

namespace kwt {

namespace {

struct UriReleaser {
  KoURI* uri;
  ~UriReleaser() {
    if (uri) uri->release();
  }
};

// "F,C": two decimal numbers >= 0.
bool parseRows(const KobString& value, int64_t& first, int64_t& count) {
  const int64_t comma = value.find(",");
  // Refuses both a missing comma and an empty first number.
  if (comma <= 0) return false;
  const std::string_view v = value.view();
  auto digits = [](std::string_view s, int64_t& out) {
    // Eighteen digits stay below 10^18, so n cannot overflow an int64_t.
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    out = n;
    return true;
  };
  return digits(v.substr(0, static_cast<size_t>(comma)), first) &&
         digits(v.substr(static_cast<size_t>(comma) + 1), count);
}

}  // namespace

KobString TableRef::fileName() const { return hasId ? tableNameForId(id) : name; }

TableRef referenceById(const KobString& name, int64_t id) {
  TableRef ref;
  ref.text = name;
  ref.name = name;
  ref.hasId = true;
  ref.id = id;
  return ref;
}

// On failure ref may be partly filled, so it is usable only after true. When $rows or $id is
// repeated the last one wins, while mappings add up in the order written.
bool parseReference(const KobString& text, TableRef& ref, KobString& error) {
  ref = TableRef();
  ref.text = text;
  UriReleaser uri{getURIFromURIString(text)};
  // Text that is no URI can still be a plain table name, unless its prefix shows that a reference
  // was meant. Without that test a broken reference would be reported as a bad name.
  if (!uri.uri) {
    if (text.startsWith("kowt:", false)) {
      // The URI reader refuses a reference with a malformed query or an unknown '$' key.
      error = KobString("invalid work-table reference '") + text + "'";
      return false;
    }
    if (!isValidName(text)) {
      error = invalidNameText(text);
      return false;
    }
    ref.name = text;
    return true;
  }
  KobString scheme;
  uri.uri->getScheme(scheme);
  if (scheme.compare(std::string_view("kowt"), false) != 0) {
    error = KobString("'") + text + "' is not a work-table reference";
    return false;
  }
  uri.uri->getPath(ref.name);
  const int n = uri.uri->getQueryParameterCount();
  for (int i = 0; i < n; ++i) {
    KobString name, value;
    int flag = 0;
    if (!uri.uri->getQueryParameter(i, name, value, &flag)) {
      error = KobString("cannot read the query of work-table reference '") + text + "'";
      return false;
    }
    // Flag 0 marks an ordinary parameter, which here is a target=source column pair. Other flags
    // mark the '$' keys, whose names are compared without the '$'.
    if (flag == 0) {
      if (name.isEmpty() || value.isEmpty()) {
        error = KobString("empty column in the mapping of work-table reference '") + text + "'";
        return false;
      }
      ref.mappings.push_back({name, value});
    } else if (name.compare(std::string_view("rows"), true) == 0) {
      if (!parseRows(value, ref.first, ref.count)) {
        error = KobString("invalid row range '") + value + "' in work-table reference '" + text + "'";
        return false;
      }
      ref.hasRows = true;
    } else if (name.compare(std::string_view("id"), true) == 0) {
      bool ok = false;
      ref.id = value.toInt64(&ok);
      if (!ok || ref.id <= 0) {
        error = KobString("invalid table id '") + value + "' in work-table reference '" + text + "'";
        return false;
      }
      ref.hasId = true;
    } else {
      error = KobString("unknown key '$") + name + "' in work-table reference '" + text + "'";
      return false;
    }
  }
  // This check waits until the whole query is read, because $id may stand anywhere in it and makes
  // the written name irrelevant to the file path.
  if (!ref.hasId && !isValidName(ref.name)) {
    error = invalidNameText(ref.name);
    return false;
  }
  return true;
}

KobString referenceUri(const KobString& name, const TableRef& ref) {
  KobString uri("kowt:");
  appendUriEncoded(uri, name.view());
  // The first part follows '?' and later ones '&', whichever kind comes first. Name T with target
  // A, source B and rows 10,5 gives "kowt:T?A=B&$rows=10,5".
  char sep = '?';
  for (const ColumnMapping& m : ref.mappings) {
    uri += sep;
    appendUriEncoded(uri, m.target.view());
    uri += '=';
    appendUriEncoded(uri, m.source.view());
    sep = '&';
  }
  if (ref.hasRows) {
    uri += sep;
    uri += kobStringFormat("$rows=%lld,%lld", static_cast<long long>(ref.first), static_cast<long long>(ref.count));
  }
  return uri;
}

}  // namespace kwt
