#pragma once
#include <kotables/work_table.h>

#include "kwt_rows.h"

// Operations over whole tables: copies, appends, drops.
namespace kwt {

// The referenced table of `source` copied into a new published table of `dest`,
// returned open for reading.
WorkTable* copyTableInto(const Location& dest, const Location& source, const KobString& reference, KobString& error);
bool appendTableRows(const Location& loc, const KobString& destination, const KobString& source, KobString& error);
bool dropTableFiles(const Location& loc, const KobString& reference, KobString& error);

}  // namespace kwt
