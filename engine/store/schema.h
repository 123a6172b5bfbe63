#pragma once
// The database's schema: the creation script run at every open and the
// additive column migrations that bring files of earlier releases up to it.

#include <sqlite3.h>

namespace orvane {

// One script, run in one call: WAL journal, then every table and index,
// each created only when missing.
const char* schema_script();

// Adds every column that later releases introduced and the file lacks, with
// its default, then the indexes over such columns. Columns are found with
// PRAGMA table_info; a failed ALTER is ignored and the next column is tried.
void schema_add_missing_columns(sqlite3* db);

}  // namespace orvane
