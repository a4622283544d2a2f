#pragma once
// kolite: SQLite access. Connections, prepared statements with 0-based parameters that
// persist across executions, streaming and buffered result sets, transactions.
// sqlite3.h stays behind this header.
#include <kolite/sqlite_database.h>
#include <kolite/sqlite_result_set.h>
#include <kolite/sqlite_statement.h>
#include <kolite/sqlite_transaction.h>
