#pragma once
#include <cstdint>
#include <string>

#include <kocore/kob_string.h>

namespace kwt {

// Names and keys become file-name components, so nothing else may pass: no '.', no
// separator, bounded length.
bool isValidName(const KobString& text);
KobString invalidNameText(const KobString& text);

// A random id in 1 .. INT64_MAX: positive so that it prints the same signed or
// unsigned, in "$id=" and in state files. False when the system gives no randomness.
bool newTableId(int64_t& id);
KobString tableNameForId(int64_t id);  // WT<16 lowercase hex>

// <folder>/<key>.<name>.kwt; both parts already validated.
std::string tablePath(const std::string& folder, const KobString& key, const KobString& name);

// Percent-encodes everything outside [A-Za-z0-9._~-], as work-table URIs carry texts.
void appendUriEncoded(KobString& out, std::string_view text);

}  // namespace kwt
