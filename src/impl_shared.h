#pragma once
// Helpers shared across the engine: moving tables between the engine's in-memory forms
// and work tables, and making work-table managers.
//
// Job default values and node default values keep their table in an embedded
// BaseDefaultValue, and mappings keep their column pairs in a DefaultValueTable; they
// call these helpers with that member (under whatever guard the caller already holds;
// the helpers take no lock).
//
// Every copy into a new work table either publishes a complete table and gives its name,
// or fails with the reason in the call context and leaves no table behind.
#include <kocore/kob_string.h>
#include <kotables.h>

#include "base_defval.h"

class WECallCtx;
class WECursor;

// The source's columns and rows, read with next() until it gives 0. A 2 from next()
// fails the copy with the cursor's error text. The cursor is not released.
bool copyCursorToWorkTable(WECallCtx* ctx, KoWorkTableManager* manager, WECursor* source, KobString& tableName);

// A job default value's table (its embedded BaseDefaultValue) as a new work table.
bool copyTableToWorkTable(const BaseDefaultValue& source, WECallCtx* ctx, KoWorkTableManager* manager,
                          KobString& tableName);

// The same for a node default value.
bool copyDefaultValueToWorkTable(const BaseDefaultValue& source, WECallCtx* ctx, KoWorkTableManager* manager,
                                 KobString& tableName);

// The referenced work table (a name or a "kowt" URI) read into target, which becomes an
// inline table (type 1) of the table's columns and rows. On failure the target keeps
// the part that was read.
bool loadDefaultValueFromWorkTable(BaseDefaultValue& target, KoWorkTableManager* manager, WECallCtx* ctx,
                                   const KobString& reference);

// An empty work table with one text column per column pair of a table mapping, named by
// the pair's target. columnPairs is the mapping's pair table: one row per pair, cell 0
// the source column name, cell 1 the target column name.
bool createWorkTableFromColumns(const DefaultValueTable& columnPairs, WECallCtx* ctx, KoWorkTableManager* manager,
                                KobString& tableName);

// A manager for `name` whose tables live in `folder`; a null folder means the folder of
// configuration key BASE/TEMP (the system's temporary folder when the key is absent).
// Null when it cannot be made; the reason is not kept.
KoWorkTableManager* createWorkTableManager(const KobString& name, const KobString& folder);
