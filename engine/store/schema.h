#pragma once
// The database's schema: the creation script run at every open and the
// additive column migrations that bring files of earlier releases up to it.

#include <sqlite3.h>

#include <string>

namespace orvane {

// One script, run in one call: WAL journal, then every table and index,
// each created only when missing, in one transaction that waits for the
// file's write lock first, as every write does, and that a failure leaves
// open for the caller to roll back.
const char* schema_script();

// Adds every column that later releases introduced and the file lacks, with
// its default, in one transaction that waits for the file's write lock
// first, then the indexes over such columns. Columns are found with PRAGMA
// table_info; a failed ALTER does not stop the others. False, with err
// saying why, when a column is still missing (the write lock held beyond
// the wait, a failed ALTER).
bool schema_add_missing_columns(sqlite3* db, std::string& err);

// Gives the full-text rows of messages the rowids of their messages, once:
// files of earlier releases numbered them on their own. A file that needs
// it is rebuilt in one transaction (at a million messages, a few minutes,
// once). False with err set when that failed; the file is left as it was.
bool schema_key_message_fts(sqlite3* db, std::string& err);

}  // namespace orvane
