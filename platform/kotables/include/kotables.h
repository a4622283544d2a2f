#pragma once
// kotables: work tables. Each table is one file in its manager's folder; tables are
// written once, published on close, appended to and read by any manager with the same
// key and folder, in this process or another.
#include <kotables/work_table.h>
#include <kotables/work_table_manager.h>
